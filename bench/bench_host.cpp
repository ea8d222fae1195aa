// bench_host: the dumper's data path under a flood of blocks, measured from inside its process.
//
//   bench_host dialog SERVER OUTDIR binary|text on|off [WARMUP_S MEASURE_S]
//       The real CDumperDlg, shown, with the registered DataClient.dll: the output box is set to
//       OUTDIR, the form chosen, SERVER ("127.0.0.1:PORT", a data server in flood mode) typed into
//       the server box and Connect pressed, as a user would. "off" takes the meters away: the
//       dialog's meter timer is killed at its first tick, so no bar is ever drawn and the rest of
//       the data path (files, latest values) runs unchanged.
//   bench_host component SERVER [WARMUP_S MEASURE_S]
//       The component alone, into a sink that only counts: the cost of receiving and decoding.
//
// A second sink on the component counts the samples (one virtual call per block). After the first
// block, WARMUP_S seconds pass (default 1), then MEASURE_S seconds (default 3) are measured.
// Prints one "result host ..." line: samples/s, blocks/s, CPU cores of this process and of the
// wineserver (BENCH_WINESERVER_PID), CPU per sample and per block, meter ticks per second.
// With BENCH_MODULES_FILE set, also writes there the modules of this process ("BASE SIZE PATH",
// hexadecimal), so that a profile taken from outside can name the code at each address.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/BenchCommon.h"
#include "client/DataClient.h"
#include "dialog/DumperDlg.h"

namespace {

// CDumperDlg loads its icon through the application object.
CWinApp g_app(nullptr);

// The dialog's meter tick (DumperDlg.cpp); the dump file flush uses timer 2 with a procedure.
constexpr UINT_PTR kMeterTimerId = 1;
constexpr DWORD kMeterTimerMs = 30;
constexpr DWORD kCounterContext = 2;

void PaceMeterTick();

class CountingSink : public IDataClientSink {
 public:
  std::atomic<unsigned long long> nSamples{0};
  std::atomic<unsigned long long> nBlocks{0};

