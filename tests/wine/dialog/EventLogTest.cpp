// The event log of the dumper's dialog under Wine: the line of every sink operation and button,
// appended at the end whatever the user selected, the last line in view, and the trimming that
// keeps the log bounded.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dialog/DumperDlg.h"
#include "dialog/logic/LogText.h"
#include "tests/wine/support/DialogFixture.h"
#include "tests/wine/support/ImportPatch.h"
#include "tests/wine/support/WindowPixels.h"

namespace {

using Texts = std::vector<std::string>;

using LogFixture = DialogFixture;

struct SinkCase {
  const char* what;
  void (*call)(IDataClientSink* pSink);
  std::string line;  // what the call appends; empty for nothing
};

std::string LongName() {
  std::string name;
  for (int i = 0; name.size() < 5000; ++i) name += "Channel" + std::to_string(i) + "/";
  return name;
}

const std::string kLongName = LongName();

const SinkCase kSinkCases[] = {
    {"server added", [](IDataClientSink* s) { s->OnServerAdded(1, "Lab Server"); },
     "Server added: Lab Server\r\n"},
    {"server added, null name", [](IDataClientSink* s) { s->OnServerAdded(1, nullptr); }, ""},
    {"server removed", [](IDataClientSink* s) { s->OnServerRemoved(1, "lab server"); },
     "Server removed: lab server\r\n"},
    {"server removed, null name", [](IDataClientSink* s) { s->OnServerRemoved(1, nullptr); }, ""},
    {"connected", [](IDataClientSink* s) { s->OnConnectResult(1, "Lab Server", S_OK); },
     "Connected\r\n"},
    {"connected with S_FALSE", [](IDataClientSink* s) { s->OnConnectResult(1, "x", S_FALSE); },
     "Connected\r\n"},
    {"connection failed", [](IDataClientSink* s) { s->OnConnectResult(1, "x", E_FAIL); },
     "Connection failed: 0x80004005\r\n"},
    {"connection refused",
     [](IDataClientSink* s) { s->OnConnectResult(1, "x", HRESULT_FROM_WIN32(WSAECONNREFUSED)); },
     "Connection failed: 0x8007274d\r\n"},
    {"disconnected", [](IDataClientSink* s) { s->OnDisconnected(1); }, "Disconnected\r\n"},
    // Ids without a dump slot, so that no file line follows (those are the dump files' tests).
    {"channel added", [](IDataClientSink* s) { s->OnChannelAdded(1, 103, "EEG1", 256.0); },
     "Channel Added: 103  EEG1  256.0\r\n"},
    {"channel added, negative id, rate rounded",
     [](IDataClientSink* s) { s->OnChannelAdded(1, -1, "Aux", 250.04); },
     "Channel Added: -1  Aux  250.0\r\n"},
    {"channel added, id 100, rate 0",
     [](IDataClientSink* s) { s->OnChannelAdded(1, 100, "Spare", 0.0); },
     "Channel Added: 100  Spare  0.0\r\n"},
    {"channel added, name of 5000 characters",
     [](IDataClientSink* s) { s->OnChannelAdded(1, 107, kLongName.c_str(), 1000.0); },
     "Channel Added: 107  " + kLongName + "  1000.0\r\n"},
    {"channel removed, not registered", [](IDataClientSink* s) { s->OnChannelRemoved(1, 42); },
     "Channel Removed: 42\r\n"},
    // A name from outside never makes a line of its own: its control characters show escaped.
    {"channel renamed, name with a line break",
     [](IDataClientSink* s) { s->OnChannelNameChanged(1, 3, "EEG\r\nleft"); },
     "Channel Name Changed: 3  EEG\\x0D\\x0Aleft\r\n"},
    {"channel added, name forging a line",
     [](IDataClientSink* s) { s->OnChannelAdded(1, 104, "x\r\nDisconnected\r\n", 1.0); },
     "Channel Added: 104  x\\x0D\\x0ADisconnected\\x0D\\x0A  1.0\r\n"},
    {"server added, name forging lines",
     [](IDataClientSink* s) { s->OnServerAdded(1, "Rack\r\nConnection failed: 0x80004005"); },
     "Server added: Rack\\x0D\\x0AConnection failed: 0x80004005\r\n"},
    {"server removed, escape and delete",
     [](IDataClientSink* s) { s->OnServerRemoved(1, "\x1b[2JRack\x7f"); },
     "Server removed: \\x1B[2JRack\\x7F\r\n"},
    {"channel renamed, long name",
     [](IDataClientSink* s) { s->OnChannelNameChanged(1, -5, kLongName.c_str()); },
     "Channel Name Changed: -5  " + kLongName + "\r\n"},
    {"sample rate changed", [](IDataClientSink* s) { s->OnChannelSampleRateChanged(1, 3, 512.25); },
     "Channel Sample Rate Changed: 3  512.2\r\n"},
    {"channel data",
     [](IDataClientSink* s) {
       const double samples[] = {1.0, 2.0};
       s->OnChannelData(1, 3, samples, 2);
     },
     ""},
    {"playing", [](IDataClientSink* s) { s->OnPlaying(1); }, "Playing\r\n"},
    {"paused", [](IDataClientSink* s) { s->OnPaused(1); }, "Paused\r\n"},
    {"stopped", [](IDataClientSink* s) { s->OnStopped(1); }, "Stopped\r\n"},
};

// Runs the action with part of the log selected, and checks that it appended exactly the line at
// the end, left the earlier text (the selection included) alone and shows the last line.
void ExpectAppended(DialogHarness& h, const std::string& line, const std::function<void()>& act) {
  const std::string before = h.LogText();
  h.SelectLogText(2, 9);
  act();
  EXPECT_EQ(h.LogText(), before + line);
  if (!line.empty()) {
    EXPECT_TRUE(h.IsLastLogLineVisible());
  }
}

// What the screen shows of the log's client rectangle rc: whether it holds text pixels (dark
// ones) and the pane's own background. Read from the screen, so a pane that is hidden or was
// never repainted shows as such.
struct PaneBand {
  bool bInk = false;
  bool bBackground = false;
};

PaneBand ReadPaneBand(HWND hLog, RECT rc) {
  MapWindowPoints(hLog, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  PaneBand band;
  const COLORREF clrWindow = GetSysColor(COLOR_WINDOW);
  for (const DWORD bgra : CapturePixels(nullptr, rc)) {
    const int r = (bgra >> 16) & 0xFF, g = (bgra >> 8) & 0xFF, b = bgra & 0xFF;
    if (RGB(r, g, b) == clrWindow) band.bBackground = true;
    if (r + g + b < 3 * 128) band.bInk = true;
  }
  return band;
}

// The client rectangle of the log's newest line of text: the formatting rectangle's width, from
// the line's top to where the line below it would begin.
RECT NewestLineRect(HWND hLog) {
  const LRESULT nLines = SendMessageA(hLog, EM_GETLINECOUNT, 0, 0);
  const LRESULT nNewest = nLines - 2;  // the text ends with a line break
  POINTL ptTop = {0, 0};
  POINTL ptAbove = {0, 0};
  SendMessageA(hLog, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&ptTop),
               SendMessageA(hLog, EM_LINEINDEX, nNewest, 0));
  SendMessageA(hLog, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&ptAbove),
               SendMessageA(hLog, EM_LINEINDEX, nNewest - 1, 0));
  RECT rcFormat;
  SendMessageA(hLog, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rcFormat));
  return RECT{rcFormat.left, ptTop.y, rcFormat.right, ptTop.y + (ptTop.y - ptAbove.y)};
}

