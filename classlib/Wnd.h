// Wnd.h: windows and the message map.
//
//   CSize, CPoint, CRect  SIZE, POINT and RECT with constructors and a few measures
//   CCmdTarget            the base of everything that has a message map (windows, the application)
//   CWnd                  a window: its handle, the previous window procedure, and its messages
//   message map macros    DECLARE_MESSAGE_MAP, BEGIN_MESSAGE_MAP ... END_MESSAGE_MAP, ON_WM_*,
//                         ON_BN_CLICKED, ON_COMMAND, ON_MESSAGE
//
// A message map is a table, one line per message, read from the most derived class to its bases;
// the first matching line handles the message. Each line holds a small function that unpacks
// WPARAM and LPARAM and calls the handler, so a handler with the wrong signature does not
// compile. Handlers are named as members of the class, without '&':
//
//   BEGIN_MESSAGE_MAP(CMyDlg, CDialog)
//     ON_WM_PAINT()
//     ON_BN_CLICKED(IDC_GO, OnGoButton)
//   END_MESSAGE_MAP()
//
// A message that no line handles goes to the window's previous procedure (Default). No exception
// leaves a window procedure: one that a handler throws is reported with OutputDebugString and the
// message counts as handled with the result 0.
//
// Temporary objects: FromHandle and the functions that return CWnd* or CDC* for a handle the
// class layer does not hold (GetDlgItem of an unbound control, GetDC) return an object owned by
// the class layer. It stays valid until the class layer's modal loop next runs out of messages
// (AfxFreeTemporaries), so keep it no longer than the handler that got it.
#pragma once

#include <windows.h>

#include "classlib/String.h"

#define afx_msg

class CDC;

class CSize : public SIZE {
 public:
  CSize() : SIZE{0, 0} {}
  CSize(int x, int y) : SIZE{x, y} {}
  CSize(SIZE s) : SIZE(s) {}
};

class CPoint : public POINT {
 public:
  CPoint() : POINT{0, 0} {}
  CPoint(int x0, int y0) : POINT{x0, y0} {}
  CPoint(POINT p) : POINT(p) {}
};

class CRect : public RECT {
 public:
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT& r) : RECT(r) {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
};

class CCmdTarget;

// One line of a message map.
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // the window message; WM_COMMAND for command lines; 0 ends the table
  UINT nCode;     // for WM_COMMAND: the notification code, or AFX_CN_COMMAND
  UINT nID;       // for WM_COMMAND: the control or command id
  LRESULT (*pfnCall)(CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// ON_COMMAND matches a menu item or button (code 0) and an accelerator (code 1).
constexpr UINT AFX_CN_COMMAND = 0xFFFFFFFFu;

class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  // Runs the first WM_COMMAND line of the map chain that matches the id and the code; TRUE when
  // one did.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam);

  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 protected:
  // The first line of the map chain for a message other than WM_COMMAND, or null.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT nMessage) const;
};

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;

  HWND m_hWnd = nullptr;

  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }

  // The object bound to the window (a subclassed window), else a temporary one; null for null.
  static CWnd* FromHandle(HWND hWnd);
  // The object bound to the window, or null.
  static CWnd* FromHandlePermanent(HWND hWnd);

  // Binds the object to an existing window: its messages come through this object's message map
  // from now on, and the window's own procedure becomes Default. FALSE when the object is bound
  // already or the handle is null.
  BOOL SubclassWindow(HWND hWnd);
  // Gives the window its previous procedure back and returns its handle.
  HWND UnsubclassWindow();
  // Holds a handle without taking its messages (no subclassing); Detach gives it back.
  BOOL Attach(HWND hWnd);
  HWND Detach();

  BOOL DestroyWindow();

  // Window text: WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH.
  void SetWindowText(LPCSTR lpszString);
  int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const;
  void GetWindowText(CString& rString) const;
  int GetWindowTextLength() const;

  // The child with the id: bound object or temporary, null when there is none (GetDlgItem).
  CWnd* GetDlgItem(int nID) const;
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_EXSTYLE)); }
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  static CWnd* GetFocus() { return FromHandle(::GetFocus()); }

  // Repainting: InvalidateRect with the whole client area (Invalidate) or a rectangle.
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
  void InvalidateRect(const RECT* lpRect, BOOL bErase = TRUE) {
    ::InvalidateRect(m_hWnd, lpRect, bErase);
  }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  // RedrawWindow: the flags say what is invalidated (RDW_FRAME: the non-client area too).
  BOOL RedrawWindow(const RECT* lpRectUpdate, HRGN hrgnUpdate, UINT flags) {
    return ::RedrawWindow(m_hWnd, lpRectUpdate, hrgnUpdate, flags);
  }
  // WM_SETREDRAW.
  void SetRedraw(BOOL bRedraw = TRUE) { ::SendMessageA(m_hWnd, WM_SETREDRAW, bRedraw, 0); }

  void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
  void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
  void ScreenToClient(LPPOINT lpPoint) const { ::ScreenToClient(m_hWnd, lpPoint); }
  // Both corners of the rectangle.
  void ScreenToClient(LPRECT lpRect) const;
  void ClientToScreen(LPPOINT lpPoint) const { ::ClientToScreen(m_hWnd, lpPoint); }
  void ClientToScreen(LPRECT lpRect) const;
  BOOL MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
    return ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
  }
  // Centres the window on its owner, or on the work area when it has none.
  void CenterWindow();

  // The window's device context as a temporary CDC (GetDC), null when none is given; hand it back
  // with ReleaseDC.
  CDC* GetDC();
  int ReleaseDC(CDC* pDC);

  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
  }
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
  }

  // WM_SETICON: bBigIcon TRUE for ICON_BIG, FALSE for ICON_SMALL; returns the previous icon.
  HICON SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
  }
  HICON GetIcon(BOOL bBigIcon) const {
    return reinterpret_cast<HICON>(SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
  }

  int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK) {
    return ::MessageBoxA(m_hWnd, lpszText, lpszCaption, nType);
  }

  // The message being handled, passed on to the window's previous procedure.
  LRESULT Default();

  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

 protected:
  // Default handlers of the ON_WM_* lines: each passes the message on (Default).
  afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct);
  afx_msg void OnDestroy();
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnClose();

  // Dispatch: the message map, then DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The previous window procedure (DefWindowProc when there is none).
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // WM_COMMAND: the command map; TRUE when a line handled it.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // Called after WM_NCDESTROY, when the window is gone and the object unbound.
  virtual void PostNcDestroy() {}

  // Binds this object to a window that is being created on this thread: the next window that
  // the thread creates gets this object before its first message (WM_NCCREATE).
  void HookWindowCreate();
  static void UnhookWindowCreate();

 private:
  static LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK CbtHook(int nCode, WPARAM wParam, LPARAM lParam);
  void BindHandle(HWND hWnd);
  void UnbindHandle();
  // WindowProc with the message remembered for Default; catches what a handler throws.
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  WNDPROC m_pfnSuper = nullptr;  // the window's procedure before we subclassed it
  MSG m_current = {};            // the message being handled, for Default
  bool m_bDestroySeen = false;   // WM_DESTROY has come since the window was bound
};

