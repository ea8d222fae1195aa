// The output settings under Wine: the folder browser behind Set, driven from a timer while its
// own message loop runs, and the Text and Binary radio buttons.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wine/handlers/HandlerFixture.h"

namespace {

// What the driver does with the browser once it shows.
struct BrowserScript {
  enum Action { kCancel, kPickPath, kPickItem } action = kCancel;
  std::string path;             // kPickPath
  LPITEMIDLIST pidl = nullptr;  // kPickItem
  HWND hDialog = nullptr;       // the dumper's dialog, not the browser
  bool bDone = false;
  std::string title;  // the texts of the browser's static controls, joined
  DWORD dwStart = 0;
};

BrowserScript g_script;

BOOL CALLBACK FindBrowser(HWND hWnd, LPARAM lParam) {
  char szClass[16] = "";
  GetClassNameA(hWnd, szClass, sizeof szClass);
  if (hWnd != g_script.hDialog && lstrcmpA(szClass, "#32770") == 0 && IsWindowVisible(hWnd)) {
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK CollectStaticText(HWND hWnd, LPARAM) {
  char szClass[16] = "", szText[256] = "";
  GetClassNameA(hWnd, szClass, sizeof szClass);
  if (lstrcmpiA(szClass, "Static") == 0 && GetWindowTextA(hWnd, szText, sizeof szText) > 0) {
    g_script.title += std::string(szText) + "|";
  }
  return TRUE;
}

void CALLBACK DriveBrowser(HWND, UINT, UINT_PTR nTimer, DWORD) {
  if (g_script.bDone) return;
  if (GetTickCount() - g_script.dwStart > 10000) {
    KillTimer(nullptr, nTimer);
    g_script.bDone = true;
    ADD_FAILURE() << "the folder browser did not show";
    return;
  }
  HWND hBrowser = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindBrowser, reinterpret_cast<LPARAM>(&hBrowser));
  if (!hBrowser) return;
  g_script.bDone = true;
  KillTimer(nullptr, nTimer);
  EnumChildWindows(hBrowser, CollectStaticText, 0);
  if (g_script.action == BrowserScript::kPickPath) {
    SendMessageA(hBrowser, BFFM_SETSELECTIONA, TRUE,
                 reinterpret_cast<LPARAM>(g_script.path.c_str()));
  } else if (g_script.action == BrowserScript::kPickItem) {
    SendMessageA(hBrowser, BFFM_SETSELECTIONA, FALSE, reinterpret_cast<LPARAM>(g_script.pidl));
  }
  const WPARAM nButton = g_script.action == BrowserScript::kCancel ? IDCANCEL : IDOK;
  PostMessageA(hBrowser, WM_COMMAND, MAKEWPARAM(nButton, BN_CLICKED), 0);
}

// Clicks Set with the browser driven by the script; returns once the browser has closed.
void ClickSetWithBrowser(DialogHarness& h, BrowserScript script) {
  g_script = std::move(script);
  g_script.hDialog = h.Dialog();
  g_script.dwStart = GetTickCount();
  SetTimer(nullptr, 0, 50, DriveBrowser);
  h.Click(IDC_SET_DIR);
  EXPECT_TRUE(g_script.bDone);
  EXPECT_NE(g_script.title.find("Pick a Directory|"), std::string::npos) << g_script.title;
}

}  // namespace

// Wine's browser finds a folder under the drive's root, not one under the hidden temp folder.
struct PickableDir {
  std::string path = "C:\\dump_pick_" + std::to_string(GetCurrentProcessId());
  PickableDir() { CreateDirectoryA(path.c_str(), nullptr); }
  ~PickableDir() {
    DeleteFileA((path + "\\,3-EEG-1.0-.txt").c_str());
    RemoveDirectoryA(path.c_str());
  }
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "\\" + name; }
};

TEST(SetButton, CancelKeepsTheTextAndAPickedFolderReplacesIt) {
  PickableDir dir;
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir("typed by hand");
    ClickSetWithBrowser(h, BrowserScript());
    EXPECT_EQ(h.Text(IDC_OUTPUT_DIR), "typed by hand");

    BrowserScript pick;
    pick.action = BrowserScript::kPickPath;
    pick.path = dir.Path();
    ClickSetWithBrowser(h, pick);
    EXPECT_EQ(h.Text(IDC_OUTPUT_DIR), dir.Path());
    // Only the box changes; the next open reads it.
    EXPECT_EQ(h.LogText(), "");
    f.Sink()->OnChannelAdded(1, 3, "EEG", 1.0);
    EXPECT_EQ(LastLogLine(h), "Opened file: " + dir.File(",3-EEG-1.0-.txt"));
  }});
}

// The root of a drive already ends in a backslash, and the open adds no second one.
TEST(SetButton, PickingADriveRootGivesPathsWithOneBackslash) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    BrowserScript pick;
    pick.action = BrowserScript::kPickPath;
    pick.path = "C:\\";
    ClickSetWithBrowser(h, pick);
    EXPECT_EQ(h.Text(IDC_OUTPUT_DIR), "C:\\");
    f.Sink()->OnChannelAdded(1, 3, "Root", 1.0);
    EXPECT_EQ(LastLogLine(h), "Opened file: C:\\,3-Root-1.0-.txt");
  }});
  f.DestroyDialog();
  DeleteFileA("C:\\,3-Root-1.0-.txt");
}

TEST(SetButton, AnItemWithoutAFileSystemPathKeepsTheText) {
  LPITEMIDLIST pidlDrives = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &pidlDrives), S_OK);
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir("C:\\kept");
    BrowserScript pick;
    pick.action = BrowserScript::kPickItem;
    pick.pidl = pidlDrives;
    ClickSetWithBrowser(h, pick);
    EXPECT_EQ(h.Text(IDC_OUTPUT_DIR), "C:\\kept");
  }});
  CoTaskMemFree(pidlDrives);
}

TEST(FormatButtons, StartAtTextAndSetTheFormOfTheNextBlock) {
  struct Case {
    const char* what;
    std::vector<int> clicks;
    bool bBinary;
  };
  const Case cases[] = {
      {"no click", {}, false},
      {"Binary", {IDC_FORMAT_BINARY}, true},
      {"Binary twice", {IDC_FORMAT_BINARY, IDC_FORMAT_BINARY}, true},
      {"Binary, then Text", {IDC_FORMAT_BINARY, IDC_FORMAT_TEXT}, false},
      {"Text while it is checked", {IDC_FORMAT_TEXT}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 1, "A", 1.0);
      for (int nId : c.clicks) h.Click(nId);
      f.Data(1, {0.5});
      EXPECT_EQ(SendMessageA(h.Item(IDC_FORMAT_BINARY), BM_GETCHECK, 0, 0),
                c.bBinary ? BST_CHECKED : BST_UNCHECKED);
      EXPECT_EQ(SendMessageA(h.Item(IDC_FORMAT_TEXT), BM_GETCHECK, 0, 0),
                c.bBinary ? BST_UNCHECKED : BST_CHECKED);
    }});
    f.DestroyDialog();
    EXPECT_EQ(ReadWholeFile(dir.File(",1-A-1.0-.txt")),
              c.bBinary ? RawBytes({0.5}) : std::string("5.000000e-01\r\n"));
  }
}