// The pane is shown (its redraw is on) and the screen holds its background and, on its newest
// line, text.
void ExpectNewestLineShown(DialogHarness& h) {
  HWND hLog = h.Item(IDC_LOG);
  EXPECT_TRUE(IsWindowVisible(hLog)) << "the pane is hidden: its redraw is off";
  const RECT rc = NewestLineRect(hLog);
  ASSERT_GT(rc.bottom, rc.top);
  const PaneBand band = ReadPaneBand(hLog, rc);
  EXPECT_TRUE(band.bBackground) << "the pane's background is not on the screen";
  EXPECT_TRUE(band.bInk) << "no text on the newest line";
}
}  // namespace

TEST(EventLog, EverySinkOperationAppendsItsLineAtTheEnd) {
  LogFixture f;
  std::vector<DialogHarness::Step> steps;
  // Enough lines first that the log has to scroll to show the newest.
  steps.push_back([&](DialogHarness&) {
    for (int i = 0; i < 40; ++i) f.Sink()->OnPlaying(1);
  });
  for (const SinkCase& c : kSinkCases) {
    steps.push_back([&](DialogHarness& h) {
      SCOPED_TRACE(c.what);
      ExpectAppended(h, c.line, [&] { c.call(f.Sink()); });
    });
  }
  f.Run(std::move(steps));
}