// Frees the temporary objects of this thread (see the top of this file).
void AfxFreeTemporaries();

// ---- message map macros ----

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    typedef theClass ThisClass;                                                     \
    typedef baseClass TheBaseClass;                                                 \
    static_assert(sizeof(ThisClass) > 0, "a complete class");                       \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                       \
  { 0, 0, 0, nullptr }                                                                          \
  }                                                                                             \
  ;                                                                                             \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                           \
  }

#define AFX_MSG_CALL(body)                                           \
  [](CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam) -> LRESULT { \
    ThisClass* pThis = static_cast<ThisClass*>(pTarget);             \
    (void)pThis;                                                     \
    (void)wParam;                                                    \
    (void)lParam;                                                    \
    body                                                             \
  }

#define ON_WM_CREATE()                                                                       \
  {                                                                                          \
    WM_CREATE, 0, 0,                                                                         \
        AFX_MSG_CALL(return static_cast<LRESULT>(                                            \
                                pThis->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lParam)));) \
  }                                                                                          \
  ,
#define ON_WM_DESTROY()                                             \
  { WM_DESTROY, 0, 0, AFX_MSG_CALL(pThis->OnDestroy(); return 0;) } \
  ,
#define ON_WM_PAINT()                                           \
  { WM_PAINT, 0, 0, AFX_MSG_CALL(pThis->OnPaint(); return 0;) } \
  ,
#define ON_WM_CLOSE()                                           \
  { WM_CLOSE, 0, 0, AFX_MSG_CALL(pThis->OnClose(); return 0;) } \
  ,
#define ON_WM_TIMER()                                                                        \
  { WM_TIMER, 0, 0, AFX_MSG_CALL(pThis->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;) } \
  ,
#define ON_WM_SYSCOMMAND()                                                              \
  {                                                                                     \
    WM_SYSCOMMAND, 0, 0,                                                                \
        AFX_MSG_CALL(pThis->OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;) \
  }                                                                                     \
  ,
#define ON_WM_QUERYDRAGICON()                                                     \
  {                                                                               \
    WM_QUERYDRAGICON, 0, 0,                                                       \
        AFX_MSG_CALL(return reinterpret_cast<LRESULT>(pThis->OnQueryDragIcon());) \
  }                                                                               \
  ,
// A handler of the form LRESULT OnX(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn)                                                         \
  { static_cast<UINT>(message), 0, 0, AFX_MSG_CALL(return pThis->memberFxn(wParam, lParam);) } \
  ,
// WM_COMMAND with the notification code BN_CLICKED from the control id.
#define ON_BN_CLICKED(id, memberFxn)                                                             \
  { WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), AFX_MSG_CALL(pThis->memberFxn(); return 0;) } \
  ,
// WM_COMMAND with the command id from a menu, a button or an accelerator.
#define ON_COMMAND(id, memberFxn)                                                                  \
  {                                                                                                \
    WM_COMMAND, AFX_CN_COMMAND, static_cast<UINT>(id), AFX_MSG_CALL(pThis->memberFxn(); return 0;) \
  }                                                                                                \
  ,
