// LslTestSupport.h: what the LSL tests need around the server: liblsl for tests (from
// DUMPER_TEST_LIBLSL, by default the shared folder beside the project), a network namespace of
// the test process's own with only loopback up (liblsl multicasts on every interface it finds),
// and the test outlets as child processes. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lsltest {

// The folder of liblsl's builds for tests.
std::string LiblslFolder();
// The native liblsl in it, or "" with `why` set.
std::string NativeLiblsl(std::string& why);
// The 32-bit Windows liblsl.dll in it, or "" with `why` set.
std::string WindowsLiblsl(std::string& why);

// Moves this process (and so every child it starts from now on) into a network namespace of its
// own with only the loopback interface up, and points LSLAPICFG at the folder's configuration
// for one machine. False with `why` set when that cannot be done (not root).
bool EnterPrivateNetwork(std::string& why);

// One lsl-test-outlet (see LslTestOutlet.cpp) with KEY=VALUE arguments.
class Outlet {
 public:
  Outlet(const std::string& library, std::vector<std::string> args);
  ~Outlet();  // SIGKILL if still running
  // Waits for a line of standard output that begins with `prefix`; returns it ("" on timeout).
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every line of standard output so far.
  std::vector<std::string> Lines() const;
  // The exit code, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::string outputPath_;
};

}  // namespace lsltest
