// TestClient.h: loopback helpers of the server tests: the server as a child process, a blocking
// protocol client and a UDP beacon listener. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Beacon.h"
#include "protocol/FrameDecoder.h"

namespace testclient {

// A decoded frame with its names and samples copied out of the receive buffer.
struct Received {
  protocol::FrameType type = protocol::FrameType::Unknown;
  uint16_t major = 0, minor = 0;
  std::string name;
  int32_t channelId = 0;
  double sampleRate = 0;
  std::vector<double> samples;
  protocol::PlayState playState = protocol::PlayState::Stopped;
  // Version 1.1: BlockTime (firstIndex, timeNs), Event (timeNs, durationNs, hasChannel, text),
  // ChannelUnit (text), ConnectionEnd (reasonCode, text).
  uint64_t firstIndex = 0;
  int64_t timeNs = 0, durationNs = 0;
  bool hasChannel = false;
  std::string text;
  uint16_t reasonCode = 0;
  std::vector<uint8_t> bytes;                // the frame as it came
  std::chrono::steady_clock::time_point at;  // when it was decoded
};

// data-server started with the given arguments (plus --no-beacon unless an option of the beacons is
// given).
class ServerProcess {
 public:
  // With `console`, standard input is a terminal (a pseudo-terminal), so that the server reads
  // commands from it (Type); otherwise it is /dev/null.
  explicit ServerProcess(std::vector<std::string> args, bool console = false);
  ~ServerProcess();  // SIGKILL if still running
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }
  // Types one line on the server's console.
  bool Type(const std::string& line);
  // Sends a signal; then Wait gives the exit code (-1 on timeout or death by signal).
  void Signal(int sig);
  int Wait(std::chrono::milliseconds timeout);
  // Standard error so far (the server's log) and the rest of standard output after Wait.
  std::string Log() const;
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int stdoutFd_ = -1;
  int consoleFd_ = -1;  // the pseudo-terminal's master side
  std::string logPath_, outputPath_;
  std::string firstLine_;
  uint16_t port_ = 0;
};

class Client {
 public:
  // Connects to 127.0.0.1:port; rcvbuf > 0 shrinks the receive buffer before connecting.
  explicit Client(uint16_t port, int rcvbuf = 0);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  // Minor 0 unless told: most tests pin the byte stream of version 1.0, which the server keeps
  // for such clients; those of version 1.1 say so.
  bool SendHello(uint16_t major = protocol::kVersionMajor, uint16_t minor = 0);
  bool SendRaw(const std::vector<uint8_t>& bytes);

  enum class Result { Frame, Timeout, Closed, Error };
  // Next frame within the timeout; Closed on EOF or reset.
  Result Next(Received& out, std::chrono::milliseconds timeout);
  // Frames until one of type `type` (returned last), within the timeout.
  bool ReadUntil(protocol::FrameType type, std::vector<Received>& frames,
                 std::chrono::milliseconds timeout);
  // Everything until the server closes; false on timeout or decode error.
  bool ReadToClose(std::vector<Received>& frames, std::chrono::milliseconds timeout);
  protocol::DecodeError lastError() const { return error_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  protocol::DecodeError error_ = protocol::DecodeError::None;
};

class BeaconListener {
 public:
  BeaconListener();  // bound to 127.0.0.1, any port
  // Bound to 0.0.0.0 with SO_REUSEADDR, as a component listens, sharing `port` with others (0:
  // any port). valid() is false when the port could not be bound.
  explicit BeaconListener(uint16_t port);
  ~BeaconListener();
  bool valid() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  bool Next(protocol::Beacon& out, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A fresh path with the given extension in the test process's temporary directory, which goes
// when the process ends.
std::string TempPath(const char* extension);
// A file of TempPath("txt") holding `text`.
std::string WriteTempFile(const std::string& text);

}  // namespace testclient