  void STDMETHODCALLTYPE OnServerAdded(DWORD, const char*) override {}
  void STDMETHODCALLTYPE OnServerRemoved(DWORD, const char*) override {}
  void STDMETHODCALLTYPE OnConnectResult(DWORD, const char*, HRESULT) override {}
  void STDMETHODCALLTYPE OnDisconnected(DWORD) override {}
  void STDMETHODCALLTYPE OnChannelAdded(DWORD, LONG, const char*, double) override {}
  void STDMETHODCALLTYPE OnChannelRemoved(DWORD, LONG) override {}
  void STDMETHODCALLTYPE OnChannelNameChanged(DWORD, LONG, const char*) override {}
  void STDMETHODCALLTYPE OnChannelSampleRateChanged(DWORD, LONG, double) override {}
  void STDMETHODCALLTYPE OnChannelData(DWORD, LONG, const double*, ULONG nCount) override {
    // Only this thread writes; relaxed loads and stores cost no locked instruction.
    nSamples.store(nSamples.load(std::memory_order_relaxed) + nCount, std::memory_order_relaxed);
    nBlocks.store(nBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    PaceMeterTick();
  }
  void STDMETHODCALLTYPE OnPlaying(DWORD) override {}
  void STDMETHODCALLTYPE OnPaused(DWORD) override {}
  void STDMETHODCALLTYPE OnStopped(DWORD) override {}
};

struct Options {
  bool bDialog = true;
  std::string strServer;
  std::string strOutDir;
  bool bBinary = true;
  bool bMeters = true;
  double dWarmup = 1.0;
  double dMeasure = 3.0;
};

struct Snapshot {
  double dTime;
  unsigned long long nSamples;
  unsigned long long nBlocks;
  double dCpu;
  double dServerCpu;
  unsigned long long nMeterTicks;
  unsigned long long nPacedTicks;
  unsigned long long nMessages;
};

CountingSink g_counter;
std::atomic<unsigned long long> g_nMeterTicks{0};  // from the dialog's own timer
std::atomic<unsigned long long> g_nPacedTicks{0};  // sent by PaceMeterTick
DWORD g_dwLastTick = 0;
std::atomic<unsigned long long> g_nMessages{0};
Options g_options;
CDumperDlg* g_pDlg = nullptr;
bool g_bCounterAdded = false;
std::atomic<bool> g_bFailed{false};

Snapshot Take() {
  return Snapshot{bench::Seconds(),
                  g_counter.nSamples.load(),
                  g_counter.nBlocks.load(),
                  bench::ProcessCpuSeconds(),
                  bench::WineserverCpuSeconds(),
                  g_nMeterTicks.load(),
                  g_nPacedTicks.load(),
                  g_nMessages.load()};
}

void Report(const Snapshot& a, const Snapshot& b) {
  const double dSeconds = b.dTime - a.dTime;
  const double dSamples = static_cast<double>(b.nSamples - a.nSamples);
  const double dBlocks = static_cast<double>(b.nBlocks - a.nBlocks);
  const double dCpu = b.dCpu - a.dCpu;
  const double dServerCpu = a.dServerCpu >= 0 ? b.dServerCpu - a.dServerCpu : -1;
  bench::Result r("host");
  r.Add("mode", g_options.bDialog ? "dialog" : "component");
  if (g_options.bDialog) {
    r.Add("form", g_options.bBinary ? "binary" : "text");
    r.Add("meters", g_options.bMeters ? "on" : "off");
  }
  r.Add("seconds", dSeconds)
      .Add("samples_per_s", dSamples / dSeconds)
      .Add("blocks_per_s", dBlocks / dSeconds)
      .Add("samples_per_block", dBlocks > 0 ? dSamples / dBlocks : 0)
      .Add("cpu_cores", dCpu / dSeconds)
      .Add("wineserver_cores", dServerCpu >= 0 ? dServerCpu / dSeconds : -1)
      .Add("cpu_ns_per_sample", dSamples > 0 ? dCpu / dSamples * 1e9 : 0)
      .Add("cpu_us_per_block", dBlocks > 0 ? dCpu / dBlocks * 1e6 : 0)
      .Add("wineserver_ns_per_sample",
           dServerCpu >= 0 && dSamples > 0 ? dServerCpu / dSamples * 1e9 : -1)
      .Add("meter_ticks_per_s", static_cast<double>(b.nMeterTicks - a.nMeterTicks) / dSeconds)
      .Add("paced_ticks_per_s", static_cast<double>(b.nPacedTicks - a.nPacedTicks) / dSeconds)
      .Add("messages_per_s", static_cast<double>(b.nMessages - a.nMessages) / dSeconds)
      .Print();
}

void WriteModules() {
  const char* pszFile = std::getenv("BENCH_MODULES_FILE");
  if (!pszFile || !*pszFile) return;
  HMODULE modules[512];
  DWORD cbNeeded = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &cbNeeded)) return;
  FILE* pFile = std::fopen(pszFile, "w");
  if (!pFile) return;
  const DWORD nModules = std::min<DWORD>(cbNeeded / sizeof(HMODULE), 512);
  for (DWORD i = 0; i < nModules; ++i) {
    MODULEINFO info = {};
    char szPath[MAX_PATH] = "";
    if (!GetModuleInformation(GetCurrentProcess(), modules[i], &info, sizeof info)) continue;
    GetModuleFileNameA(modules[i], szPath, sizeof szPath);
    std::fprintf(pFile, "%08lx %08lx %s\n",
                 static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(info.lpBaseOfDll)),
                 static_cast<unsigned long>(info.SizeOfImage), szPath);
  }
  std::fclose(pFile);
}

bool WaitUntil(bool (*done)(), double dTimeout) {
  const double dEnd = bench::Seconds() + dTimeout;
  while (!done()) {
    if (bench::Seconds() > dEnd) return false;
    Sleep(5);
  }
  return true;
}

// Warm-up and measurement, once the first block has arrived; false when none came.
bool Measure() {
  if (!WaitUntil([] { return g_counter.nSamples.load() > 0; }, 15.0)) {
    std::fprintf(stderr, "bench_host: no samples arrived\n");
    return false;
  }
  Sleep(static_cast<DWORD>(g_options.dWarmup * 1000));
  const Snapshot a = Take();
  Sleep(static_cast<DWORD>(g_options.dMeasure * 1000));
  const Snapshot b = Take();
  Report(a, b);
  WriteModules();
  return true;
}

// ---- the dialog

// The meter timer's WM_TIMER is made only when the thread's queue is empty, and under a flood the
// component's next FD_READ is always waiting: the tick would never come. With the meters on, a
// tick that is due is sent from the data path instead, so that the bars are drawn at the timer's
// rate and their cost is in the figures.
void PaceMeterTick() {
  if (!g_pDlg || !g_options.bMeters || !g_pDlg->m_hWnd) return;
  const DWORD dwNow = GetTickCount();
  if (dwNow - g_dwLastTick < kMeterTimerMs) return;
  g_dwLastTick = dwNow;
  g_nPacedTicks.store(g_nPacedTicks.load() + 1);
  SendMessageA(g_pDlg->m_hWnd, WM_TIMER, kMeterTimerId, 0);
}

