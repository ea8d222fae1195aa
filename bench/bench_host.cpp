// bench_host: the dumper's data path under a flood of blocks, measured from inside its process.
//
//   bench_host dialog SERVER OUTDIR binary|text on|off [WARMUP_S MEASURE_S]
//       The real CDumperDlg, shown, with the registered DataClient.dll: the output box is set to
//       OUTDIR, the form chosen, SERVER ("127.0.0.1:PORT", a data server in flood mode) typed into
//       the server box and Connect pressed, as a user would. "off" takes the meters away: the
//       dialog's meter timer is killed at its first tick, and the tick's time is kept fresh so
//       that the data path never draws in its place; the rest of the data path (files, latest
//       values) runs unchanged.
//   bench_host component SERVER [WARMUP_S MEASURE_S]
//       The component alone, into a sink that only counts: the cost of receiving and decoding.
//   bench_host record SERVER OUTDIR binary|text [BUSY_AFTER_S BUSY_S] [until=SAMPLES]
//       The real dialog as in "dialog", meters on, recording a server that plays and then pauses
//       (its files are checked afterwards): from Connect until the component reports the pause or
//       the end of the connection, or, with until=, has delivered SAMPLES samples in all (a
//       source that never pauses, such as an LSL stream that ends). With BUSY_AFTER_S, that long
//       after the first block a message of this program holds the dialog's thread for BUSY_S
//       seconds (as a slow disk would hold a write), on the thread's own message loop. Prints one
//       "result record ..." line: how long from Connect to the connection's result, the first and
//       last channel and the first block (each as the component reported it), the paints in between
//       (their number and time), the samples counted, when the last of SAMPLES came, whether the
//       pause came and whether the connection ended first, how long the thread was held.
//
// A second sink on the component counts the samples (one virtual call per block). After the first
// block, WARMUP_S seconds pass (default 1), then MEASURE_S seconds (default 3) are measured.
// Prints one "result host ..." line: samples/s, blocks/s, CPU cores of this process and of the
// wineserver (BENCH_WINESERVER_PID), CPU per sample and per block, meter draws per second (the
// dialog's tick, or its data path when the tick is starved) and the largest gap between two.
// With BENCH_MODULES_FILE set, also writes there the modules of this process ("BASE SIZE PATH",
// hexadecimal), so that a profile taken from outside can name the code at each address.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/BenchCommon.h"
#include "client/DataClient.h"
#include "dialog/DumperDlg.h"

namespace {

// CDumperDlg loads its icon through the application object.
CWinApp g_app(nullptr);

constexpr DWORD kCounterContext = 2;

void NoteMeterDraw();

class CountingSink : public IDataClientSink {
 public:
  std::atomic<unsigned long long> nSamples{0};
  std::atomic<unsigned long long> nBlocks{0};
  // When the reports came (bench::Seconds), 0 until they do: the start of a recording.
  std::atomic<double> dConnected{0};
  std::atomic<double> dFirstChannel{0};
  std::atomic<double> dLastChannel{0};
  std::atomic<double> dFirstBlock{0};
  std::atomic<bool> bPaused{false};
  std::atomic<bool> bDisconnected{false};

