// bench_announce: what the dialog's thread spends when a server announces many channels, piece by
// piece, and what one meter draw costs. The real CDumperDlg, shown, with the scripted fake
// component of the dialog tests (so no network is involved).
//
//   bench_announce OUTDIR [CHANNELS, default 100]
//
// Prints one "result announce ..." line, in milliseconds:
//   announce_ms      CHANNELS OnChannelAdded calls, as the component makes them on connecting
//   paint_ms         handling what they left queued (the repaint of the dialog)
//   append_ms        2 x CHANNELS AppendLog calls of the same lines alone
//   append_quiet_ms  the same with the log's redraw off around each append (WM_SETREDRAW) and
//                    the control invalidated after it, and the one repaint that follows
//   layout_ms        CHANNELS LayoutMeters calls alone
//   open_ms          CHANNELS OpenDumpFile calls alone (each also appends its log line)
//   draw_ms          one DrawMeters of every channel into the window, as WM_PAINT does it
//   tick_cores       bars_ms at the meter timer's 30 ms: the share of the thread the meters take
//   bars_ms          one DrawMeterBars, as the meter tick does it: the bars alone
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchCommon.h"
#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

namespace {

constexpr int kDraws = 50;
constexpr double kMeterTickMs = 30;

template <class Work>
double Milliseconds(Work&& work) {
  const double t0 = bench::Seconds();
  work();
  return (bench::Seconds() - t0) * 1e3;
}

std::string ChannelName(int i) { return "Channel " + std::to_string(i + 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_announce OUTDIR [CHANNELS]\n");
    return 2;
  }
  const std::string outDir = argv[1];
  const int nChannels = argc > 2 ? std::atoi(argv[2]) : 100;
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness harness;
  FakeComponentRegistration registration(&fake);
  CDumperDlg dlg;
  double dAnnounce = 0, dPaint = 0, dAppend = 0, dAppendQuiet = 0, dLayout = 0, dOpen = 0,
         dDraw = 0, dBars = 0;

  harness.Run(
      dlg,
      {[&](DialogHarness& h) {
         SetWindowTextA(h.Item(IDC_OUTPUT_DIR), outDir.c_str());
         dAnnounce = Milliseconds([&] {
           for (int i = 0; i < nChannels; ++i)
             fake.Sink()->OnChannelAdded(1, i, ChannelName(i).c_str(), 30000.0);
         });
         dPaint = Milliseconds([&] {
           h.Pump();
           UpdateWindow(h.Dialog());
         });
       },
       [&](DialogHarness& h) {
         dAppend = Milliseconds([&] {
           for (int i = 0; i < nChannels; ++i) {
             dlg.AppendLog("Channel Added: 1  Channel 1  30000.0\r\n");
             dlg.AppendLog("Opened file: Z:\\tmp\\,1-Channel 1-30000.0-20240101_000000.txt\r\n");
           }
         });
         // The same appends, each with the log's redraw off while it is changed and the control
         // invalidated afterwards, so that one repaint serves the whole burst.
         const HWND hLog = h.Item(IDC_LOG);
         dAppendQuiet = Milliseconds([&] {
           for (int i = 0; i < nChannels; ++i) {
             for (const char* pszLine :
                  {"Channel Added: 1  Channel 1  30000.0\r\n",
                   "Opened file: Z:\\tmp\\,1-Channel 1-30000.0-20240101_000000.txt\r\n"}) {
               SendMessageA(hLog, WM_SETREDRAW, FALSE, 0);
               dlg.AppendLog(pszLine);
               SendMessageA(hLog, WM_SETREDRAW, TRUE, 0);
               InvalidateRect(hLog, nullptr, TRUE);
             }
           }
           h.Pump();
         });
         dLayout = Milliseconds([&] {
           for (int i = 0; i < nChannels; ++i) dlg.LayoutMeters();
         });
         h.Pump();
         dOpen = Milliseconds([&] {
           for (int i = 0; i < nChannels; ++i) dlg.OpenDumpFile(i, ChannelName(i).c_str(), 30000.0);
         });
         h.Pump();
       },
       [&](DialogHarness& h) {
         HDC hDC = GetDC(h.Dialog());
         dDraw = Milliseconds([&] {
                   for (int d = 0; d < kDraws; ++d) {
                     for (INT_PTR i = 0; i < dlg.m_channels.GetSize(); ++i)
                       dlg.m_channels[i]->dLatestValue = 0.00003 * ((d + i) % 3);
                     dlg.DrawMeters(CDC::FromHandle(hDC));
                   }
                   GdiFlush();
                 }) /
                 kDraws;
         // What a tick draws: the bars alone (DrawMeterBars), frames and names left to WM_PAINT.
         dBars = Milliseconds([&] {
                   for (int d = 0; d < kDraws; ++d) {
                     for (INT_PTR i = 0; i < dlg.m_channels.GetSize(); ++i)
                       dlg.m_channels[i]->dLatestValue = 0.00003 * ((d + i) % 3);
                     dlg.DrawMeterBars(CDC::FromHandle(hDC));
                   }
                   GdiFlush();
                 }) /
                 kDraws;
         ReleaseDC(h.Dialog(), hDC);
       },
       [&](DialogHarness& h) { h.PostKey(VK_ESCAPE); }},
      120000);

  bench::Result("announce")
      .Add("channels", nChannels)
      .Add("announce_ms", dAnnounce)
      .Add("paint_ms", dPaint)
      .Add("append_ms", dAppend)
      .Add("append_quiet_ms", dAppendQuiet)
      .Add("layout_ms", dLayout)
      .Add("open_ms", dOpen)
      .Add("draw_ms", dDraw)
      .Add("tick_cores", dBars / kMeterTickMs)
      .Add("bars_ms", dBars)
      .Print();
  return 0;
}
