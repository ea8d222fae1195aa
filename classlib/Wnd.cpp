/*
 * Gives window messages to C++ objects. Binding an object puts AfxWndProc in place of the window's
 * procedure and records the pair in a per-thread map. A message then passes through AfxWndProc,
 * Dispatch and WindowProc to a message map line, or on to the previous procedure, until
 * WM_NCDESTROY ends the binding. Handles without a bound object get temporary wrappers from a
 * second per-thread map. Both maps and the creation hook are thread-local, so an object bound on
 * one thread is not found from another.
 */
#include "classlib/Wnd.h"

#include <exception>
#include <unordered_map>

#include "classlib/App.h"
#include "classlib/Gdi.h"
#include "classlib/Temporaries.h"

namespace {

// Attach, not SubclassWindow: m_pfnSuper stays null, so making or freeing a temporary leaves the
// window's procedure alone.
void AttachTemporaryWindow(CWnd& wnd, HWND h) { wnd.Attach(h); }
void DetachTemporaryWindow(CWnd& wnd) { wnd.Detach(); }

thread_local TemporaryMap<CWnd, HWND, AttachTemporaryWindow, DetachTemporaryWindow> t_windows;

// The bound windows of this thread and their objects. A window's messages all come on the thread
// that created it, which is where it is bound, so the map needs no lock. A window property would
// do the same, but under Wine reading one is a round trip to the window server on every message.
thread_local std::unordered_map<HWND, CWnd*> t_bound;

// The object that the next window created on this thread belongs to, and the hook that binds it.
thread_local CWnd* t_pWndInit = nullptr;
thread_local HHOOK t_hCbtHook = nullptr;

// An ON_COMMAND line takes codes 0 and 1; other lines need the exact code. A BN_CLICKED line (0)
// therefore ignores an accelerator (1), and EN_CHANGE (0x300) matches neither kind.
bool CommandCodeMatches(UINT nEntryCode, int nCode) {
  if (nEntryCode == AFX_CN_COMMAND) return nCode == 0 || nCode == 1;
  return nEntryCode == static_cast<UINT>(nCode);
}

}  // namespace

void FreeTemporaryWindows() { t_windows.Clear(); }

void AfxFreeTemporaries() {
  FreeTemporaryWindows();
  FreeTemporaryDCs();
  FreeTemporaryGdiObjects();
}

