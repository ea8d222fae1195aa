// The dumper's dialog under Wine with a scripted component: what it calls at start and close,
// the start-up failures, its state when it opens, and the ways it closes.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

namespace {

using Texts = std::vector<std::string>;

const Texts kTeardown = {"RemoveSink", "Uninitialize", "Release"};

Texts Concat(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

IDataClientSink* SinkOf(CDumperDlg& dlg) { return static_cast<IDataClientSink*>(&dlg); }

// The controls and the message box call CoInitialize and CoUninitialize in pairs of their own
// (Wine's rich edit and its input method do), so the thread's calls are not all the dialog's.
// What the dialog must do shows as: its CoInitialize is the thread's first (before the component
// is created), a CoUninitialize follows its last call on the component, and every CoInitialize is
// matched in the end.
bool IsComCall(const std::string& text) {
  return text == "CoInitialize" || text == "CoUninitialize";
}

// The component's calls, after the thread's first CoInitialize.
Texts DialogCalls(const CallLog& log) {
  Texts texts;
  for (const std::string& text : log.Texts()) {
    if (IsComCall(text) && !(text == "CoInitialize" && texts.empty())) continue;
    texts.push_back(text);
  }
  return texts;
}

void ExpectComUninitializedAfterTheComponent(const CallLog& log) {
  const Texts texts = log.Texts();
  size_t nLastComponentCall = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!IsComCall(texts[i])) nLastComponentCall = i;
  }
  int nOpen = 0;
  bool bUninitializedAfter = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == "CoInitialize") ++nOpen;
    if (texts[i] == "CoUninitialize") {
      --nOpen;
      if (i > nLastComponentCall) bUninitializedAfter = true;
    }
  }
  EXPECT_EQ(nOpen, 0) << "CoInitialize without CoUninitialize";
  EXPECT_TRUE(bUninitializedAfter) << "no CoUninitialize after the last call on the component";
}

}  // namespace

TEST(DialogLifecycle, StartAndCloseCallTheComponentInOrder) {
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  ASSERT_HRESULT_SUCCEEDED(reg.Result());
  ComInitRecording com(log);
  ASSERT_TRUE(com.Active());

  CDumperDlg dlg;
  Texts atStart;
  const INT_PTR result = h.Run(
      dlg, {
               [&](DialogHarness&) { atStart = DialogCalls(log); },
               [&](DialogHarness& h) { PostMessageA(h.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0); },
           });

  EXPECT_EQ(result, IDCANCEL);
  const Texts start = {"CoInitialize", "CreateInstance", "Initialize", "SetAutoConnect(0)",
                       "AddSink(1)"};
  EXPECT_EQ(atStart, start);
  EXPECT_EQ(DialogCalls(log), Concat(start, kTeardown));
  ExpectComUninitializedAfterTheComponent(log);
  // The sink is the dialog's IDataClientSink base, not the object's address.
  ASSERT_NE(log.Find("AddSink(1)"), nullptr);
  EXPECT_EQ(log.Find("AddSink(1)")->pSink, SinkOf(dlg));
  EXPECT_NE(static_cast<void*>(SinkOf(dlg)), static_cast<void*>(&dlg));
  EXPECT_EQ(log.Find("RemoveSink")->pSink, SinkOf(dlg));
  EXPECT_EQ(fake.RefCount(), 1);  // exactly the reference it was given went back
  EXPECT_EQ(fake.Sink(), nullptr);
  EXPECT_TRUE(h.MessageBoxTexts().empty());
}