TEST(EventLog, ConnectAndDisconnectButtonsLogAndAskTheComponent) {
  struct Case {
    const char* what;
    LONG nIsDisconnected;
    const char* server;  // typed in the server box
    int nButton;
    std::string lines;
    Texts calls;
  };
  const Case cases[] = {
      {"connect while disconnected",
       1,
       "lab:7010",
       IDC_CONNECT,
       "Attempting connection to lab:7010...\r\n",
       {"IsDisconnected", "Connect(lab:7010)"}},
      {"any nonzero answer is disconnected",
       7,
       "  ",
       IDC_CONNECT,
       "Attempting connection to   ...\r\n",
       {"IsDisconnected", "Connect(  )"}},
      {"connect while connected",
       0,
       "lab",
       IDC_CONNECT,
       "Already connected or connecting\r\n",
       {"IsDisconnected"}},
      {"connect with an empty box", 1, "", IDC_CONNECT, "", {"IsDisconnected"}},
      {"disconnect while connected",
       0,
       "",
       IDC_DISCONNECT,
       "Disconnecting...\r\n",
       {"IsDisconnected", "Disconnect"}},
      {"disconnect while disconnected",
       1,
       "",
       IDC_DISCONNECT,
       "Disconnecting...\r\nNot connected\r\n",
       {"IsDisconnected"}},
  };
  LogFixture f;
  std::vector<DialogHarness::Step> steps;
  steps.push_back([&](DialogHarness&) { f.Sink()->OnServerAdded(1, "first line"); });
  for (const Case& c : cases) {
    steps.push_back([&](DialogHarness& h) {
      SCOPED_TRACE(c.what);
      f.fake.nIsDisconnected = c.nIsDisconnected;
      SetWindowTextA(h.Item(IDC_SERVER), c.server);
      f.log.Clear();
      ExpectAppended(h, c.lines, [&] { h.Click(c.nButton); });
      EXPECT_EQ(f.log.Texts(), c.calls);
    });
  }
  f.Run(std::move(steps));
}

TEST(EventLog, ALineReportedFromInsideConnectFollowsTheAttemptLine) {
  LogFixture f;
  f.fake.onCall = [&](const std::string& call) {
    if (call.rfind("Connect(", 0) == 0) f.Sink()->OnConnectResult(1, "lab", E_FAIL);
  };
  f.Run({[&](DialogHarness& h) {
    SetWindowTextA(h.Item(IDC_SERVER), "lab");
    h.Click(IDC_CONNECT);
    EXPECT_EQ(h.LogText(), "Attempting connection to lab...\r\nConnection failed: 0x80004005\r\n");
  }});
}

// What the user sees: after lines are appended and the dialog has painted, the pane is shown and
// its newest line holds text, first in an empty log and then once the log has scrolled.
TEST(EventLog, ThePaneShowsTheNewestLineOnceTheDialogHasPainted) {
  LogFixture f;
  f.Run({
      [&](DialogHarness& h) {
        f.Sink()->OnServerAdded(1, "Lab Server");
        f.Sink()->OnPlaying(1);
        h.Pump();
      },
      ExpectNewestLineShown,
      [&](DialogHarness& h) {
        for (int i = 0; i < 40; ++i) f.Sink()->OnChannelAdded(1, 200 + i, "EEG", 256.0);
        h.Pump();
      },
      ExpectNewestLineShown,
  });
}

// The log's frame as the screen shows it: the pixels of its window rectangle outside its client
// area (the border, and the vertical scroll bar once the text is longer than the pane), row after
// row, and the number of colours in the scroll bar's strip.
struct PaneFrame {
  std::vector<DWORD> pixels;
  size_t nScrollBarColours = 0;
};

PaneFrame ReadPaneFrame(HWND hLog) {
  RECT rcWindow, rcClient;
  GetWindowRect(hLog, &rcWindow);
  GetClientRect(hLog, &rcClient);
  MapWindowPoints(hLog, nullptr, reinterpret_cast<POINT*>(&rcClient), 2);
  const std::vector<DWORD> all = CapturePixels(nullptr, rcWindow);
  const int nWidth = rcWindow.right - rcWindow.left;
  PaneFrame frame;
  std::set<DWORD> scrollBar;
  for (int y = rcWindow.top; y < rcWindow.bottom; ++y) {
    for (int x = rcWindow.left; x < rcWindow.right; ++x) {
      const POINT pt = {x, y};
      if (PtInRect(&rcClient, pt)) continue;
      const DWORD pixel = all[static_cast<size_t>(y - rcWindow.top) * nWidth + (x - rcWindow.left)];
      frame.pixels.push_back(pixel);
      if (x >= rcClient.right && y >= rcClient.top && y < rcClient.bottom) scrollBar.insert(pixel);
    }
  }
  frame.nScrollBarColours = scrollBar.size();
  return frame;
}

