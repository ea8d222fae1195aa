// What a connection costs the host: the processor while the source is paused, and the host
// thread's answer time while a flood is delivered on it.
#include "tests/wine/component/ComponentTest.h"

#include <algorithm>
#include <vector>

namespace {

using testhost::PumpFor;
using testhost::ServerProcess;
using testhost::SinkCall;

class Cost : public ComponentTest {};

// User and kernel time of this process so far, in milliseconds.
double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ms = [](const FILETIME& t) {
    return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
}

// A paused source sends a heartbeat now and then and nothing else: the host's processor stays
// idle. A receiving thread that never resets its socket's event (or any other busy wait) uses a
// whole core here. The bound, a tenth of the time measured, is about twenty times what the
// process uses on a loaded machine (the pump wakes every 50 ms).
TEST_F(Cost, APausedConnectionLeavesTheProcessorIdle) {
  ServerProcess server;
  StartServer(server, "--name Idle --no-beacon --initial-state paused --channels 4 --rate 1000");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(SinkCall::Paused));
  PumpFor(500);  // the hand-shake's work is done
  const double dCpuBefore = ProcessCpuMs();
  ASSERT_GE(dCpuBefore, 0.0);
  const DWORD dwStart = GetTickCount();
  PumpFor(3000);
  const double dWallMs = GetTickCount() - dwStart;
  const double dCpuMs = ProcessCpuMs() - dCpuBefore;
  printf("paused connection: %.0f ms of processor time in %.0f ms\n", dCpuMs, dWallMs);
  EXPECT_LT(dCpuMs, dWallMs / 10) << dCpuMs << " ms of processor time in " << dWallMs << " ms";
  EXPECT_EQ(0, client->IsDisconnected());
  EXPECT_EQ(0u, sink().nDataCalls);
}

// A window of the host thread that a probe on another thread sends messages to.
class Probe {
 public:
  Probe() {
    m_hwnd = CreateWindowExA(0, "STATIC", "probe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
  }
  ~Probe() {
    Stop();
    if (m_hwnd) DestroyWindow(m_hwnd);
  }
  // Sends WM_NULL every 20 ms from a thread of its own and keeps the longest answer time.
  void Start() {
    m_thread = std::thread([this] {
      while (!m_bStop) {
        const DWORD dwSent = GetTickCount();
        DWORD_PTR result = 0;
        SendMessageTimeoutA(m_hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &result);
        const DWORD dwAnswer = GetTickCount() - dwSent;
        m_dwLongest = std::max<DWORD>(m_dwLongest, dwAnswer);
        ++m_nAnswers;
        Sleep(20);
      }
      m_bEnded = true;
    });
  }
  // The host thread answers the probe's last message while it waits for the probe to end.
  void Stop() {
    m_bStop = true;
    if (!m_thread.joinable()) return;
    testhost::PumpUntil([this] { return m_bEnded.load(); }, 60000);
    m_thread.join();
  }
  HWND Window() const { return m_hwnd; }
  DWORD Longest() const { return m_dwLongest; }
  unsigned Answers() const { return m_nAnswers; }

 private:
  HWND m_hwnd = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bEnded{false};
  std::atomic<DWORD> m_dwLongest{0};
  std::atomic<unsigned> m_nAnswers{0};
};

// Under a flood that delivery cannot keep up with, the component decodes in slices of 50 ms and
// lets the thread's other messages in between: a window of the thread answers within a few
// slices. A slice of seconds leaves the dialog unanswered that long. The bound, 1 s, is twenty
// slices: far above what a loaded machine adds, far below a slice of seconds.
TEST_F(Cost, TheHostThreadAnswersWhileAFloodIsDelivered) {
  Probe probe;
  ASSERT_NE(nullptr, probe.Window());
  sink().bKeepSamples = false;
  // A sink that works on every sample, as the dialog's dump files do, so that the queue stays full.
  volatile double dSum = 0;
  struct SlowSink : testhost::RecordingSink {
    volatile double* pSum = nullptr;
    void STDMETHODCALLTYPE OnChannelData(DWORD c, LONG nId, const double* p, ULONG n) override {
      double d = 0;
      for (int pass = 0; pass < 8; ++pass)
        for (ULONG i = 0; i < n; ++i) d += p[i] * pass;
      *pSum = *pSum + d;
      RecordingSink::OnChannelData(c, nId, p, n);
    }
  } slow;
  slow.bKeepSamples = false;
  slow.pSum = &dSum;
  ASSERT_EQ(S_OK, client->AddSink(&slow, 2));
  ServerProcess server;
  StartServer(server, "--name Flood --no-beacon --flood --channels 8 --rate 100000");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(SinkCall::Playing));
  ASSERT_TRUE(testhost::PumpUntil([&] { return slow.nTotalSamples > 0; }, 5000));
  probe.Start();
  PumpFor(4000);
  probe.Stop();
  printf("flood: the host thread answered %u times, the longest after %lu ms; %.3g samples\n",
         probe.Answers(), static_cast<unsigned long>(probe.Longest()), double(slow.nTotalSamples));
  EXPECT_GT(probe.Answers(), 10u);
  EXPECT_LT(probe.Longest(), 1000u) << "the host thread took " << probe.Longest()
                                    << " ms to answer, " << slow.nTotalSamples << " samples";
  client->RemoveSink(&slow);
  client->Disconnect();
}

