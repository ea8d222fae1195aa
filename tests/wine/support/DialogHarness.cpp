#include "tests/wine/support/DialogHarness.h"

#include <gtest/gtest.h>

#include "res/resource.h"

namespace {

// The application object of the test programs: CDumperDlg loads its icon through it.
CWinApp g_testApp(nullptr);

DialogHarness* g_pRunning = nullptr;
constexpr UINT kTickMs = 5;
// MessageBox's text is a static control with this id.
constexpr int kMessageBoxTextId = 0xFFFF;

std::string WindowText(HWND hWnd) {
  const LRESULT nLength = SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0);
  std::string text(static_cast<size_t>(nLength > 0 ? nLength : 0), '\0');
  const LRESULT nCopied =
      SendMessageA(hWnd, WM_GETTEXT, text.size() + 1, reinterpret_cast<LPARAM>(&text[0]));
  text.resize(static_cast<size_t>(nCopied > 0 ? nCopied : 0));
  return text;
}

LPARAM KeyLParam(UINT vk, bool bUp, bool bAlt) {
  const UINT nScan = MapVirtualKeyA(vk, MAPVK_VK_TO_VSC);
  LPARAM l = 1 | (static_cast<LPARAM>(nScan) << 16);
  if (bAlt) l |= 1 << 29;
  if (bUp) l |= (1u << 30) | (1u << 31);
  return l;
}

// The visible message boxes of the thread, other than the dialog under test.
struct BoxSearch {
  HWND hDialog;
  std::vector<HWND> boxes;
};

BOOL CALLBACK CollectMessageBox(HWND hWnd, LPARAM lParam) {
  BoxSearch* pSearch = reinterpret_cast<BoxSearch*>(lParam);
  char szClass[16] = "";
  GetClassNameA(hWnd, szClass, sizeof szClass);
  if (hWnd != pSearch->hDialog && lstrcmpA(szClass, "#32770") == 0 && IsWindowVisible(hWnd) &&
      GetDlgItem(hWnd, kMessageBoxTextId)) {
    pSearch->boxes.push_back(hWnd);
  }
  return TRUE;
}

}  // namespace

DialogHarness::DialogHarness() {
  CoInitialize(nullptr);
  AfxInitRichEdit();
}

DialogHarness::~DialogHarness() { CoUninitialize(); }

INT_PTR DialogHarness::Run(CDialog& dlg, std::vector<Step> steps, DWORD timeoutMs) {
  m_pDlg = &dlg;
  m_steps = std::move(steps);
  m_nNext = 0;
  m_bShown = false;
  m_bTimedOut = false;
  m_dwStart = GetTickCount();
  m_dwTimeout = timeoutMs;
  m_boxTexts.clear();

  g_pRunning = this;
  const UINT_PTR nTimer = SetTimer(nullptr, 0, kTickMs, &DialogHarness::OnTick);
  const INT_PTR nResult = dlg.DoModal();
  KillTimer(nullptr, nTimer);
  g_pRunning = nullptr;

  if (m_bTimedOut) ADD_FAILURE() << "the dialog was still open after " << timeoutMs << " ms";
  if (m_nNext < m_steps.size()) {
    ADD_FAILURE() << "the dialog ended after " << m_nNext << " of " << m_steps.size() << " steps";
  }
  m_pDlg = nullptr;
  return nResult;
}

void CALLBACK DialogHarness::OnTick(HWND, UINT, UINT_PTR, DWORD) {
  if (g_pRunning) g_pRunning->Tick();
}

void DialogHarness::Tick() {
  if (m_bInStep) return;  // a step that pumps messages
  CloseMessageBoxes();
  HWND hDlg = m_pDlg->m_hWnd;
  if (GetTickCount() - m_dwStart > m_dwTimeout) {
    if (hDlg && !m_bTimedOut) {
      m_bTimedOut = true;
      m_pDlg->EndDialog(IDABORT);
    }
    return;
  }
  if (!hDlg || !IsWindowVisible(hDlg)) return;
  m_bShown = true;
  if (m_nNext >= m_steps.size()) return;
  m_bInStep = true;
  const size_t nStep = m_nNext++;
  m_steps[nStep](*this);
  m_bInStep = false;
}

void DialogHarness::CloseMessageBoxes() {
  BoxSearch search{Dialog(), {}};
  EnumThreadWindows(GetCurrentThreadId(), &CollectMessageBox, reinterpret_cast<LPARAM>(&search));
  const std::vector<HWND>& found = search.boxes;
  for (HWND hBox : found) {
    m_boxTexts.push_back(WindowText(GetDlgItem(hBox, kMessageBoxTextId)));
    PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ShowWindow(hBox, SW_HIDE);  // not found again before it has closed
  }
}

HWND DialogHarness::Dialog() const { return m_pDlg ? m_pDlg->m_hWnd : nullptr; }

HWND DialogHarness::Item(int nId) const { return GetDlgItem(Dialog(), nId); }

std::string DialogHarness::Text(int nId) const { return WindowText(Item(nId)); }

std::string DialogHarness::LogText() const { return Text(IDC_LOG); }

void DialogHarness::Click(int nId) const { SendMessageA(Item(nId), BM_CLICK, 0, 0); }

void DialogHarness::PostKey(UINT vk) const {
  HWND hFocus = GetFocus();
  PostMessageA(hFocus, WM_KEYDOWN, vk, KeyLParam(vk, false, false));
  PostMessageA(hFocus, WM_KEYUP, vk, KeyLParam(vk, true, false));
}

void DialogHarness::PostAltKey(UINT vk) const {
  HWND hFocus = GetFocus();
  PostMessageA(hFocus, WM_SYSKEYDOWN, vk, KeyLParam(vk, false, true));
  PostMessageA(hFocus, WM_SYSKEYUP, vk, KeyLParam(vk, true, true));
}

void DialogHarness::Pump() const {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (!Dialog() || !IsDialogMessageA(Dialog(), &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void DialogHarness::SelectLogText(long nStart, long nEnd) const {
  CHARRANGE cr = {nStart, nEnd};
  SendMessageA(Item(IDC_LOG), EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&cr));
}

bool DialogHarness::IsLastLogLineVisible() const {
  HWND hLog = Item(IDC_LOG);
  const std::string text = WindowText(hLog);
  size_t nEnd = text.size();
  while (nEnd > 0 && (text[nEnd - 1] == '\r' || text[nEnd - 1] == '\n')) --nEnd;
  if (nEnd == 0) return true;
  const size_t nLastChar = nEnd - 1;
  POINTL pt = {0, 0};
  SendMessageA(hLog, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&pt), static_cast<LPARAM>(nLastChar));
  RECT rc;
  SendMessageA(hLog, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rc));
  return pt.y >= rc.top && pt.y < rc.bottom;
}