// ---- CCmdTarget ----

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam) {
  // GetMessageMap is virtual, so the walk starts at the most derived class and its line hides a
  // base class's line for the same command.
  for (const AFX_MSGMAP* pMap = GetMessageMap(); pMap;
       pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* p = pMap->lpEntries; p->nMessage != 0; ++p) {
      if (p->nMessage == WM_COMMAND && p->nID == nID && CommandCodeMatches(p->nCode, nCode)) {
        // The handler's result is dropped; TRUE says only that a line matched.
        p->pfnCall(this, wParam, lParam);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Message 0 can't be found, because 0 ends each table.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage) const {
  for (const AFX_MSGMAP* pMap = GetMessageMap(); pMap;
       pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* p = pMap->lpEntries; p->nMessage != 0; ++p) {
      if (p->nMessage == nMessage) return p;
    }
  }
  return nullptr;
}

// ---- CWnd: binding ----

CWnd::~CWnd() {
  // A window that outlives its object must not call into freed memory.
  if (m_pfnSuper) UnsubclassWindow();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  if (!hWnd) return nullptr;
  const auto found = t_bound.find(hWnd);
  return found != t_bound.end() ? found->second : nullptr;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
  if (!hWnd) return nullptr;
  // The bound object comes first, even if a temporary for the same handle was made before the
  // window was subclassed.
  if (CWnd* pWnd = FromHandlePermanent(hWnd)) return pWnd;
  return t_windows.Get(hWnd);
}

void CWnd::BindHandle(HWND hWnd) {
  m_hWnd = hWnd;
  m_bDestroySeen = false;
  // Entered before the procedure is swapped, since AfxWndProc finds its object through this map.
  t_bound[hWnd] = this;
  m_pfnSuper = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
}

void CWnd::UnbindHandle() {
  if (m_pfnSuper) {
    ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  }
  // m_hWnd is both the key here and the target of the restore above, so it is cleared last.
  t_bound.erase(m_hWnd);
  m_pfnSuper = nullptr;
  m_hWnd = nullptr;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
  // A second object on the same window would replace the first one's map entry and save AfxWndProc
  // itself as the previous procedure.
  if (m_hWnd || !hWnd || FromHandlePermanent(hWnd)) return FALSE;
  BindHandle(hWnd);
  return TRUE;
}

HWND CWnd::UnsubclassWindow() {
  HWND hWnd = m_hWnd;
  // An object that merely holds its handle through Attach keeps it here; Detach clears it in both
  // cases.
  if (m_pfnSuper) UnbindHandle();
  return hWnd;
}

BOOL CWnd::Attach(HWND hWnd) {
  if (m_hWnd || !hWnd) return FALSE;
  m_hWnd = hWnd;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND hWnd = m_hWnd;
  if (m_pfnSuper) UnbindHandle();
  m_hWnd = nullptr;
  return hWnd;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

void CWnd::HookWindowCreate() {
  t_pWndInit = this;
  // A hook that is still installed is reused; only the object it waits for changes.
  if (!t_hCbtHook) {
    t_hCbtHook = ::SetWindowsHookExA(WH_CBT, &CWnd::CbtHook, nullptr, ::GetCurrentThreadId());
  }
}

void CWnd::UnhookWindowCreate() {
  if (t_hCbtHook) ::UnhookWindowsHookEx(t_hCbtHook);
  t_hCbtHook = nullptr;
  t_pWndInit = nullptr;
}

LRESULT CALLBACK CWnd::CbtHook(int nCode, WPARAM wParam, LPARAM lParam) {
  // Copied because UnhookWindowCreate clears t_hCbtHook before CallNextHookEx needs it.
  HHOOK hHook = t_hCbtHook;
  if (nCode == HCBT_CREATEWND && t_pWndInit) {
    // The first window created after HookWindowCreate is the object's; later ones (its
    // controls, a message box from WM_CREATE) are not.
    CWnd* pWnd = t_pWndInit;
    UnhookWindowCreate();
    pWnd->BindHandle(reinterpret_cast<HWND>(wParam));
  }
  return ::CallNextHookEx(hHook, nCode, wParam, lParam);
}

// ---- CWnd: dispatch ----

LRESULT CALLBACK CWnd::AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* pWnd = FromHandlePermanent(hWnd);
  if (!pWnd) return ::DefWindowProcA(hWnd, message, wParam, lParam);

  if (message == WM_DESTROY) pWnd->m_bDestroySeen = true;
  if (message == WM_NCDESTROY && !pWnd->m_bDestroySeen) {
    // Wine destroys a window whose WM_CREATE answered -1 with WM_NCDESTROY alone; Windows sends
    // WM_DESTROY first, and OnDestroy is where the object lets go of what OnCreate took.
    pWnd->Dispatch(WM_DESTROY, 0, 0);
  }
  const LRESULT lResult = pWnd->Dispatch(message, wParam, lParam);

  if (message == WM_NCDESTROY) {
    // Unbinding waits until Dispatch is done, so handlers and the previous procedure still have
    // m_hWnd during WM_NCDESTROY. PostNcDestroy runs last, and pWnd is not touched after it.
    pWnd->UnbindHandle();
    if (CWinApp* pApp = AfxGetApp(); pApp && pApp->m_pMainWnd == pWnd) pApp->m_pMainWnd = nullptr;
    pWnd->PostNcDestroy();
  }
  return lResult;
}

LRESULT CWnd::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages nest: if OnTimer calls SetWindowText on its own window, WM_SETTEXT is dispatched
  // inside WM_TIMER. Restoring the outer message afterwards, even after an exception, lets a later
  // Default still pass on WM_TIMER.
  const MSG previous = m_current;
  m_current = MSG{m_hWnd, message, wParam, lParam, 0, {0, 0}};
  LRESULT lResult = 0;
  try {
    lResult = WindowProc(message, wParam, lParam);
  } catch (const std::exception& e) {
    ::OutputDebugStringA("classlib: exception in a message handler: ");
    ::OutputDebugStringA(e.what());
  } catch (...) {
    ::OutputDebugStringA("classlib: exception in a message handler");
  }
  m_current = previous;
  return lResult;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_COMMAND must not go through FindMessageEntry, which compares no ids and would return the
  // first command line in the chain.
  if (message == WM_COMMAND) {
    if (OnCommand(wParam, lParam)) return 0;
  } else if (const AFX_MSGMAP_ENTRY* pEntry = FindMessageEntry(message)) {
    return pEntry->pfnCall(this, wParam, lParam);
  }
  return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The saved value may be a handle rather than a plain function address, so it has to go through
  // CallWindowProc.
  if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  // For wParam 0x030003E9 the id is 1001 (0x3E9) and the code is 0x300.
  return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), wParam, lParam);
}

