// The meters' refresh of the real dialog under Wine, through the sink as the component calls it:
// what a tick leaves on the screen against a full repaint, over a run of reports that change the
// meters in every way, and the draws of the data path when a saturating stream starves the tick.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogFixture.h"
#include "tests/wine/support/WindowPixels.h"

namespace {

constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr DWORD kSink = 1;
// Ids without a dump slot: the run writes no files.
constexpr LONG kFirstId = 200;

// "" when the two captures of rc are the same, else the first pixel that differs.
std::string FirstDifference(const std::vector<COLORREF>& a, const std::vector<COLORREF>& b,
                            const RECT& rc) {
  const int nWidth = rc.right - rc.left;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    char sz[96];
    wsprintfA(sz, "(%d, %d): 0x%06lx after the tick, 0x%06lx in the full draw",
              rc.left + static_cast<int>(i) % nWidth, rc.top + static_cast<int>(i) / nWidth,
              static_cast<unsigned long>(a[i] & 0xFFFFFF),
              static_cast<unsigned long>(b[i] & 0xFFFFFF));
    return sz;
  }
  return a.size() == b.size() ? "" : "captures of different sizes";
}

RECT MeterPlaceholder(HWND hDlg) {
  RECT rc;
  GetWindowRect(GetDlgItem(hDlg, IDC_METER_AREA), &rc);
  MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

void SendBlock(IDataClientSink* pSink, LONG nId, double dValue) {
  const double samples[3] = {0.0, 0.0, dValue};
  pSink->OnChannelData(kSink, nId, samples, 3);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// After every refresh, the meter area must hold exactly what a full repaint (erase and WM_PAINT)
// makes of the same registry: a tick draws only the bars, so everything else must have been
// invalidated by the report that changed it. Each report is followed by blocks for every
// channel, then by either the tick (after the queue has been handled, as the modal loop does it)
// or the data path's own draw with the tick starved (nothing handled in between).
TEST(MeterTick, TheScreenAfterEveryRefreshIsThatOfTheFullDraw) {
  enum class Refresh { kTick, kDataPath };
  struct Event {
    const char* what;
    std::function<void(IDataClientSink*)> report;
    std::vector<double> values;  // one block per channel, in the order of the registry
    Refresh refresh;
  };
  auto add = [](LONG nId, const char* pszName) {
    return [=](IDataClientSink* p) { p->OnChannelAdded(kSink, nId, pszName, 30000.0); };
  };
  auto none = [](IDataClientSink*) {};
  const std::vector<Event> events = {
      {"three channels",
       [&](IDataClientSink* p) {
         add(kFirstId, "Fp1")(p);
         add(kFirstId + 1, "A name far too long for the label of its meter")(p);
         add(kFirstId + 2, "")(p);
       },
       {0.00003, 0.0, 0.00006},
       Refresh::kTick},
      {"values of every range", none, {-1.0, 1e300, 0.0000042}, Refresh::kTick},
      {"not numbers and infinities", none, {kNaN, kInf, -kInf}, Refresh::kTick},
      {"just below full, below a pixel", none, {0.0000599999, 1e-12, 0.00003}, Refresh::kDataPath},
      {"renamed",
       [](IDataClientSink* p) { p->OnChannelNameChanged(kSink, kFirstId, "ECG lead"); },
       {0.00001, 0.00002, 0.00004},
       Refresh::kTick},
      {"renamed, tick starved",
       [](IDataClientSink* p) { p->OnChannelNameChanged(kSink, kFirstId + 2, "EMG"); },
       {0.00006, 0.0, 0.00005},
       Refresh::kDataPath},
      {"a fourth channel, tick starved",
       add(kFirstId + 3, "Resp"),
       {0.0, 0.00003, 0.00006, 0.00002},
       Refresh::kDataPath},
      {"the second removed",
       [](IDataClientSink* p) { p->OnChannelRemoved(kSink, kFirstId + 1); },
       {0.00002, 0.00004, 0.00006},
       Refresh::kTick},
      {"stopped", [](IDataClientSink* p) { p->OnStopped(kSink); }, {}, Refresh::kTick},
      {"blocks after the stop", none, {0.00005, 0.00001, 0.00003}, Refresh::kTick},
      {"stopped, tick starved",
       [](IDataClientSink* p) { p->OnStopped(kSink); },
       {0.0, 0.0, 1.0},
       Refresh::kDataPath},
      {"the first removed, tick starved",
       [](IDataClientSink* p) { p->OnChannelRemoved(kSink, kFirstId); },
       {0.00006, 0.00001},
       Refresh::kDataPath},
      {"disconnected", [](IDataClientSink* p) { p->OnDisconnected(kSink); }, {}, Refresh::kTick},
      {"one channel again", add(kFirstId + 7, "Fz"), {0.00004}, Refresh::kTick},
  };

  DialogFixture f;
  f.Run({[&](DialogHarness& h) {
    HWND hDlg = h.Dialog();
    const RECT rcArea = MeterPlaceholder(hDlg);
    for (const Event& e : events) {
      SCOPED_TRACE(e.what);
      e.report(f.Sink());
      if (e.refresh == Refresh::kTick) h.Pump();
      if (!e.values.empty()) {
        ASSERT_EQ(e.values.size(), static_cast<size_t>(f.dlg.m_channels.GetSize()));
      }
      if (e.refresh == Refresh::kDataPath) {
        // The tick last came long ago; only the last block may draw, when every value is in.
        for (size_t i = 0; i + 1 < e.values.size(); ++i) {
          f.dlg.m_dwLastMeterTick = GetTickCount();
          SendBlock(f.Sink(), f.dlg.m_channels[static_cast<INT_PTR>(i)]->nId, e.values[i]);
        }
        f.dlg.m_dwLastMeterTick = GetTickCount() - 10 * kMeterTimerMs;
        if (!e.values.empty())
          SendBlock(f.Sink(), f.dlg.m_channels[f.dlg.m_channels.GetSize() - 1]->nId,
                    e.values.back());
        EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE) << "the data path did not draw";
      } else {
        for (size_t i = 0; i < e.values.size(); ++i)
          SendBlock(f.Sink(), f.dlg.m_channels[static_cast<INT_PTR>(i)]->nId, e.values[i]);
        SendMessageA(hDlg, WM_TIMER, kMeterTimerId, 0);
      }
      const std::vector<COLORREF> afterRefresh = CapturePixels(hDlg, rcArea);
      RedrawWindow(hDlg, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
      const std::vector<COLORREF> fullDraw = CapturePixels(hDlg, rcArea);
      EXPECT_EQ(FirstDifference(afterRefresh, fullDraw, rcArea), "");
    }
  }});
}

// The tick draws the bars and nothing else: frames and names painted over would show here.
TEST(MeterTick, ATickLeavesFramesAndNamesToThePaint) {
  DialogFixture f;
  f.Run({[&](DialogHarness& h) {
    HWND hDlg = h.Dialog();
    f.Sink()->OnChannelAdded(kSink, kFirstId, "Fp1", 1000.0);
    h.Pump();
    const ChannelInfo& c = *f.dlg.m_channels[0];
    // A marker over the label, never invalidated: a tick that drew the frame or the name would
    // paint over it.
    const COLORREF kMarker = RGB(0, 200, 0);
    HDC hDC = GetDC(hDlg);
    HBRUSH hBrush = CreateSolidBrush(kMarker);
    FillRect(hDC, &c.rcLabel, hBrush);
    DeleteObject(hBrush);
    ReleaseDC(hDlg, hDC);
    SendBlock(f.Sink(), kFirstId, 0.00006);
    SendMessageA(hDlg, WM_TIMER, kMeterTimerId, 0);
    EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);
    const std::vector<COLORREF> label = CapturePixels(hDlg, c.rcLabel);
    for (COLORREF clr : label) {
      ASSERT_EQ(clr & 0xFFFFFF, static_cast<COLORREF>(0x00C800)) << "the tick drew on the label";
    }
    const std::vector<COLORREF> bar = CapturePixels(hDlg, c.rcBar);
    for (COLORREF clr : bar) ASSERT_EQ(clr & 0xFFFFFF, 0xFFu) << "the bar is not full";
  }});
}

namespace {

// A stream that never lets the queue empty: every posted message delivers one block to each
// channel and posts the next, as a flood of the component's notifications does. WM_TIMER is made
// only for an empty queue, so the dialog's tick does not come while it runs.
struct Flood {
  CDumperDlg* pDlg = nullptr;
  IDataClientSink* pSink = nullptr;
  HWND hWnd = nullptr;
  DWORD dwEnd = 0;
  unsigned nBlocks = 0;
  // When the data path drew, how long the stream had paused before that block (a busy machine
  // can hold the whole thread), and whether the bar then showed the last value on the screen.
  std::vector<DWORD> draws;
  std::vector<DWORD> pausesBefore;
  DWORD dwLastStep = 0;
  std::vector<std::string> wrongBars;

  static constexpr UINT kNext = WM_APP + 1;

  static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    Flood* pFlood = reinterpret_cast<Flood*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (uMsg == kNext && pFlood) {
      pFlood->Step();
      return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  }

  void Step() {
    // Full and empty by turns, so that every draw changes the bars.
    const double dValue = (nBlocks / 7) % 2 ? 0.00006 : 0.0;
    const DWORD dwStep = GetTickCount();
    const DWORD dwPause = dwLastStep ? dwStep - dwLastStep : 0;
    dwLastStep = dwStep;
    for (INT_PTR i = 0; i < pDlg->m_channels.GetSize(); ++i) {
      SendBlock(pSink, pDlg->m_channels[i]->nId, dValue);
      if (pDlg->m_bMetersDirty) continue;
      const DWORD dwNow = GetTickCount();
      draws.push_back(dwNow);
      pausesBefore.push_back(dwPause);
      // The middle of the first bar, read back from the screen.
      const RECT& rc = pDlg->m_channels[0]->rcBar;
      HDC hDC = GetDC(pDlg->m_hWnd);
      const COLORREF clr = GetPixel(hDC, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
      ReleaseDC(pDlg->m_hWnd, hDC);
      if (clr != (dValue > 0 ? kBlue : kBlack)) wrongBars.push_back(std::to_string(dwNow));
    }
    ++nBlocks;
    if (GetTickCount() < dwEnd) PostMessageA(hWnd, kNext, 0, 0);
  }
};

std::vector<DWORD>* g_pMeterTicks = nullptr;
HWND g_hTickWindow = nullptr;

// The dialog's own meter ticks, as the thread takes them from its queue.
LRESULT CALLBACK RecordMeterTick(int nCode, WPARAM wParam, LPARAM lParam) {
  const MSG* pMsg = reinterpret_cast<const MSG*>(lParam);
  if (nCode == HC_ACTION && wParam == PM_REMOVE && g_pMeterTicks && pMsg->hwnd == g_hTickWindow &&
      pMsg->message == WM_TIMER && pMsg->wParam == kMeterTimerId) {
    g_pMeterTicks->push_back(GetTickCount());
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace

// Under a stream that starves the tick, the data path draws the bars at least every 100 ms and
// at most once per tick interval; with the tick alive it leaves the drawing to the tick.
TEST(MeterTick, TheBarsMoveEvery100MsWhenTheStreamStarvesTheTick) {
  constexpr DWORD kFloodMs = 1200;
  DialogFixture f;
  Flood flood;
  std::vector<DWORD> ticks;
  HHOOK hHook = nullptr;
  DWORD dwFloodStart = 0;
  f.Run({[&](DialogHarness& h) {
           for (LONG i = 0; i < 8; ++i)
             f.Sink()->OnChannelAdded(kSink, kFirstId + i, "Ch", 30000.0);
           h.Pump();
           UpdateWindow(h.Dialog());
           g_pMeterTicks = &ticks;
           g_hTickWindow = h.Dialog();
           hHook =
               SetWindowsHookExA(WH_GETMESSAGE, &RecordMeterTick, nullptr, GetCurrentThreadId());
           WNDCLASSA wc = {};
           wc.lpfnWndProc = &Flood::Proc;
           wc.hInstance = GetModuleHandleA(nullptr);
           wc.lpszClassName = "MeterTickFlood";
           RegisterClassA(&wc);
           flood.pDlg = &f.dlg;
           flood.pSink = f.Sink();
           flood.hWnd = CreateWindowA("MeterTickFlood", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, nullptr);
           SetWindowLongPtrA(flood.hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&flood));
           // The flood runs in the modal loop once this step has returned; the harness's next
           // step, a timer too, waits for its end.
           dwFloodStart = GetTickCount();
           flood.dwEnd = dwFloodStart + kFloodMs;
           ticks.clear();
           PostMessageA(flood.hWnd, Flood::kNext, 0, 0);
         },
         [&](DialogHarness&) {
           const DWORD dwFloodEnd = GetTickCount();
           ASSERT_GE(dwFloodEnd - dwFloodStart, kFloodMs);
           std::vector<DWORD> ticksInFlood;
           for (DWORD t : ticks) {
             if (t < flood.dwEnd) ticksInFlood.push_back(t);
           }
           // The condition of the test: the stream did starve the dialog's own tick.
           EXPECT_LE(ticksInFlood.size(), 1u) << "the tick was not starved";
           ASSERT_GE(flood.draws.size(), 2u) << flood.nBlocks << " blocks drew nothing";
           EXPECT_LE(flood.draws.front() - dwFloodStart, 100u);
           for (size_t i = 1; i < flood.draws.size(); ++i) {
             const DWORD dwGap = flood.draws[i] - flood.draws[i - 1];
             // Late only by the stream's own pause before the block that drew, if any.
             EXPECT_LE(dwGap, 100u + flood.pausesBefore[i]) << "draw " << i;
             EXPECT_GE(dwGap, kMeterTimerMs) << "draw " << i;
           }
           EXPECT_LE(flood.dwEnd - flood.draws.back(), 100u);
           EXPECT_TRUE(flood.wrongBars.empty())
               << "a draw left the bar wrong at " << flood.wrongBars[0];

           // The tick alive again: blocks between ticks only set the flag.
           flood.draws.clear();
           ticks.clear();
         },
         [&](DialogHarness& h) {
           // Blocks from the harness's steps, with the queue emptied between them.
           for (int n = 0; n < 40; ++n) {
             h.Pump();
             Sleep(5);
             const DWORD dwNow = GetTickCount();
             const bool bTickRecent = !ticks.empty() && dwNow - ticks.back() < 2 * kMeterTimerMs;
             SendBlock(f.Sink(), kFirstId, 0.00003);
             if (bTickRecent) {
               EXPECT_EQ(f.dlg.m_bMetersDirty, TRUE) << "the data path drew while the tick ran";
             }
           }
           EXPECT_GE(ticks.size(), 3u) << "the tick did not come back";
           UnhookWindowsHookEx(hHook);
           g_pMeterTicks = nullptr;
           DestroyWindow(flood.hWnd);
         }});
}