TEST(DialogLifecycle, EveryWayOfClosingRunsTheSameTeardown) {
  struct Case {
    const char* how;
    DialogHarness::Step close;
  };
  const Case cases[] = {
      {"close button",
       [](DialogHarness& h) { PostMessageA(h.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Escape", [](DialogHarness& h) { h.PostKey(VK_ESCAPE); }},
      {"Alt+F4", [](DialogHarness& h) { h.PostAltKey(VK_F4); }},
      {"WM_CLOSE", [](DialogHarness& h) { PostMessageA(h.Dialog(), WM_CLOSE, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    CallLog log;
    FakeDataClient fake(log);
    DialogHarness h;
    FakeComponentRegistration reg(&fake);
    ComInitRecording com(log);
    CDumperDlg dlg;
    size_t nBeforeClose = 0;
    const INT_PTR result =
        h.Run(dlg, {
                       [&](DialogHarness&) { nBeforeClose = DialogCalls(log).size(); },
                       c.close,
                   });
    EXPECT_EQ(result, IDCANCEL);
    const Texts texts = DialogCalls(log);
    EXPECT_EQ(Texts(texts.begin() + static_cast<std::ptrdiff_t>(nBeforeClose), texts.end()),
              kTeardown);
    ExpectComUninitializedAfterTheComponent(log);
    EXPECT_EQ(fake.RefCount(), 1);
  }
}

TEST(DialogLifecycle, UnregisteredComponentShowsTheBoxAndNoDialog) {
  CallLog log;
  DialogHarness h;
  // A test program earlier in the run may have registered the real component in the prefix; a
  // factory that answers as an unregistered class takes its place then.
  std::optional<FakeComponentRegistration> unregistered;
  if (IsDataClientRegistered()) unregistered.emplace(nullptr, REGDB_E_CLASSNOTREG);
  ComInitRecording com(log);

  CDumperDlg dlg;
  const INT_PTR result = h.Run(dlg, {});

  EXPECT_EQ(result, -1);
  EXPECT_FALSE(h.DialogWasShown());
  EXPECT_EQ(h.MessageBoxTexts(), Texts{"Failed to create Client object: 80040154"});
  EXPECT_EQ(DialogCalls(log), Texts{"CoInitialize"});
  ExpectComUninitializedAfterTheComponent(log);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(DialogLifecycle, InitializeFailingShowsItsBoxAndReleasesTheComponent) {
  struct Case {
    HRESULT hr;
    const char* box;
  };
  const Case cases[] = {
      {E_FAIL, "Client Initialization failed: 80004005"},
      {E_OUTOFMEMORY, "Client Initialization failed: 8007000e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    CallLog log;
    FakeDataClient fake(log);
    fake.hrInitialize = c.hr;
    DialogHarness h;
    FakeComponentRegistration reg(&fake);
    ComInitRecording com(log);
    CDumperDlg dlg;

    const INT_PTR result = h.Run(dlg, {});

    EXPECT_EQ(result, -1);
    EXPECT_FALSE(h.DialogWasShown());
    EXPECT_EQ(h.MessageBoxTexts(), Texts{c.box});
    EXPECT_EQ(DialogCalls(log),
              Concat({"CoInitialize", "CreateInstance", "Initialize"}, kTeardown));
    ExpectComUninitializedAfterTheComponent(log);
    EXPECT_EQ(log.Find("RemoveSink")->pSink, SinkOf(dlg));
    EXPECT_EQ(fake.RefCount(), 1);
  }
}

TEST(DialogLifecycle, OpensWithEveryControlInItsStartingState) {
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;
  char szCurrentDir[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, szCurrentDir);

  h.Run(dlg,
        {
            [&](DialogHarness& h) {
              struct Expected {
                int nId;
                const char* text;
                bool bVisible;
              };
              const Expected controls[] = {
                  {IDC_METER_AREA, "", false},
                  {IDC_LOG, "", true},
                  {IDC_SERVER, "", true},
                  {IDC_AUTO_CONNECT, "Auto Connect", true},
                  {IDC_CONNECT, "Connect", true},
                  {IDC_DISCONNECT, "Disconnect", true},
                  {IDC_CONNECTED_TO, "", true},
                  {IDC_FORMAT_TEXT, "Text", true},
                  {IDC_FORMAT_BINARY, "Binary", true},
                  {IDC_SET_DIR, "Set", true},
                  {IDC_OUTPUT_DIR, szCurrentDir, true},
              };
              for (const Expected& e : controls) {
                SCOPED_TRACE(e.nId);
                ASSERT_NE(h.Item(e.nId), nullptr);
                EXPECT_EQ(h.Text(e.nId), e.text);
                EXPECT_EQ(IsWindowVisible(h.Item(e.nId)) != FALSE, e.bVisible);
              }
              EXPECT_EQ(SendMessageA(h.Item(IDC_FORMAT_TEXT), BM_GETCHECK, 0, 0), BST_CHECKED);
              EXPECT_EQ(SendMessageA(h.Item(IDC_FORMAT_BINARY), BM_GETCHECK, 0, 0), BST_UNCHECKED);
              EXPECT_EQ(SendMessageA(h.Item(IDC_AUTO_CONNECT), BM_GETCHECK, 0, 0), BST_UNCHECKED);
              EXPECT_EQ(SendMessageA(h.Item(IDC_SERVER), CB_GETCOUNT, 0, 0), 0);
              EXPECT_EQ(GetFocus(), h.Item(IDC_LOG));
              // Both icons are the application's.
              EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(h.Dialog(), WM_GETICON, ICON_BIG, 0)),
                        dlg.m_hIcon);
              EXPECT_EQ(
                  reinterpret_cast<HICON>(SendMessageA(h.Dialog(), WM_GETICON, ICON_SMALL, 0)),
                  dlg.m_hIcon);
              EXPECT_NE(dlg.m_hIcon, nullptr);
              // Dragging the minimised window shows the same icon.
              EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(h.Dialog(), WM_QUERYDRAGICON, 0, 0)),
                        dlg.m_hIcon);
              EXPECT_GT(dlg.m_nLabelHeight, 0);
              // Every control member is bound to its control.
              EXPECT_EQ(dlg.m_richLog.m_hWnd, h.Item(IDC_LOG));
              EXPECT_EQ(dlg.m_editOutputDir.m_hWnd, h.Item(IDC_OUTPUT_DIR));
              EXPECT_EQ(dlg.m_radioBinary.m_hWnd, h.Item(IDC_FORMAT_BINARY));
              // The template's position 0, 0 means centred on the screen.
              RECT rcWork, rcDlg;
              SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0);
              GetWindowRect(h.Dialog(), &rcDlg);
              EXPECT_NEAR(rcDlg.left - rcWork.left, rcWork.right - rcDlg.right, 1);
              EXPECT_NEAR(rcDlg.top - rcWork.top, rcWork.bottom - rcDlg.bottom, 1);
            },
            [](DialogHarness& h) { h.PostKey(VK_ESCAPE); },
        });
}

TEST(DialogLifecycle, EnterPressesConnectAndKeepsTheDialogOpen) {
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;
  bool bStillOpen = false;

  const INT_PTR result =
      h.Run(dlg, {
                     [&](DialogHarness& h) {
                       SetWindowTextA(h.Item(IDC_SERVER), "demo:7010");
                       log.Clear();
                       h.PostKey(VK_RETURN);
                     },
                     [&](DialogHarness& h) {
                       bStillOpen = IsWindowVisible(h.Dialog()) != FALSE;
                       EXPECT_EQ(h.LogText(), "Attempting connection to demo:7010...\r\n");
                       EXPECT_EQ(log.Texts(), (Texts{"IsDisconnected", "Connect(demo:7010)"}));
                     },
                     [](DialogHarness& h) { h.PostKey(VK_ESCAPE); },
                 });
  EXPECT_TRUE(bStillOpen);
  EXPECT_EQ(result, IDCANCEL);
}

// The component reports the servers it already knows from inside AddSink; the dialog registers
// last, with every control bound, so those reports reach the log and the server box.
TEST(DialogLifecycle, ServersReportedFromInsideAddSinkReachTheLogAndTheServerBox) {
  CallLog log;
  FakeDataClient fake(log);
  fake.knownServers = {"Lab Server", "Demo Server"};
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;
  h.Run(dlg, {
                 [&](DialogHarness& h) {
                   EXPECT_EQ(h.LogText(),
                             "Server added: Lab Server\r\nServer added: Demo Server\r\n");
                   HWND hServer = h.Item(IDC_SERVER);
                   EXPECT_EQ(SendMessageA(hServer, CB_GETCOUNT, 0, 0), 2);
                   for (const char* name : {"Lab Server", "Demo Server"}) {
                     EXPECT_NE(SendMessageA(hServer, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                            reinterpret_cast<LPARAM>(name)),
                               CB_ERR)
                         << name;
                   }
                 },
                 [](DialogHarness& h) { h.PostKey(VK_ESCAPE); },
             });
}