// A burst of lines (a connection's announcements) is drawn once at its end, and that drawing
// takes in the frame too: the border and the scroll bar are on the screen just as the control
// draws them when asked to paint its whole window, after the first burst and after the next.
TEST(EventLog, AfterABurstTheFrameAndScrollBarAreOnTheScreen) {
  LogFixture f;
  const auto burst = [&](int nFirst) {
    return [&f, nFirst](DialogHarness& h) {
      for (int i = 0; i < 60; ++i) f.Sink()->OnChannelAdded(1, nFirst + i, "EEG", 256.0);
      h.Pump();
    };
  };
  const auto expectFrameDrawn = [](DialogHarness& h) {
    HWND hLog = h.Item(IDC_LOG);
    const PaneFrame afterBurst = ReadPaneFrame(hLog);
    RedrawWindow(hLog, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
    h.Pump();
    const PaneFrame drawnWhole = ReadPaneFrame(hLog);
    ASSERT_FALSE(drawnWhole.pixels.empty());
    EXPECT_GT(drawnWhole.nScrollBarColours, 2u) << "no scroll bar to see: too few lines?";
    EXPECT_EQ(afterBurst.nScrollBarColours, drawnWhole.nScrollBarColours);
    EXPECT_TRUE(afterBurst.pixels == drawnWhole.pixels) << "the frame was not drawn";
  };
  f.Run({burst(200), expectFrameDrawn, burst(300), expectFrameDrawn});
}

namespace {

using PostMessageFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
PostMessageFn g_pPostMessage = nullptr;

// PostMessageA as the dialog meets it when its thread's queue is full (Windows refuses posts at
// 10,000 messages; Wine took 200,000): the message that would end a burst of log lines is refused.
BOOL WINAPI RefuseLogBurstEnd(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_LOG_BURST_DONE) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return g_pPostMessage(hwnd, uMsg, wParam, lParam);
}

}  // namespace

// When the message that ends a burst cannot be posted, each line ends its own burst: the pane
// does not stay with its redraw off (hidden, never painted again), neither after that burst nor
// after the next, whose message is posted again.
TEST(EventLog, ABurstWhoseEndCannotBePostedIsStillDrawn) {
  LogFixture f;
  f.Run({
      [&](DialogHarness& h) {
        ImportPatch refuse("user32.dll", "PostMessageA",
                           reinterpret_cast<const void*>(&RefuseLogBurstEnd));
        ASSERT_TRUE(refuse.IsApplied());
        g_pPostMessage = refuse.Original<PostMessageFn>();
        for (int i = 0; i < 40; ++i) f.Sink()->OnChannelAdded(1, 200 + i, "EEG", 256.0);
        h.Pump();
      },
      ExpectNewestLineShown,
      [&](DialogHarness& h) {
        for (int i = 0; i < 3; ++i) f.Sink()->OnChannelAdded(1, 300 + i, "EMG", 512.0);
        h.Pump();
      },
      ExpectNewestLineShown,
  });
}

TEST(EventLog, HasAnExplicitTextLimitAboveTheDefault) {
  LogFixture f;
  f.Run({[&](DialogHarness& h) {
    const LRESULT nLimit = SendMessageA(h.Item(IDC_LOG), EM_GETLIMITTEXT, 0, 0);
    EXPECT_GE(static_cast<size_t>(nLimit), dumper::LogLimits().maxChars);
    EXPECT_GT(nLimit, 32767);
  }});
}

// Numbered lines "line 000123\r\n".
std::string NumberedLines(int nFirst, int nCount) {
  std::string text;
  char sz[32];
  for (int i = nFirst; i < nFirst + nCount; ++i) {
    std::snprintf(sz, sizeof sz, "line %06d\r\n", i);
    text += sz;
  }
  return text;
}

