// The connection controls under Wine with the fake component: the server list that follows the
// component's announcements, Auto Connect, the connection result with its stamp, the end of a
// connection and the play state.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wine/handlers/HandlerFixture.h"

namespace {

// Reads the items through window messages in the order the control keeps them, so the tests see
// its sorting as well as its contents. An empty list gives an empty vector.
std::vector<std::string> ListItems(const DialogHarness& h) {
  HWND hCombo = h.Item(IDC_SERVER);
  std::vector<std::string> items;
  const int nCount = static_cast<int>(SendMessageA(hCombo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < nCount; ++i) {
    const int nLength = static_cast<int>(SendMessageA(hCombo, CB_GETLBTEXTLEN, i, 0));
    // CB_GETLBTEXTLEN leaves out the terminating null but CB_GETLBTEXT writes it, so the buffer is
    // one longer and is cut back afterwards: "Lab" has length 3, needs 4 bytes and ends as 3
    // again. Without the cut the comparison with a plain "Lab" would fail.
    std::string item(static_cast<size_t>(nLength) + 1, '\0');
    SendMessageA(hCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(&item[0]));
    item.resize(static_cast<size_t>(nLength));
    items.push_back(item);
  }
  return items;
}

// The index counts in sorted order, and CB_ERR (-1) means that no item is selected.
int CurSel(const DialogHarness& h) {
  return static_cast<int>(SendMessageA(h.Item(IDC_SERVER), CB_GETCURSEL, 0, 0));
}

// One user or component action on the server box.
struct BoxOp {
  // kAdd and kRemove go through the component's sink; kType replaces the text of the box directly,
  // as a user's typing would leave it.
  enum Kind { kAdd, kRemove, kType } kind;
  const char* text;  // null: a null name from the component
};

// One row of the table: the operations run in order on a fresh dialog, then list, text, selection
// and log are compared.
struct ListCase {
  const char* what;
  std::vector<BoxOp> ops;
  std::vector<std::string> items;  // the list afterwards, in its order
  std::string boxText;
  // CB_ERR expects no selection; -2, which is not CB_ERR, leaves the selection unchecked.
  int nCurSel;
  Lines log;
};

// Together the rows pin down when an announcement fills the box: only while both the box and the
// list are empty. In the sorting row Zeta is filled in and selected at index 0; Alpha then sorts
// before it, so the same selection is found at index 1.
const ListCase kListCases[] = {
    {"the first server fills an empty box",
     {{BoxOp::kAdd, "Lab"}},
     {"Lab"},
     "Lab",
     0,
     {"Server added: Lab"}},
    {"a name announced twice is listed once and logged twice",
     {{BoxOp::kAdd, "Lab"}, {BoxOp::kAdd, "Lab"}},
     {"Lab"},
     "Lab",
     0,
     {"Server added: Lab", "Server added: Lab"}},
    {"names are sorted; a second server selects nothing",
     {{BoxOp::kAdd, "Zeta"}, {BoxOp::kAdd, "Alpha"}},
     {"Alpha", "Zeta"},
     "Zeta",
     1,
     {"Server added: Zeta", "Server added: Alpha"}},
    {"a typed name stays and nothing is selected",
     {{BoxOp::kType, "my-server"}, {BoxOp::kAdd, "Lab"}},
     {"Lab"},
     "my-server",
     CB_ERR,
     {"Server added: Lab"}},
    {"an emptied box is not filled while the list holds another name",
     {{BoxOp::kAdd, "Lab"}, {BoxOp::kType, ""}, {BoxOp::kAdd, "Other"}},
     {"Lab", "Other"},
     "",
     -2,  // not checked: the old selection may remain
     {"Server added: Lab", "Server added: Other"}},
    {"removal ignores case and leaves the box's text",
     {{BoxOp::kAdd, "Lab Server"}, {BoxOp::kRemove, "LAB SERVER"}},
     {},
     "Lab Server",
     -2,
     {"Server added: Lab Server", "Server removed: LAB SERVER"}},
    {"removal of a name not listed is only logged",
     {{BoxOp::kAdd, "Lab"}, {BoxOp::kRemove, "Elsewhere"}},
     {"Lab"},
     "Lab",
     0,
     {"Server added: Lab", "Server removed: Elsewhere"}},
    {"null names do nothing at all",
     {{BoxOp::kAdd, nullptr}, {BoxOp::kRemove, nullptr}},
     {},
     "",
     CB_ERR,
     {}},
};

}  // namespace

TEST(ServerList, FollowsAnnouncementsAndWithdrawals) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.what);
    // A fixture per row, so that no list item, box text or log line carries over from the row
    // before.
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      for (const BoxOp& op : c.ops) {
        if (op.kind == BoxOp::kAdd) f.Sink()->OnServerAdded(1, op.text);
        if (op.kind == BoxOp::kRemove) f.Sink()->OnServerRemoved(1, op.text);
        if (op.kind == BoxOp::kType) SetWindowTextA(h.Item(IDC_SERVER), op.text);
      }
      EXPECT_EQ(ListItems(h), c.items);
      EXPECT_EQ(h.Text(IDC_SERVER), c.boxText);
      if (c.nCurSel != -2) {
        EXPECT_EQ(CurSel(h), c.nCurSel);
      }
      EXPECT_EQ(LogLines(h), c.log);
    }});
  }
}