LRESULT CWnd::Default() {
  // Uses the message as it arrived; a handler that changes its own parameters does not affect what
  // is passed on.
  return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  // CWnd's table is empty, so its On... handlers run from the map only when a derived class lists
  // the matching line.
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
  return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

// The cast keeps a -1 from the previous procedure, which stops the window's creation.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnClose() { Default(); }

// ---- CWnd: text, children, geometry, DCs ----

void CWnd::SetWindowText(LPCSTR lpszString) {
  ::SendMessageA(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpszString));
}

int CWnd::GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const {
  return static_cast<int>(::SendMessageA(m_hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                         reinterpret_cast<LPARAM>(lpszStringBuf)));
}

void CWnd::GetWindowText(CString& rString) const {
  const int nLength = GetWindowTextLength();
  // WM_GETTEXT counts the NUL in its limit but not in its result. For "Hello" the length is 5, the
  // limit 6 and the result 5. The result sets the final length because WM_GETTEXTLENGTH may report
  // more than is copied.
  const int nCopied = GetWindowText(rString.GetBuffer(nLength), nLength + 1);
  rString.ReleaseBuffer(nCopied >= 0 ? nCopied : 0);
}

int CWnd::GetWindowTextLength() const {
  return static_cast<int>(::SendMessageA(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
}

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }

// Reads the RECT as two POINTs, left/top and right/bottom, relying on the order of its fields.
void CWnd::ScreenToClient(LPRECT lpRect) const {
  ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&lpRect->left));
  ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&lpRect->right));
}

void CWnd::ClientToScreen(LPRECT lpRect) const {
  ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&lpRect->left));
  ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&lpRect->right));
}

void CWnd::CenterWindow() {
  RECT rcArea;
  HWND hOwner = ::GetWindow(m_hWnd, GW_OWNER);
  if (hOwner) {
    ::GetWindowRect(hOwner, &rcArea);
  } else {
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcArea, 0);
  }
  RECT rc;
  ::GetWindowRect(m_hWnd, &rc);
  // With an area from 100 to 900 and a window 300 wide, x is 100 + (800 - 300) / 2 = 350. A window
  // 1000 wide gets 0, overhanging both sides equally.
  const int x = rcArea.left + ((rcArea.right - rcArea.left) - (rc.right - rc.left)) / 2;
  const int y = rcArea.top + ((rcArea.bottom - rcArea.top) - (rc.bottom - rc.top)) / 2;
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }

int CWnd::ReleaseDC(CDC* pDC) { return pDC ? ::ReleaseDC(m_hWnd, pDC->m_hDC) : 0; }
