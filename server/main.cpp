// data-server: serves synthetic or recorded multichannel sample streams to the client component.
// docs/data-server.md describes the command line and the scenario files.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define DS_ISATTY(fd) _isatty(fd)
#define DS_STDIN_FD _fileno(stdin)
#else
#include <unistd.h>
#define DS_ISATTY(fd) isatty(fd)
#define DS_STDIN_FD STDIN_FILENO
#endif

#include "server/DataServer.h"
#include "server/Log.h"
#include "server/Options.h"
#include "server/Scenario.h"
#if defined(DATA_SERVER_REPLAY)
#include "server/ReplaySource.h"
#endif

namespace {

// Reads console lines on a thread of its own and hands each to the server's thread. The thread
// is detached: it may sit in a blocking read when the server ends, and the process exit ends it.
void StartConsole(asio::io_context& io, server::DataServer& dataServer) {
  std::thread([&io, &dataServer] {
    std::string line;
    while (std::getline(std::cin, line))
      asio::post(io, [&dataServer, line] { dataServer.ExecuteConsoleLine(line); });
  }).detach();
}

// The recording of --replay, opened and checked before the server starts. False (with the reason
// on standard error) when it cannot be played.
bool OpenReplay(const server::Options& options, std::unique_ptr<server::Recording>& recording) {
  if (options.replayFile.empty()) return true;
#if defined(DATA_SERVER_REPLAY)
  std::string error;
  recording = server::OpenRecording(options.replayFile, error);
  if (!recording)
    std::fprintf(stderr, "data-server: cannot replay %s: %s\n", options.replayFile.c_str(),
                 error.c_str());
  return recording != nullptr;
#else
  std::fputs(
      "data-server: replay is not available in this build: recordings are replayed by the data "
      "server built for Linux\n",
      stderr);
  return false;
#endif
}

// liblsl for --lsl, loaded before the server starts. False (with one line on standard error
// saying what to install and where) when there is none.
bool LoadLsl(const server::Options& options, server::lsl::LslApi& api) {
  if (!options.lsl) return true;
  std::string error;
  if (server::lsl::LoadLsl(options.lslLibrary, api, error)) return true;
  std::fprintf(stderr, "data-server: %s\n", error.c_str());
  return false;
}

int Run(const server::Options& options) {
  std::vector<server::Command> scenario;
  std::string error;
  if (!options.scenarioFile.empty() &&
      !server::LoadScenario(options.scenarioFile, scenario, error)) {
    std::fprintf(stderr, "data-server: %s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<server::Recording> recording;
  if (!OpenReplay(options, recording)) return 2;
  server::lsl::LslApi lsl{};
  if (!LoadLsl(options, lsl)) return 2;
  asio::io_context io;
  server::DataServer dataServer(io, options, std::move(scenario), std::move(recording),
                                options.lsl ? &lsl : nullptr);
  if (!dataServer.Start()) return 1;
  if (DS_ISATTY(DS_STDIN_FD)) StartConsole(io, dataServer);
  io.run();
  server::Log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The same bytes on both systems: "\n" ends a line, for the tests that read standard output.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  server::Options options;
  std::string error;
  switch (server::ParseOptions(argc, argv, options, error)) {
    case server::OptionsResult::Help:
      std::fputs(server::UsageText().c_str(), stdout);
      return 0;
    case server::OptionsResult::Error:
      std::fprintf(stderr, "data-server: %s\n", error.c_str());
      return 2;
    case server::OptionsResult::Run:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "data-server: %s\n", e.what());
    return 1;
  }
}