// The list sorts without regard to case, so which of two such names stands first is the
// control's choice: the removal takes that one.
TEST(ServerList, NamesDifferingInCaseAreTwoItemsAndRemovalTakesTheFirst) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.Sink()->OnServerAdded(1, "lab");
    f.Sink()->OnServerAdded(1, "LAB");
    const std::vector<std::string> before = ListItems(h);
    // Must stop here on failure, since both elements are indexed below.
    ASSERT_EQ(before.size(), 2u);
    EXPECT_NE(before[0], before[1]);
    f.Sink()->OnServerRemoved(1, "Lab");
    // "Lab" matches both spellings without regard to case, yet one call removes one item. The
    // survivor is named by its position, so the test holds whichever spelling sorts first.
    EXPECT_EQ(ListItems(h), std::vector<std::string>{before[1]});
    f.Sink()->OnServerRemoved(1, "Lab");
    EXPECT_TRUE(ListItems(h).empty());
  }});
}

TEST(ConnectButton, ConnectsToTheTextOfTheBoxPickedOrTyped) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.Sink()->OnServerAdded(1, "Alpha");
    f.Sink()->OnServerAdded(1, "Beta");
    // Index 1 is Beta in the sorted list. The box held Alpha from the first announcement, so a
    // connection to Beta shows that the picked text is used.
    SendMessageA(h.Item(IDC_SERVER), CB_SETCURSEL, 1, 0);  // picked from the list
    h.Click(IDC_CONNECT);
    SetWindowTextA(h.Item(IDC_SERVER), "gamma:7010");  // typed, not listed
    h.Click(IDC_CONNECT);
    EXPECT_NE(f.log.Find("Connect(Beta)"), nullptr);
    EXPECT_NE(f.log.Find("Connect(gamma:7010)"), nullptr);
    EXPECT_EQ(LogLines(h), (Lines{"Server added: Alpha", "Server added: Beta",
                                  "Attempting connection to Beta...",
                                  "Attempting connection to gamma:7010..."}));
  }});
}

TEST(AutoConnect, TellsTheComponentTheNewStateOfTheBoxAndLogsNothing) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    // Drops the calls recorded so far, so that the exact comparison below covers the three clicks
    // alone. The box starts unchecked, hence 1, 0, 1.
    f.log.Clear();
    h.Click(IDC_AUTO_CONNECT);
    h.Click(IDC_AUTO_CONNECT);
    h.Click(IDC_AUTO_CONNECT);
    EXPECT_EQ(f.log.Texts(), (std::vector<std::string>{"SetAutoConnect(1)", "SetAutoConnect(0)",
                                                       "SetAutoConnect(1)"}));
    EXPECT_EQ(h.LogText(), "");
  }});
}

