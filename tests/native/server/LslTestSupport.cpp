/*
 * Finds the liblsl build that the LSL tests load, isolates the test process on the network, and
 * runs each test stream as a child process. The order matters: a child inherits the namespace and
 * environment its parent has at the fork, so EnterPrivateNetwork comes before servers and outlets
 * start. An outlet's standard output goes to a temporary file, which the parent reads afresh at
 * each poll while it tracks the child by pid.
 */
#include "tests/native/server/LslTestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/native/server/TestClient.h"

#ifndef LSL_TEST_OUTLET_PATH
#define LSL_TEST_OUTLET_PATH "lsl-test-outlet"
#endif
#ifndef DUMPER_TEST_LIBLSL_DEFAULT
#define DUMPER_TEST_LIBLSL_DEFAULT "../shared/liblsl"
#endif

namespace lsltest {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened or is shorter than four bytes fails the read and counts as no ELF
// file.
bool IsElf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // The literal is split because a hex escape takes in every hex digit after it, and the E of ELF
  // is one.
  return in && std::memcmp(magic,
                           "\x7f"
                           "ELF",
                           4) == 0;
}

}  // namespace

std::string LiblslFolder() {
  const char* folder = std::getenv("DUMPER_TEST_LIBLSL");
  return folder && *folder ? folder : DUMPER_TEST_LIBLSL_DEFAULT;
}

std::string NativeLiblsl(std::string& why) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(LiblslFolder()) / "linux-x86_64";
  std::error_code ec;
  // liblsl.so.2 first; a copy of the folder may hold its symbolic links as plain files.
  for (const char* name : {"liblsl.so.2", "liblsl.so"})
    if (IsElf(dir / name)) return (dir / name).string();
  // With `ec`, a missing folder gives an empty range instead of an exception, so the search still
  // ends in `why`.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("liblsl.so.", 0) == 0 && IsElf(entry.path()))
      return entry.path().string();
  why = "no native liblsl in " + dir.string() + " (set DUMPER_TEST_LIBLSL to liblsl's folder)";
  return "";
}

std::string WindowsLiblsl(std::string& why) {
  const std::filesystem::path dll =
      std::filesystem::path(LiblslFolder()) / "win32-i686" / "liblsl.dll";
  if (std::filesystem::exists(dll)) return dll.string();
  why = "no " + dll.string() + " (set DUMPER_TEST_LIBLSL to liblsl's folder)";
  return "";
}

// True when this process is already in a network namespace that has no interface but loopback.
bool OnlyLoopback() {
  struct if_nameindex* names = if_nameindex();  // of this process's network namespace
  if (!names) return false;
  int others = 0;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
    others += std::strcmp(n->if_name, "lo") != 0;
  if_freenameindex(names);
  return others == 0;
}

// The namespace is entered once per process; later calls only set LSLAPICFG again.
bool EnterPrivateNetwork(std::string& why) {
  static bool entered = false;
  // A script that made the namespace already (with a wineserver of its own in it, since Wine's
  // sockets live in its wineserver's namespace) says so.
  const char* ready = std::getenv("LSL_TEST_NETNS_READY");
  if (!entered && ready && *ready == '1') {
    if (!OnlyLoopback()) {
      why = "LSL_TEST_NETNS_READY is set, but this network namespace has more than loopback";
      return false;
    }
    entered = true;
  }
  if (!entered) {
    // unshare moves only the calling thread, so this must run before other threads start; threads
    // and children created afterwards inherit the namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string(
                "LSL tests run in a network namespace of their own, which needs root: "
                "unshare: ") +
            std::strerror(errno);
      return false;
    }
    // The socket sends nothing: the interface ioctls just need a descriptor, and a new namespace
    // starts with loopback down.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them rather than replacing them.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    if (!up) {
      why = std::string("cannot bring the loopback interface up: ") + std::strerror(errno);
      return false;
    }
    entered = true;
  }
  const std::string config = LiblslFolder() + "/lsl_api.cfg";
  setenv("LSLAPICFG", config.c_str(), 1);
  return true;
}

Outlet::Outlet(const std::string& library, std::vector<std::string> args) {
  outputPath_ = testclient::TempPath("outlet");
  args.insert(args.begin(), {LSL_TEST_OUTLET_PATH, library});
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((outputPath_ + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);  // liblsl's own log
    dup2(in, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; a failed execv shows
    // up as 127 from Wait.
    _exit(127);
  }
}

Outlet::~Outlet() {
  // The guard matters because kill with pid -1 would signal every process it may; waitpid then
  // reaps the child.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> Outlet::Lines() const {
  std::ifstream in(outputPath_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Looks at least once, even with a zero timeout, and returns the first match, so repeating a
// prefix returns the same line.
std::string Outlet::WaitLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    for (const std::string& line : Lines())
      if (line.rfind(prefix, 0) == 0) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return "";
}

int Outlet::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused, so it is dropped; a second Wait returns -1, as does a
      // child ended by a signal.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace lsltest