// Runs on the dialog's thread for every message it takes from its queue.
LRESULT CALLBACK OnGetMessage(int nCode, WPARAM wParam, LPARAM lParam) {
  if (nCode == HC_ACTION && wParam == PM_REMOVE && g_pDlg) {
    MSG* pMsg = reinterpret_cast<MSG*>(lParam);
    g_nMessages.store(g_nMessages.load() + 1);
    // The counter joins as soon as the component exists, before anything is connected.
    if (!g_bCounterAdded && g_pDlg->m_pClient && g_pDlg->m_hWnd) {
      g_bCounterAdded = SUCCEEDED(g_pDlg->m_pClient->AddSink(&g_counter, kCounterContext));
    }
    if (pMsg->hwnd == g_pDlg->m_hWnd && pMsg->message == WM_TIMER &&
        pMsg->wParam == kMeterTimerId && pMsg->lParam == 0) {
      if (g_options.bMeters) {
        g_nMeterTicks.store(g_nMeterTicks.load() + 1);
        g_dwLastTick = GetTickCount();
      } else {
        KillTimer(pMsg->hwnd, kMeterTimerId);
        pMsg->message = WM_NULL;
      }
    }
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

void SetItemText(HWND hDlg, int nId, const std::string& text) {
  SendMessageA(GetDlgItem(hDlg, nId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void Click(HWND hDlg, int nId) { SendMessageA(GetDlgItem(hDlg, nId), BM_CLICK, 0, 0); }

// The user's steps, from a thread of its own: the dialog's thread handles each sent message
// between the component's notifications.
void DriveDialog() {
  if (!WaitUntil(
          [] { return g_pDlg->m_hWnd && IsWindowVisible(g_pDlg->m_hWnd) && g_bCounterAdded; },
          30.0)) {
    std::fprintf(stderr, "bench_host: the dialog did not open\n");
    g_bFailed = true;
    return;
  }
  const HWND hDlg = g_pDlg->m_hWnd;
  SetItemText(hDlg, IDC_OUTPUT_DIR, g_options.strOutDir);
  Click(hDlg, g_options.bBinary ? IDC_FORMAT_BINARY : IDC_FORMAT_TEXT);
  SetItemText(hDlg, IDC_SERVER, g_options.strServer);
  Click(hDlg, IDC_CONNECT);
  if (!Measure()) g_bFailed = true;
  Click(hDlg, IDC_DISCONNECT);
  PostMessageA(hDlg, WM_COMMAND, IDCANCEL, 0);
}

int RunDialog() {
  CoInitialize(nullptr);
  AfxInitRichEdit();
  {
    CDumperDlg dlg;
    g_pDlg = &dlg;
    HHOOK hHook = SetWindowsHookExA(WH_GETMESSAGE, OnGetMessage, nullptr, GetCurrentThreadId());
    std::thread driver(DriveDialog);
    dlg.DoModal();
    driver.join();
    if (hHook) UnhookWindowsHookEx(hHook);
    g_pDlg = nullptr;
  }
  CoUninitialize();
  return g_bFailed ? 1 : 0;
}

// ---- the component alone

int RunComponent() {
  CoInitialize(nullptr);
  IDataClient* pClient = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_DataClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDataClient,
                                reinterpret_cast<void**>(&pClient));
  if (FAILED(hr)) {
    std::fprintf(stderr, "bench_host: CoCreateInstance: %08lx\n", static_cast<unsigned long>(hr));
    return 1;
  }
  pClient->Initialize();
  pClient->AddSink(&g_counter, kCounterContext);
  pClient->Connect(g_options.strServer.c_str());

  const DWORD dwThread = GetCurrentThreadId();
  std::thread measurer([dwThread] {
    if (!Measure()) g_bFailed = true;
    PostThreadMessageA(dwThread, WM_QUIT, 0, 0);
  });
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  measurer.join();

  pClient->Disconnect();
  pClient->RemoveSink(&g_counter);
  pClient->Uninitialize();
  pClient->Release();
  CoUninitialize();
  return g_bFailed ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_host dialog SERVER OUTDIR binary|text on|off [WARMUP_S MEASURE_S]\n"
               "       bench_host component SERVER [WARMUP_S MEASURE_S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  g_options.strServer = argv[2];
  int nNext = 3;
  if (mode == "dialog") {
    if (argc < 6) return Usage();
    g_options.strOutDir = argv[3];
    g_options.bBinary = std::string(argv[4]) == "binary";
    g_options.bMeters = std::string(argv[5]) == "on";
    nNext = 6;
  } else if (mode == "component") {
    g_options.bDialog = false;
  } else {
    return Usage();
  }
  if (argc > nNext) g_options.dWarmup = std::atof(argv[nNext]);
  if (argc > nNext + 1) g_options.dMeasure = std::atof(argv[nNext + 1]);
  return g_options.bDialog ? RunDialog() : RunComponent();
}
