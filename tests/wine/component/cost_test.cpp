// What a connection costs the host: the processor while the source is paused, and the host
// thread's answer time while a flood is delivered on it.
#include "tests/wine/component/ComponentTest.h"

#include <algorithm>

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
    });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  HWND Window() const { return m_hwnd; }
  DWORD Longest() const { return m_dwLongest; }
  unsigned Answers() const { return m_nAnswers; }

 private:
  HWND m_hwnd = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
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

}  // namespace