  void STDMETHODCALLTYPE OnServerAdded(DWORD, const char*) override {}
  void STDMETHODCALLTYPE OnServerRemoved(DWORD, const char*) override {}
  void STDMETHODCALLTYPE OnConnectResult(DWORD, const char*, HRESULT) override {
    dConnected = bench::Seconds();
  }
  void STDMETHODCALLTYPE OnDisconnected(DWORD) override { bDisconnected = true; }
  void STDMETHODCALLTYPE OnChannelAdded(DWORD, LONG, const char*, double) override {
    if (dFirstChannel == 0) dFirstChannel = bench::Seconds();
    dLastChannel = bench::Seconds();
  }
  void STDMETHODCALLTYPE OnChannelRemoved(DWORD, LONG) override {}
  void STDMETHODCALLTYPE OnChannelNameChanged(DWORD, LONG, const char*) override {}
  void STDMETHODCALLTYPE OnChannelSampleRateChanged(DWORD, LONG, double) override {}
  void STDMETHODCALLTYPE OnChannelData(DWORD, LONG, const double*, ULONG nCount) override {
    // Only this thread writes; relaxed loads and stores cost no locked instruction.
    nSamples.store(nSamples.load(std::memory_order_relaxed) + nCount, std::memory_order_relaxed);
    nBlocks.store(nBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (dFirstBlock == 0) dFirstBlock = bench::Seconds();
    NoteMeterDraw();
  }
  void STDMETHODCALLTYPE OnPlaying(DWORD) override {}
  void STDMETHODCALLTYPE OnPaused(DWORD) override { bPaused = true; }
  void STDMETHODCALLTYPE OnStopped(DWORD) override {}
};

enum class Mode { kDialog, kComponent, kRecord };

struct Options {
  Mode mode = Mode::kDialog;
  std::string strServer;
  std::string strOutDir;
  bool bBinary = true;
  bool bMeters = true;
  double dWarmup = 1.0;
  double dMeasure = 3.0;
  double dBusyAfter = -1;  // record: no busy spell
  double dBusy = 0;
  unsigned long long nUntil = 0;  // record: 0 waits for the pause
};

struct Snapshot {
  double dTime;
  unsigned long long nSamples;
  unsigned long long nBlocks;
  double dCpu;
  double dServerCpu;
  unsigned long long nMeterDraws;
  unsigned long long nMessages;
};

CountingSink g_counter;
// Meter draws, seen from the data path: the dialog's m_dwLastMeterTick moves at every tick and at
// every draw of the data path in its place; under a flood the meters are always dirty, so each
// move is a draw.
std::atomic<unsigned long long> g_nMeterDraws{0};
std::atomic<unsigned long> g_nMaxDrawGapMs{0};
DWORD g_dwLastDrawSeen = 0;
std::atomic<bool> g_bMeasuring{false};
std::atomic<unsigned long long> g_nMessages{0};
// Between the first channel and the first block (record): the thread's time in WM_PAINT, of every
// window, and how many paints, timed from one message taken from the queue to the next.
double g_dAnnouncePaintMs = 0;
unsigned g_nAnnouncePaints = 0;
Options g_options;
CDumperDlg* g_pDlg = nullptr;
bool g_bCounterAdded = false;
std::atomic<bool> g_bFailed{false};

Snapshot Take() {
  return Snapshot{
      bench::Seconds(),           g_counter.nSamples.load(),     g_counter.nBlocks.load(),
      bench::ProcessCpuSeconds(), bench::WineserverCpuSeconds(), g_nMeterDraws.load(),
      g_nMessages.load()};
}

void Report(const Snapshot& a, const Snapshot& b) {
  const double dSeconds = b.dTime - a.dTime;
  const double dSamples = static_cast<double>(b.nSamples - a.nSamples);
  const double dBlocks = static_cast<double>(b.nBlocks - a.nBlocks);
  const double dCpu = b.dCpu - a.dCpu;
  const double dServerCpu = a.dServerCpu >= 0 ? b.dServerCpu - a.dServerCpu : -1;
  bench::Result r("host");
  const bool bDialog = g_options.mode != Mode::kComponent;
  r.Add("mode", bDialog ? "dialog" : "component");
  if (bDialog) {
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
      .Add("meter_draws_per_s", static_cast<double>(b.nMeterDraws - a.nMeterDraws) / dSeconds)
      .Add("meter_max_gap_ms", static_cast<double>(g_nMaxDrawGapMs.load()))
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
  g_bMeasuring = true;
  Sleep(static_cast<DWORD>(g_options.dMeasure * 1000));
  g_bMeasuring = false;
  const Snapshot b = Take();
  Report(a, b);
  WriteModules();
  return true;
}

// ---- the dialog

// On the dialog's thread, after the dialog's own sink has taken the block. With the meters off,
// the tick's time is kept fresh, so that the dialog's data path never finds the tick late and
// never draws; with them on, a move of the time is a draw.
void NoteMeterDraw() {
  if (!g_pDlg) return;
  const DWORD dwNow = GetTickCount();
  if (!g_options.bMeters) {
    g_pDlg->m_dwLastMeterTick = dwNow;
    return;
  }
  const DWORD dwDraw = g_pDlg->m_dwLastMeterTick;
  if (dwDraw == g_dwLastDrawSeen) {
    // No draw yet: the largest gap also counts one that has not ended.
    if (g_bMeasuring && g_dwLastDrawSeen != 0 && dwNow - g_dwLastDrawSeen > g_nMaxDrawGapMs)
      g_nMaxDrawGapMs = dwNow - g_dwLastDrawSeen;
    return;
  }
  if (g_bMeasuring) {
    g_nMeterDraws.store(g_nMeterDraws.load() + 1);
    if (g_dwLastDrawSeen != 0 && dwDraw - g_dwLastDrawSeen > g_nMaxDrawGapMs)
      g_nMaxDrawGapMs = dwDraw - g_dwLastDrawSeen;
  }
  g_dwLastDrawSeen = dwDraw;
}

// The previous message's time goes to the paints when it was one, during the announcement.
void NoteAnnouncementMessage(UINT uMessage) {
  static double s_dLast = 0;
  static bool s_bLastWasPaint = false;
  const double dNow = bench::Seconds();
  const bool bAnnouncing = g_counter.dFirstChannel > 0 && g_counter.dFirstBlock == 0;
  if (bAnnouncing && s_bLastWasPaint) {
    g_dAnnouncePaintMs += (dNow - s_dLast) * 1e3;
    ++g_nAnnouncePaints;
  }
  s_dLast = dNow;
  s_bLastWasPaint = uMessage == WM_PAINT;
}

// Runs on the dialog's thread for every message it takes from its queue.
LRESULT CALLBACK OnGetMessage(int nCode, WPARAM wParam, LPARAM lParam) {
  if (nCode == HC_ACTION && wParam == PM_REMOVE && g_pDlg) {
    MSG* pMsg = reinterpret_cast<MSG*>(lParam);
    g_nMessages.store(g_nMessages.load() + 1);
    NoteAnnouncementMessage(pMsg->message);
    // The counter joins as soon as the component exists, before anything is connected.
    if (!g_bCounterAdded && g_pDlg->m_pClient && g_pDlg->m_hWnd) {
      g_bCounterAdded = SUCCEEDED(g_pDlg->m_pClient->AddSink(&g_counter, kCounterContext));
    }
    if (!g_options.bMeters && pMsg->hwnd == g_pDlg->m_hWnd && pMsg->message == WM_TIMER &&
        pMsg->wParam == kMeterTimerId && pMsg->lParam == 0) {
      KillTimer(pMsg->hwnd, kMeterTimerId);
      pMsg->message = WM_NULL;
    }
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// ---- recording, with the dialog's thread held busy once

constexpr UINT kHoldThread = WM_APP + 1;
HWND g_hHolder = nullptr;  // a window of this program on the dialog's thread
std::atomic<double> g_dBusyMs{0};

LRESULT CALLBACK HolderProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == kHoldThread) {
    // What a handler that blocks does to the thread: nothing else runs on it meanwhile.
    const double t0 = bench::Seconds();
    Sleep(static_cast<DWORD>(wParam));
    g_dBusyMs = (bench::Seconds() - t0) * 1e3;
    return 0;
  }
  return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

void MakeHolder() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = &HolderProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "BenchHostHolder";
  RegisterClassA(&wc);
  g_hHolder = CreateWindowA("BenchHostHolder", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
}

// From Connect until the pause or the end of the connection; the busy spell on the way.
bool Record() {
  const double t0 = bench::Seconds();
  if (!WaitUntil([] { return g_counter.nSamples.load() > 0; }, 30.0)) {
    std::fprintf(stderr, "bench_host: no samples arrived\n");
    return false;
  }
  const double dFirst = bench::Seconds() - t0;
  const auto since = [t0](double t) { return t > 0 ? (t - t0) * 1e3 : -1; };
  if (g_options.dBusyAfter >= 0) {
    Sleep(static_cast<DWORD>(g_options.dBusyAfter * 1000));
    PostMessageA(g_hHolder, kHoldThread, static_cast<WPARAM>(g_options.dBusy * 1000), 0);
  }
  const bool bEnded = WaitUntil(
      [] {
        return g_counter.bPaused.load() || g_counter.bDisconnected.load() ||
               (g_options.nUntil > 0 && g_counter.nSamples.load() >= g_options.nUntil);
      },
      600.0);
  const double dAll = g_options.nUntil > 0 && g_counter.nSamples.load() >= g_options.nUntil
                          ? (bench::Seconds() - t0) * 1e3
                          : -1;
  bench::Result("record")
      .Add("first_block_ms", dFirst * 1e3)
      .Add("connected_ms", since(g_counter.dConnected))
      .Add("first_channel_ms", since(g_counter.dFirstChannel))
      .Add("last_channel_ms", since(g_counter.dLastChannel))
      .Add("first_block_delivered_ms", since(g_counter.dFirstBlock))
      .Add("announce_paints", g_nAnnouncePaints)
      .Add("announce_paint_ms", g_dAnnouncePaintMs)
      .Add("samples", static_cast<double>(g_counter.nSamples.load()))
      .Add("all_samples_ms", dAll)
      .Add("paused", g_counter.bPaused.load() ? 1 : 0)
      .Add("disconnected", g_counter.bDisconnected.load() ? 1 : 0)
      .Add("busy_ms", g_dBusyMs.load())
      .Print();
  return bEnded;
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
  if (g_options.mode == Mode::kRecord) {
    if (!Record()) g_bFailed = true;
  } else if (!Measure()) {
    g_bFailed = true;
  }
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
    MakeHolder();
    std::thread driver(DriveDialog);
    dlg.DoModal();
    driver.join();
    if (hHook) UnhookWindowsHookEx(hHook);
    if (g_hHolder) DestroyWindow(g_hHolder);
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
               "       bench_host component SERVER [WARMUP_S MEASURE_S]\n"
               "       bench_host record SERVER OUTDIR binary|text [BUSY_AFTER_S BUSY_S] "
               "[until=SAMPLES]\n");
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
  } else if (mode == "record") {
    if (argc < 5) return Usage();
    g_options.mode = Mode::kRecord;
    g_options.strOutDir = argv[3];
    g_options.bBinary = std::string(argv[4]) == "binary";
    if (argc > 5 && std::strncmp(argv[argc - 1], "until=", 6) == 0)
      g_options.nUntil = std::strtoull(argv[--argc] + 6, nullptr, 10);
    if (argc > 6) {
      g_options.dBusyAfter = std::atof(argv[5]);
      g_options.dBusy = std::atof(argv[6]);
    }
    return RunDialog();
  } else if (mode == "component") {
    g_options.mode = Mode::kComponent;
  } else {
    return Usage();
  }
  if (argc > nNext) g_options.dWarmup = std::atof(argv[nNext]);
  if (argc > nNext + 1) g_options.dMeasure = std::atof(argv[nNext + 1]);
  return g_options.mode == Mode::kComponent ? RunComponent() : RunDialog();
}
