// bench_probe: watches a running dumper from another process.
//
//   bench_probe latency SECONDS
//       Every 20 ms sends WM_NULL to the dumper's dialog with SendMessageTimeout and times the
//       answer: the time the dialog's thread takes to get to a message from outside. Ends after
//       SECONDS or when the dialog is gone; prints "result latency ..." (probes, the largest, the
//       99th percentile, the median, and how many took longer than 100 ms).
//   bench_probe startup DUMPER_EXE WORKDIR RUNS
//       Starts the dumper RUNS times in WORKDIR and times, from CreateProcess, the dialog shown and
//       the first server in the server box (a data server must be beaconing to the dumper's
//       discovery port); closes it each time as the user would. Prints "result startup ..."
//       (the median and the smallest of each).
//   bench_probe idle SECONDS
//       What waiting costs a Wine program: a window with the dumper's two timers (30 ms and 1 s)
//       that do nothing, its message loop, for SECONDS; prints "result idle ..." with this
//       process's CPU in percent of a core: the floor under the idle dumper's figure.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"

namespace {

// The dumper's dialog (res/Dumper.rc) and its server box (res/resource.h).
const char kCaption[] = "Tarnwell Vexmora Data Dumper V0.1";
constexpr int kServerBoxId = 1004;
constexpr DWORD kProbeIntervalMs = 20;
constexpr double kSlowAnswerSeconds = 0.1;

HWND FindDumper() { return FindWindowA("#32770", kCaption); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

int ProbeLatency(double dSeconds) {
  HWND hDlg = nullptr;
  for (int i = 0; i < 500 && !(hDlg = FindDumper()); ++i) Sleep(20);
  if (!hDlg) {
    std::fprintf(stderr, "bench_probe: no dumper window\n");
    return 1;
  }
  std::vector<double> answers;
  const double dEnd = bench::Seconds() + dSeconds;
  while (bench::Seconds() < dEnd && IsWindow(hDlg)) {
    const double t0 = bench::Seconds();
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result)) {
      if (!IsWindow(hDlg)) break;
      answers.push_back(10.0);  // no answer within 10 s counts as 10 s
    } else {
      answers.push_back(bench::Seconds() - t0);
    }
    Sleep(kProbeIntervalMs);
  }
  const size_t nSlow = static_cast<size_t>(std::count_if(
      answers.begin(), answers.end(), [](double a) { return a > kSlowAnswerSeconds; }));
  bench::Result("latency")
      .Add("probes", static_cast<double>(answers.size()))
      .Add("max_ms", answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end()) * 1e3)
      .Add("p99_ms", Percentile(answers, 0.99) * 1e3)
      .Add("median_ms", Percentile(answers, 0.5) * 1e3)
      .Add("over_100ms", static_cast<double>(nSlow))
      .Print();
  return 0;
}

std::string ServerBoxText(HWND hDlg) {
  char szText[256] = "";
  DWORD_PTR copied = 0;
  HWND hBox = GetDlgItem(hDlg, kServerBoxId);
  if (!hBox || !SendMessageTimeoutA(hBox, WM_GETTEXT, sizeof szText,
                                    reinterpret_cast<LPARAM>(szText), SMTO_NORMAL, 1000, &copied))
    return std::string();
  return std::string(szText, copied);
}

// One start: seconds to the dialog shown and to a server in the box; false when either did not
// happen within 30 s.
bool TimeOneStart(const std::string& exe, const std::string& dir, double& dShown, double& dServer) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::string commandLine = "\"" + exe + "\"";
  const double t0 = bench::Seconds();
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                      dir.c_str(), &si, &pi))
    return false;
  HWND hDlg = nullptr;
  dShown = dServer = -1;
  while (bench::Seconds() - t0 < 30) {
    if (!hDlg) {
      HWND h = FindDumper();
      if (h && IsWindowVisible(h)) {
        hDlg = h;
        dShown = bench::Seconds() - t0;
      }
    } else if (!ServerBoxText(hDlg).empty()) {
      dServer = bench::Seconds() - t0;
      break;
    }
    Sleep(1);
  }
  if (hDlg) PostMessageA(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
  if (WaitForSingleObject(pi.hProcess, 15000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return dShown >= 0 && dServer >= 0;
}

int ProbeStartup(const std::string& exe, const std::string& dir, int nRuns) {
  std::vector<double> shown, server;
  for (int i = 0; i < nRuns; ++i) {
    double dShown = 0, dServer = 0;
    if (!TimeOneStart(exe, dir, dShown, dServer)) {
      std::fprintf(stderr, "bench_probe: start %d: shown %.3f s, server %.3f s\n", i + 1, dShown,
                   dServer);
      return 1;
    }
    shown.push_back(dShown);
    server.push_back(dServer);
  }
  bench::Result("startup")
      .Add("runs", static_cast<double>(nRuns))
      .Add("shown_median_ms", Percentile(shown, 0.5) * 1e3)
      .Add("shown_min_ms", *std::min_element(shown.begin(), shown.end()) * 1e3)
      .Add("server_median_ms", Percentile(server, 0.5) * 1e3)
      .Add("server_min_ms", *std::min_element(server.begin(), server.end()) * 1e3)
      .Print();
  return 0;
}

int ProbeIdle(double dSeconds) {
  const HWND hWnd = CreateWindowExA(0, "STATIC", "idle", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                    nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (!hWnd) return 1;
  ShowWindow(hWnd, SW_SHOWNOACTIVATE);
  SetTimer(hWnd, 1, 30, nullptr);
  SetTimer(hWnd, 2, 1000, nullptr);
  // A second to settle, then the measured time.
  const double dStart = bench::Seconds() + 1.0, dEnd = dStart + dSeconds;
  double dCpuStart = -1, dServerStart = -1;
  unsigned long nTicks = 0;
  MSG msg;
  while (bench::Seconds() < dEnd && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) ++nTicks;
    DispatchMessageA(&msg);
    if (dCpuStart < 0 && bench::Seconds() >= dStart) {
      dCpuStart = bench::ProcessCpuSeconds();
      dServerStart = bench::WineserverCpuSeconds();
      nTicks = 0;
    }
  }
  const double dCpu = bench::ProcessCpuSeconds() - dCpuStart;
  const double dServer = dServerStart >= 0 ? bench::WineserverCpuSeconds() - dServerStart : -1;
  DestroyWindow(hWnd);
  bench::Result("idle")
      .Add("seconds", dSeconds)
      .Add("ticks_per_s", nTicks / dSeconds)
      .Add("cpu_pct", dCpu / dSeconds * 100)
      .Add("wineserver_pct", dServer >= 0 ? dServer / dSeconds * 100 : -1)
      .Print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" && argc >= 3) return ProbeLatency(std::atof(argv[2]));
  if (mode == "startup" && argc >= 5) return ProbeStartup(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "idle" && argc >= 3) return ProbeIdle(std::atof(argv[2]));
  std::fprintf(stderr,
               "usage: bench_probe latency SECONDS\n"
               "       bench_probe startup DUMPER_EXE WORKDIR RUNS\n"
               "       bench_probe idle SECONDS\n");
  return 2;
}
