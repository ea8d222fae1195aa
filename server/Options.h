// Options.h: the data server's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/SyntheticSource.h"

namespace server {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

struct Options {
  std::string name = "DataServer";
  std::string listenAddress = "127.0.0.1";
  uint16_t port = protocol::kDefaultTcpPort;  // 0: any free port, printed on the first line
  std::vector<HostPort> beaconTo;             // empty after parsing means the default
  bool beacons = true;
  bool beaconLan = false;  // also to every local network's broadcast address
  uint32_t beaconIntervalMs = 1000;
  std::vector<ChannelConfig> channels;  // empty when replaying
  std::string replayFile;               // play this recording instead of synthetic channels
  bool loop = false;                    // start the recording again at its end
  bool quitAtEnd = false;               // shut down at the recording's end (not with loop)
  uint32_t blockMs = 100;
  uint64_t seed = 1;
  std::string scenarioFile;
  protocol::PlayState initialState = protocol::PlayState::Playing;
  size_t maxQueueBytes = 64u << 20;
  bool flood = false;
  double durationSeconds = 0;  // 0: run until quit or a signal
};

enum class OptionsResult { Run, Help, Error };

// Parses argv. Fills the defaults (four sine channels, the loopback broadcast destination) for
// what the command line leaves out. On Error, `error` names the offending option.
OptionsResult ParseOptions(int argc, const char* const* argv, Options& out, std::string& error);

// The text of --help.
std::string UsageText();

}  // namespace server
