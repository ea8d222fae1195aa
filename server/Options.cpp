#include "server/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/NameRules.h"

namespace server {
namespace {

bool ToUint64(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

bool ToDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !*end && std::isfinite(out);
}

bool ToPositiveRate(const std::string& s, double& out) { return ToDouble(s, out) && out > 0; }

bool IsValidName(const std::string& name, bool allowEmpty) {
  return (allowEmpty || !name.empty()) && name.size() <= protocol::kMaxNameLength &&
         name.find('\0') == std::string::npos;
}

// A server name that components admit: no control character, and not one that reads as an
// address (a component always connects to a typed address itself).
bool IsValidServerName(const std::string& name) {
  return IsValidName(name, false) && !protocol::HasControlCharacter(name) &&
         !protocol::IsAddressForm(name);
}

// HOST:PORT, the port after the last colon.
bool ParseHostPort(const std::string& s, HostPort& out) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint64_t port;
  if (!ToUint64(s.substr(colon + 1), 65535, port) || port == 0) return false;
  out.host = s.substr(0, colon);
  out.port = uint16_t(port);
  return true;
}

// ID:NAME:RATE[:WAVEFORM]; the name holds no colon.
bool ParseChannel(const std::string& s, ChannelConfig& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return false;
  char* end = nullptr;
  errno = 0;
  long long id = std::strtoll(parts[0].c_str(), &end, 10);
  if (parts[0].empty() || *end || errno || id < INT32_MIN || id > INT32_MAX) return false;
  out.id = int32_t(id);
  out.name = parts[1];
  if (!IsValidName(out.name, true) || !ToPositiveRate(parts[2], out.sampleRate)) return false;
  return parts.size() == 3 || protocol::ParseWaveform(parts[3], out.waveform);
}

bool ParsePlayState(const std::string& s, protocol::PlayState& out) {
  if (s == "playing")
    out = protocol::PlayState::Playing;
  else if (s == "paused")
    out = protocol::PlayState::Paused;
  else if (s == "stopped")
    out = protocol::PlayState::Stopped;
  else
    return false;
  return true;
}

void FillDefaults(Options& o, uint32_t channelCount, double rate, protocol::Waveform waveform) {
  if (o.channels.empty() && o.replayFile.empty()) {
    for (uint32_t i = 0; i < channelCount; ++i)
      o.channels.push_back({int32_t(i), "Channel " + std::to_string(i + 1), rate, waveform});
  }
  // The loopback broadcast reaches every program listening on this machine, however many.
  if (o.beaconTo.empty())
    o.beaconTo.push_back({"127.255.255.255", protocol::kDefaultDiscoveryPort});
}

}  // namespace

OptionsResult ParseOptions(int argc, const char* const* argv, Options& o, std::string& error) {
  uint64_t channelCount = 4;
  double rate = 1000.0;
  protocol::Waveform waveform = protocol::Waveform::Sine;
  std::string synthetic;  // the last option that only the synthetic source takes
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") return OptionsResult::Help;
    if (opt == "--flood") {
      o.flood = true;
      synthetic = opt;
      continue;
    }
    if (opt == "--no-beacon") {
      o.beacons = false;
      continue;
    }
    if (opt == "--beacon-lan") {
      o.beaconLan = true;
      continue;
    }
    if (opt == "--loop") {
      o.loop = true;
      continue;
    }
    if (opt == "--quit-at-end") {
      o.quitAtEnd = true;
      continue;
    }
    if (opt == "--flood" || opt == "--channels" || opt == "--channel" || opt == "--rate" ||
        opt == "--waveform")
      synthetic = opt;
    if (i + 1 >= argc) {
      error = "option " + opt + " needs a value (see --help)";
      return OptionsResult::Error;
    }
    const std::string v = argv[++i];
    uint64_t n = 0;
    HostPort hp;
    ChannelConfig ch;
    bool ok = true;
    if (opt == "--name") {
      o.name = v;
      ok = IsValidServerName(v);
    } else if (opt == "--listen") {
      o.listenAddress = v;
      ok = !v.empty();
    } else if (opt == "--port") {
      ok = ToUint64(v, 65535, n);
      o.port = uint16_t(n);
    } else if (opt == "--beacon-to") {
      ok = ParseHostPort(v, hp);
      o.beaconTo.push_back(hp);
    } else if (opt == "--beacon-interval-ms") {
      ok = ToUint64(v, 3600000, n) && n > 0;
      o.beaconIntervalMs = uint32_t(n);
    } else if (opt == "--channels") {
      ok = ToUint64(v, 1000, channelCount);
    } else if (opt == "--rate") {
      ok = ToPositiveRate(v, rate);
    } else if (opt == "--waveform") {
      ok = protocol::ParseWaveform(v, waveform);
    } else if (opt == "--channel") {
      ok = ParseChannel(v, ch);
      for (const ChannelConfig& c : o.channels) ok = ok && c.id != ch.id;
      o.channels.push_back(ch);
    } else if (opt == "--block-ms") {
      ok = ToUint64(v, 60000, n) && n > 0;
      o.blockMs = uint32_t(n);
    } else if (opt == "--seed") {
      ok = ToUint64(v, UINT64_MAX, o.seed);
    } else if (opt == "--replay") {
      o.replayFile = v;
      ok = !v.empty();
    } else if (opt == "--scenario") {
      o.scenarioFile = v;
    } else if (opt == "--initial-state") {
      ok = ParsePlayState(v, o.initialState);
    } else if (opt == "--max-queue-bytes") {
      ok = ToUint64(v, uint64_t(1) << 40, n) && n >= protocol::kMaxFrameSize;
      o.maxQueueBytes = size_t(n);
    } else if (opt == "--duration") {
      ok = ToDouble(v, o.durationSeconds) && o.durationSeconds > 0;
    } else {
      error = "unknown option " + opt + " (see --help)";
      return OptionsResult::Error;
    }
    if (!ok) {
      error = "bad value for " + opt + ": " + v;
      return OptionsResult::Error;
    }
  }
  if (!o.replayFile.empty() && !synthetic.empty()) {
    error = "--replay takes its channels from the file: " + synthetic + " does not go with it";
    return OptionsResult::Error;
  }
  if (o.loop && o.replayFile.empty()) {
    error = "--loop needs --replay FILE";
    return OptionsResult::Error;
  }
  if (o.quitAtEnd && (o.replayFile.empty() || o.loop)) {
    error = "--quit-at-end needs --replay FILE without --loop";
    return OptionsResult::Error;
  }
  FillDefaults(o, uint32_t(channelCount), rate, waveform);
  return OptionsResult::Run;
}