namespace {

// Local time as eight digits, an underscore and six digits, 15 characters in all. Each field is
// padded with zeros (07:08:09 gives 070809), so comparing two stamps as strings compares them in
// time.
std::string StampNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char sz[32];
  wsprintfA(sz, "%04d%02d%02d_%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
            st.wSecond);
  return sz;
}

// The stamp that the file name of the log's last "Opened file:" line carries.
std::string StampOfLastOpenedFile(const DialogHarness& h) {
  const std::string line = LastLogLine(h);
  const std::string suffix = ".txt";
  // 13 is the length of "Opened file: " and 15 that of a stamp; with ".txt" a line needs at least
  // 32 characters, which keeps the subtraction below from wrapping around.
  if (line.rfind("Opened file: ", 0) != 0 || line.size() < 13 + 15 + suffix.size()) return "?";
  return line.substr(line.size() - suffix.size() - 15, 15);
}

}  // namespace

TEST(ConnectResult, SuccessShowsTheServerAndStampsLaterFilesAndAFailureChangesNeither) {
  ScratchDir dir;
  HandlerFixture f;
  std::string stamp;
  f.Run({
      [&](DialogHarness&) { f.SetOutputDir(dir.Path()); },
      [&](DialogHarness& h) {
        const std::string before = StampNow();
        f.Sink()->OnConnectResult(1, "Lab Server (127.0.0.1:7010)", S_OK);
        const std::string after = StampNow();
        EXPECT_EQ(h.Text(IDC_CONNECTED_TO), "Lab Server (127.0.0.1:7010)");
        f.Sink()->OnChannelAdded(1, 1, "A", 10.0);
        stamp = StampOfLastOpenedFile(h);
        // The clock may pass into the next second during the call, so the stamp is held between
        // two readings instead of being compared with one.
        EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
        // A failure a second later must not take a new stamp.
        Sleep(1100);
        f.Sink()->OnConnectResult(1, "Other", E_FAIL);
        EXPECT_EQ(h.Text(IDC_CONNECTED_TO), "Lab Server (127.0.0.1:7010)");
        // A new id opens a new file, whose name shows which stamp is in force after the failure.
        f.Sink()->OnChannelAdded(1, 2, "B", 10.0);
        EXPECT_EQ(StampOfLastOpenedFile(h), stamp);
        EXPECT_EQ(LogLines(h), (Lines{"Connected", "Channel Added: 1  A  10.0",
                                      "Opened file: " + dir.File(",1-A-10.0-" + stamp + ".txt"),
                                      "Connection failed: 0x80004005", "Channel Added: 2  B  10.0",
                                      "Opened file: " + dir.File(",2-B-10.0-" + stamp + ".txt")}));
      },
  });
}

// The same id announced under a new stamp: the first file is closed with everything written to
// it, and the second lies beside it.
TEST(ConnectResult, ANewConnectionPutsTheSameChannelInANewFileBesideTheOld) {
  ScratchDir dir;
  HandlerFixture f;
  std::string first, second;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnConnectResult(1, "Lab", S_OK);
    f.Sink()->OnChannelAdded(1, 4, "EEG", 100.0);
    first = StampOfLastOpenedFile(h);
    f.Data(4, {1.0});
    f.Sink()->OnDisconnected(1);
    f.Data(4, {2.0});  // the file stays open after the component's report
    // Stamps count whole seconds. Without a pause of more than one, both connections could get the
    // same stamp and the channel the same file name.
    Sleep(1100);
    f.Sink()->OnConnectResult(1, "Lab", S_OK);
    f.Sink()->OnChannelAdded(1, 4, "EEG", 100.0);
    second = StampOfLastOpenedFile(h);
    f.Data(4, {3.0});
  }});
  // The contents are compared only after the dialog is gone, when the writing is over.
  f.DestroyDialog();
  // With equal stamps the two checks below would expect different contents of one file.
  ASSERT_NE(first, second);
  EXPECT_EQ(ReadWholeFile(dir.File(",4-EEG-100.0-" + first + ".txt")),
            "1.000000e+00\r\n2.000000e+00\r\n");
  EXPECT_EQ(ReadWholeFile(dir.File(",4-EEG-100.0-" + second + ".txt")), "3.000000e+00\r\n");
}