// A window of the host thread that is invalidated every 20 ms, as the dialog's meters are, and
// notes when it is painted.
class PaintingWindow {
 public:
  PaintingWindow() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "CostPaintingWindow";
    RegisterClassA(&wc);
    m_hwnd = CreateWindowExA(0, wc.lpszClassName, "paints", WS_POPUP | WS_VISIBLE, 0, 0, 64, 64,
                             nullptr, nullptr, wc.hInstance, nullptr);
    if (!m_hwnd) return;
    SetWindowLongPtrA(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetTimer(m_hwnd, 1, 20, nullptr);
  }
  ~PaintingWindow() {
    if (m_hwnd) DestroyWindow(m_hwnd);
  }
  HWND Window() const { return m_hwnd; }
  void StartNoting() {
    m_times.clear();
    m_bNoting = true;
  }
  std::vector<DWORD> StopNoting() {
    m_bNoting = false;
    return m_times;
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto* pSelf = reinterpret_cast<PaintingWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (uMsg == WM_TIMER) {
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    if (uMsg != WM_PAINT) return DefWindowProcA(hwnd, uMsg, wParam, lParam);
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
    if (pSelf && pSelf->m_bNoting) pSelf->m_times.push_back(GetTickCount());
    return 0;
  }
  HWND m_hwnd = nullptr;
  bool m_bNoting = false;
  std::vector<DWORD> m_times;
};

// While tens of MB wait for delivery (here a sink that was held up 1.5 s and is slower than the
// stream since), the end of a slice hands the thread to its paints only about twice a second, so
// that delivery gets the time: at the start of a fast stream with many channels, the rounds of
// repainting between slices were a third of the dialog's time. They are held back, never
// starved. Letting them in at every slice gives about 30 paints in the 2 s measured; letting them
// in never, none.
TEST_F(Cost, ABacklogHoldsPaintsBackButNeverStarvesThem) {
  PaintingWindow window;
  ASSERT_NE(nullptr, window.Window());
  struct HeldSink : testhost::RecordingSink {
    bool bHeld = false;
    void STDMETHODCALLTYPE OnChannelData(DWORD c, LONG nId, const double* p, ULONG n) override {
      Sleep(bHeld ? 1 : 1500);
      bHeld = true;
      RecordingSink::OnChannelData(c, nId, p, n);
    }
  } held;
  held.bKeepSamples = false;
  sink().bKeepSamples = false;
  ASSERT_EQ(S_OK, client->AddSink(&held, 2));
  ServerProcess server;
  // 16 MB/s in blocks of 8 kB: the sink takes at least 1 ms a block, half the stream's pace.
  StartServer(server, "--name Backlog --no-beacon --channels 20 --rate 100000 --block-ms 10");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(SinkCall::Playing));
  ASSERT_TRUE(testhost::PumpUntil([&] { return held.nDataCalls > 0; }, 10000));
  window.StartNoting();
  const DWORD dwStart = GetTickCount();
  PumpFor(2000);
  const std::vector<DWORD> paints = window.StopNoting();
  DWORD dwLongest = 0, dwPrevious = dwStart;
  for (DWORD dw : paints) {
    dwLongest = std::max(dwLongest, dw - dwPrevious);
    dwPrevious = dw;
  }
  dwLongest = std::max<DWORD>(dwLongest, GetTickCount() - dwPrevious);
  printf("backlog: %zu paints in 2 s, the longest wait %lu ms; %llu blocks delivered\n",
         paints.size(), static_cast<unsigned long>(dwLongest),
         static_cast<unsigned long long>(held.nDataCalls));
  EXPECT_LE(paints.size(), 8u);
  EXPECT_LT(dwLongest, 1500u);
  EXPECT_EQ(0, client->IsDisconnected());
  client->RemoveSink(&held);
  client->Disconnect();
}

}  // namespace