std::string UsageText() {
  return "usage: data-server [options]\n"
         "Serves synthetic or recorded multichannel sample streams over TCP and announces\n"
         "itself by UDP.\n"
         "\n"
         "  --name NAME               server name in beacons and the hand-shake (DataServer);\n"
         "                            no control characters, not of the form IPV4:PORT\n"
         "  --listen ADDRESS          address to listen on (127.0.0.1)\n"
         "  --port N                  TCP port (47321); 0 picks a free one\n"
         "  --beacon-to HOST:PORT     beacon destination, repeatable (127.255.255.255:47322:\n"
         "                            every program listening on this machine)\n"
         "  --beacon-lan              also beacon to every local network's broadcast address\n"
         "                            on port 47322 (off: only this machine hears the server)\n"
         "  --no-beacon               send no beacons\n"
         "  --beacon-interval-ms N    time between beacons (1000)\n"
         "  --channels N              N channels with ids 0..N-1 named \"Channel 1\".. (4)\n"
         "  --rate HZ                 sample rate of those channels (1000)\n"
         "  --waveform W              sine, noise or mixed, for those channels (sine)\n"
         "  --channel ID:NAME:RATE[:W]  one channel, repeatable; replaces --channels\n"
         "  --block-ms N              block length in milliseconds (100)\n"
         "  --seed N                  seed of the synthetic signals (1)\n"
#if defined(DATA_SERVER_REPLAY)
         "  --replay FILE             play a recording (EDF, BDF, GDF, BrainVision...) instead,\n"
         "                            one channel per signal, in real time\n"
         "  --loop                    with --replay: start again at the end of the file\n"
         "  --quit-at-end             with --replay: shut down at the end of the file, telling\n"
         "                            each client that the recording ended\n"
#else
         "  --replay FILE, --loop, --quit-at-end\n"
         "                            not in this build: recordings are replayed by the\n"
         "                            data server built for Linux\n"
#endif
         "  --initial-state S         playing, paused or stopped (playing)\n"
         "  --scenario FILE           run the steps of FILE, one a line: sleep MS,\n"
         "                            wait-clients N, play, pause, stop, add ID NAME RATE [W],\n"
         "                            remove ID, rename ID NAME, rate ID RATE, burst N, drop,\n"
         "                            event [ID] TEXT, quit (lines starting with # are skipped;\n"
         "                            \"NAME\" and \"TEXT\" in double quotes may hold spaces)\n"
         "  --max-queue-bytes N       bytes buffered for a slow client before it is\n"
         "                            disconnected (67108864)\n"
         "  --flood                   send blocks as fast as each connection takes them and\n"
         "                            print the samples per second at the end\n"
         "  --duration SECONDS        quit after this long\n"
         "  --help                    this text\n"
         "\n"
         "The first line on standard output is \"listening ADDRESS:PORT\". On a terminal,\n"
         "standard input takes commands: play, pause, stop, add, remove, rename, rate, burst,\n"
         "drop, event, list, help, quit.\n";
}

}  // namespace server