TEST(Disconnected, EmptiesTheRegistryAndTheServerTextAndKeepsTheRest) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.Sink()->OnServerAdded(1, "Lab");
    f.Sink()->OnConnectResult(1, "Lab", S_OK);
    // Ids 100 and 101 have no dump slot, so no file is opened here.
    f.Sink()->OnChannelAdded(1, 100, "A", 10.0);
    f.Sink()->OnChannelAdded(1, 101, "B", 10.0);
    // Clears the pending update region, so that the one found below comes from the disconnection
    // and not from the channels added before.
    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnDisconnected(1);
    EXPECT_EQ(f.dlg->m_channels.GetSize(), 0);
    EXPECT_EQ(f.dlg->m_channelMap.GetCount(), 0);
    EXPECT_EQ(h.Text(IDC_CONNECTED_TO), "");
    EXPECT_EQ(h.Text(IDC_SERVER), "Lab");
    EXPECT_EQ(ListItems(h), std::vector<std::string>{"Lab"});
    // The stamp outlives the connection; the emptied server text does not mean that it was reset.
    EXPECT_STRNE(g_szConnectStamp, "");
    RECT rcUpdate, rcClient;
    GetClientRect(h.Dialog(), &rcClient);
    // GetUpdateRect returns zero when nothing waits to be painted, and the rectangle would then
    // say nothing about a repaint.
    ASSERT_TRUE(GetUpdateRect(h.Dialog(), &rcUpdate, FALSE));
    EXPECT_TRUE(EqualRect(&rcUpdate, &rcClient));
    EXPECT_EQ(LastLogLine(h), "Disconnected");
  }});
}

TEST(PlayState, PlayingAndPausedOnlyLogAndStoppedEmptiesEveryBar) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.Sink()->OnChannelAdded(1, 100, "A", 10.0);
    f.Sink()->OnChannelAdded(1, -1, "B", 10.0);
    f.Data(100, {0.5});
    f.Data(-1, {0.25});
    f.Sink()->OnPlaying(1);
    f.Sink()->OnPaused(1);
    // 0.5 and 0.25 are exact in binary, so plain equality is enough.
    EXPECT_EQ(f.dlg->m_channels[0]->dLatestValue, 0.5);
    EXPECT_EQ(f.dlg->m_channels[1]->dLatestValue, 0.25);
    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnStopped(1);
    EXPECT_EQ(f.dlg->m_channels[0]->dLatestValue, 0.0);
    EXPECT_EQ(f.dlg->m_channels[1]->dLatestValue, 0.0);
    EXPECT_TRUE(f.dlg->m_bMetersDirty);  // left for the next draw
    // Unlike a disconnection, a stop keeps the records and sets only their values to zero.
    EXPECT_EQ(f.dlg->m_channels.GetSize(), 2);
    RECT rcUpdate, rcClient;
    GetClientRect(h.Dialog(), &rcClient);
    ASSERT_TRUE(GetUpdateRect(h.Dialog(), &rcUpdate, FALSE));
    EXPECT_TRUE(EqualRect(&rcUpdate, &rcClient));
    const Lines lines = LogLines(h);
    // Only the last three lines are compared; the two "Channel Added" lines stand before them.
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{"Playing", "Paused", "Stopped"}));
  }});
}
