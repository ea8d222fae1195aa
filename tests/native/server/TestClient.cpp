/*
 * Starts a server executable as a child process, talks to it over loopback TCP and listens for its
 * UDP beacons. The constructor of ServerProcess returns once the child has printed its first line,
 * and the port parsed from that line is what a Client connects to. Client keeps received bytes in
 * one buffer and decodes frames from its front, so frame boundaries need not match those of the
 * reads. Timeouts of several steps are turned into one deadline on the steady clock, which the
 * steps share.
 */
#include "tests/native/server/TestClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "protocol/FrameEncoder.h"

#ifndef DATA_SERVER_PATH
// Without a slash in the name, execvp searches PATH for the program.
#define DATA_SERVER_PATH "data-server"
#endif

namespace testclient {
namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string if the file cannot be opened, so a caller can poll for a file that the
// child has not created yet.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of one test process (scenarios, recordings, a server's output) lie in a directory of
// its own under the system's temporary directory, removed with everything in it when the process
// ends, so a run leaves nothing behind. A test process that crashes leaves its directory.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string of
    // our own. On failure path_ stays empty and the destructor removes nothing.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "data-server-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Clamped at 0 because poll takes a negative timeout as "wait for ever". A deadline already past
// thus becomes a single check without waiting.
int RemainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// The directory is made on the first call and removed with the other statics at exit. The atomic
// counter keeps names distinct across threads, whatever the extension: 1.txt may be followed by
// 2.log.
std::string TempPath(const char* extension) {
  static ScratchDirectory scratch;
  static std::atomic<unsigned> serial{0};
  return scratch.path() + "/" + std::to_string(++serial) + "." + extension;
}

std::string WriteTempFile(const std::string& text) {
  const std::string path = TempPath("txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Returns when the first line is complete, when the child has exited, or after ten seconds. It
// reports no error itself: port_ stays 0 unless a "listening" line was parsed, so callers check
// started().
ServerProcess::ServerProcess(std::vector<std::string> args, bool console) {
  logPath_ = TempPath("log");
  outputPath_ = TempPath("out");
  bool beacons = false;
  for (const auto& a : args) beacons = beacons || a.rfind("--beacon", 0) == 0;
  // DATA_SERVER_EXE runs another build of the server instead, e.g. "wine .../data-server.exe".
  if (const char* other = std::getenv("DATA_SERVER_EXE")) {
    // The variable is split at whitespace, and its words go before the arguments: "wine x.exe"
    // makes wine the program and x.exe its first argument.
    std::istringstream words(other);
    std::vector<std::string> command{std::istream_iterator<std::string>(words), {}};
    args.insert(args.begin(), command.begin(), command.end());
  } else {
    args.insert(args.begin(), DATA_SERVER_PATH);
  }
  if (!beacons) args.push_back("--no-beacon");
  std::string terminal = "/dev/null";
  if (console) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave side can be opened only after grantpt and unlockpt; if a step fails, the child
    // reads /dev/null instead.
    consoleFd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (consoleFd_ >= 0 && grantpt(consoleFd_) == 0 && unlockpt(consoleFd_) == 0)
      terminal = ptsname(consoleFd_);
    termios modes{};
    if (consoleFd_ >= 0 && tcgetattr(consoleFd_, &modes) == 0) {
      modes.c_lflag &= ~tcflag_t(ECHO);  // nobody reads what the terminal would echo
      tcsetattr(consoleFd_, TCSANOW, &modes);
    }
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Output goes to files rather than pipes, so the child never blocks on a full pipe and the
    // parent can reread everything at any time.
    int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(terminal.c_str(), O_RDONLY | O_NOCTTY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit skips the destructors of statics, which in this forked
    // copy would remove the scratch directory that the parent still uses.
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string out = ReadWhole(outputPath_);
    // Only a line ended by a newline is parsed, since a read may catch the child halfway through
    // writing the port.
    const size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      firstLine_ = out.substr(0, nl);
      const size_t colon = firstLine_.rfind(':');
      if (firstLine_.rfind("listening ", 0) == 0 && colon != std::string::npos)
        port_ = uint16_t(std::atoi(firstLine_.c_str() + colon + 1));
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be given to another process. Setting -1 keeps
      // Signal, Wait and the destructor from using it again.
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // A server run by another program (DATA_SERVER_EXE: the Windows build under Wine) is asked to
    // shut down first, by Ctrl+C (SIGINT; SIGTERM only ends the process there): a Wine program
    // ended outright with a socket operation pending leaves its objects in the wineserver, which
    // prints them all when it stops.
    if (std::getenv("DATA_SERVER_EXE") != nullptr && kill(pid_, SIGINT) == 0) {
      // Up to 300 polls 10 ms apart, about three seconds, for the shutdown to finish.
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Signal 0 only asks whether the process exists. After the loop has reaped the child it does
      // not, so SIGKILL goes to a server that outlasted the wait.
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (consoleFd_ >= 0) close(consoleFd_);
  unlink(logPath_.c_str());
  unlink(outputPath_.c_str());
}

// The newline completes the line for the terminal, which by default hands input to its reader line
// by line. False without a console or on a short write.
bool ServerProcess::Type(const std::string& line) {
  const std::string text = line + "\n";
  return consoleFd_ >= 0 && write(consoleFd_, text.data(), text.size()) == ssize_t(text.size());
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Checks for the exit before the deadline, so even a zero timeout polls once. A timeout keeps
// pid_, and Wait can be called again; after the exit, further calls return the stored code.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitCode_;
}

std::string ServerProcess::Log() const { return ReadWhole(logPath_); }
std::string ServerProcess::Output() const { return ReadWhole(outputPath_); }

// The buffer holds a frame of the largest size plus 64 KiB, leaving recv room behind an incomplete
// frame. With no room, recv would be asked for 0 bytes and its result 0 would look like a close.
Client::Client(uint16_t port, int rcvbuf) : buf_(protocol::kMaxFrameSize + 65536) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect because the TCP handshake settles the window scaling from the buffer size.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::SendRaw(const std::vector<uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process.
  return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool Client::SendHello(uint16_t major, uint16_t minor) {
  std::vector<uint8_t> hello;
  protocol::EncodeClientHello(hello, major, minor);
  return SendRaw(hello);
}

// Decodes what is buffered before it reads the socket, so frames that arrived together come out
// one per call, even with a zero timeout or after the server has closed.
Client::Result Client::Next(Received& out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    protocol::Frame f;
    size_t used;
    switch (protocol::DecodeFrame(buf_.data(), len_, f, used, error_)) {
      case protocol::DecodeStatus::Error:
        return Result::Error;
      case protocol::DecodeStatus::Ok:
        out = Received{};
        out.type = f.type;
        out.major = f.versionMajor;
        out.minor = f.versionMinor;
        out.name = std::string(f.name);
        out.channelId = f.channelId;
        out.sampleRate = f.sampleRate;
        for (uint32_t i = 0; i < f.sampleCount; ++i)
          out.samples.push_back(protocol::SampleAt(f, i));
        out.playState = f.playState;
        out.firstIndex = f.firstIndex;
        out.timeNs = f.timeNs;
        out.durationNs = f.durationNs;
        out.hasChannel = f.hasChannel;
        out.text = std::string(f.text);
        out.reasonCode = f.reasonCode;
        out.bytes.assign(buf_.data(), buf_.data() + used);
        out.at = Clock::now();
        // Must come after the copies above: moving the remaining bytes to the front overwrites the
        // frame just decoded.
        std::memmove(buf_.data(), buf_.data() + used, len_ - used);
        len_ -= used;
        return Result::Frame;
      case protocol::DecodeStatus::NeedMore:
        break;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, RemainingMs(deadline));
    if (r == 0) return Result::Timeout;
    if (r < 0) return Result::Error;
    const ssize_t n = recv(fd_, buf_.data() + len_, buf_.size() - len_, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Result::Closed;
    if (n < 0) return Result::Error;
    len_ += size_t(n);
  }
}

// Appends to `frames` without clearing it, and the frames read before a failure stay there. The
// timeout covers the whole search, not each frame.
bool Client::ReadUntil(protocol::FrameType type, std::vector<Received>& frames,
                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Received r;
  while (Next(r, std::chrono::milliseconds(RemainingMs(deadline))) == Result::Frame) {
    frames.push_back(r);
    if (r.type == type) return true;
  }
  return false;
}

bool Client::ReadToClose(std::vector<Received>& frames, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Received r;
  for (;;) {
    switch (Next(r, std::chrono::milliseconds(RemainingMs(deadline)))) {
      case Result::Frame:
        frames.push_back(r);
        break;
      case Result::Closed:
        return true;
      default:
        return false;
    }
  }
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back.
BeaconListener::BeaconListener() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

BeaconListener::BeaconListener(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  // Takes effect only if set before bind.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

BeaconListener BeaconListener::OnLoopbackAddress(uint16_t port) {
  BeaconListener listener;
  close(listener.fd_);
  // Forgets the port of the socket just closed, so that valid() is false if the bind below fails.
  listener.port_ = 0;
  listener.fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  if (bind(listener.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) listener.port_ = port;
  return listener;
}

BeaconListener::~BeaconListener() {
  if (fd_ >= 0) close(fd_);
}

// Takes at most one datagram per call. One that does not parse gives false, just as a timeout
// does.
bool BeaconListener::Next(protocol::Beacon& out, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, int(timeout.count())) <= 0) return false;
  uint8_t datagram[protocol::kMaxBeaconSize];
  const ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
  return n > 0 && protocol::ParseBeacon(datagram, size_t(n), out) == protocol::DecodeError::None;
}

}  // namespace testclient