TEST(EventLog, PastTheLineCapTheOldestWholeLinesGo) {
  const dumper::LogLimits limits;
  const int nCap = static_cast<int>(limits.maxLines);
  LogFixture f;
  f.Run({[&](DialogHarness& h) {
    // The log one line short of its cap, appended as one piece.
    f.dlg.AppendLog(NumberedLines(0, nCap - 1).c_str());
    EXPECT_EQ(h.LogText(), NumberedLines(0, nCap - 1));

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    f.dlg.AppendLog(NumberedLines(nCap - 1, 1).c_str());  // reaches the cap: nothing goes yet
    const double msAppendAtCap =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_EQ(h.LogText(), NumberedLines(0, nCap));

    t0 = Clock::now();
    f.dlg.AppendLog(NumberedLines(nCap, 1).c_str());  // passes it: the trim
    const double msTrim = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    // What is left is the newest lines, whole and in order, within the kept share of the cap.
    const std::string text = h.LogText();
    const int nKept = static_cast<int>(dumper::LogExtentOf(text).lines);
    EXPECT_LE(static_cast<size_t>(nKept), limits.maxLines * limits.keepPercent / 100);
    EXPECT_GT(nKept, nCap / 2);
    EXPECT_EQ(text, NumberedLines(nCap + 1 - nKept, nKept));
    EXPECT_TRUE(h.IsLastLogLineVisible());

    // The next lines go on at the end without another trim.
    t0 = Clock::now();
    f.dlg.AppendLog(NumberedLines(nCap + 1, 1).c_str());
    const double msAppendAfterTrim =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_EQ(h.LogText(), NumberedLines(nCap + 1 - nKept, nKept + 1));

    std::printf(
        "log cap %d lines / %zu chars: append at the cap %.1f ms, trim %.1f ms, "
        "append after the trim %.1f ms\n",
        nCap, limits.maxChars, msAppendAtCap, msTrim, msAppendAfterTrim);
  }});
}

// A log left running: lines appended one by one as the handlers do, long enough to wrap (the
// paths of dump files), with the window painted between them, past the character cap and its
// trims. After every line, once painted, the newest line is in view.
TEST(EventLog, LineByLineThroughTrimsTheNewestLineStaysInView) {
  const dumper::LogLimits limits;
  const std::string path(140, 'p');
  LogFixture f;
  f.Run({[&](DialogHarness& h) {
    int nTrims = 0;
    size_t nLastSize = 0;
    for (int i = 0; nTrims < 2; ++i) {
      f.dlg.AppendLog("Opened file: ", (path + std::to_string(i)).c_str(), "\r\n");
      if (i % 50 == 0 || nLastSize == 0) h.Pump();
      const size_t nSize = static_cast<size_t>(GetWindowTextLengthA(h.Item(IDC_LOG)));
      const bool bTrimmed = nSize < nLastSize;
      nLastSize = nSize;
      if (!bTrimmed) continue;
      ++nTrims;
      // Painted or not, the view ends at the newest line.
      EXPECT_TRUE(h.IsLastLogLineVisible()) << "after trim " << nTrims << ", before painting";
      h.Pump();
      EXPECT_TRUE(h.IsLastLogLineVisible()) << "after trim " << nTrims << ", painted";
      f.dlg.AppendLog("Opened file: next\r\n");
      h.Pump();
      EXPECT_TRUE(h.IsLastLogLineVisible()) << "after trim " << nTrims << ", one line later";
      ASSERT_LT(i, 100000);
    }
    EXPECT_LE(nLastSize, limits.maxChars);
  }});
}

TEST(EventLog, PastTheCharacterCapTheOldestWholeLinesGo) {
  const dumper::LogLimits limits;
  // Long lines, so that the character cap is reached far below the line cap.
  const std::string body(998, 'c');
  const int nLines = static_cast<int>(limits.maxChars / 1000);
  auto Line = [&](int i) { return std::to_string(100000 + i) + body + "\r\n"; };
  std::string block;
  for (int i = 0; i < nLines; ++i) block += Line(i);
  LogFixture f;
  f.Run({[&](DialogHarness& h) {
    f.dlg.AppendLog(block.c_str());
    f.Sink()->OnChannelNameChanged(1, 9, (body + body).c_str());  // passes the cap
    const std::string text = h.LogText();
    EXPECT_LE(text.size(), limits.maxChars * limits.keepPercent / 100);
    const std::string newest = "Channel Name Changed: 9  " + body + body + "\r\n";
    ASSERT_GT(text.size(), newest.size());
    EXPECT_EQ(text.substr(text.size() - newest.size()), newest);
    // The text before the newest line is the tail of the old lines, starting at a whole line.
    const std::string kept = text.substr(0, text.size() - newest.size());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(block.substr(block.size() - kept.size()), kept);
    EXPECT_EQ(kept.size() % Line(0).size(), 0u);
    EXPECT_TRUE(h.IsLastLogLineVisible());
  }});
}
