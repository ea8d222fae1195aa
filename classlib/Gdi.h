// Gdi.h: drawing.
//
//   CGdiObject  a GDI object handle; the owned kinds delete it in their destructor
//   CFont       an owned font; CreatePointFont makes one from tenths of a point
//   CDC         a device context handle, borrowed: the CDC never releases or deletes it
//   CPaintDC    BeginPaint in the constructor, EndPaint in the destructor
//   CClientDC   GetDC / ReleaseDC of a window's client area
//   CWindowDC   GetWindowDC / ReleaseDC of a whole window
//
// CDC::FromHandle and CDC::SelectObject return temporary objects for handles that nobody holds
// (see Wnd.h): the font that SelectObject returns is the one it replaced, to be selected back.
#pragma once

#include <windows.h>

#include "classlib/Wnd.h"

class CGdiObject {
 public:
  CGdiObject() = default;
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  virtual ~CGdiObject() { DeleteObject(); }

  HGDIOBJ m_hObject = nullptr;

  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  BOOL Attach(HGDIOBJ hObject);
  HGDIOBJ Detach();
  // Deletes the object (DeleteObject) and forgets the handle; FALSE when there is none.
  BOOL DeleteObject();
};

class CFont : public CGdiObject {
 public:
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }
  static CFont* FromHandle(HFONT hFont);

  BOOL CreateFontIndirect(const LOGFONTA* lpLogFont);
  // nPointSize in tenths of a point, converted to pixels at the vertical resolution of pDC, or
  // of the screen when pDC is null (pixels = tenths x LOGPIXELSY / 720, truncated). The font has
  // DEFAULT_CHARSET and the default weight.
  BOOL CreatePointFont(int nPointSize, LPCSTR lpszFaceName, CDC* pDC = nullptr);
};

class CDC {
 public:
  CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  virtual ~CDC() = default;

  HDC m_hDC = nullptr;

  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  // A temporary CDC for the handle; null for null.
  static CDC* FromHandle(HDC hDC);
  BOOL Attach(HDC hDC);
  HDC Detach();

  // Selects the font and returns the font it replaced (a temporary), null on failure.
  CFont* SelectObject(CFont* pFont);
  HGDIOBJ SelectObject(HGDIOBJ hObject) { return ::SelectObject(m_hDC, hObject); }

  // GetTextExtentPoint32 of the first nCount characters.
  CSize GetTextExtent(LPCSTR lpszString, int nCount) const;
  CSize GetTextExtent(const CString& str) const { return GetTextExtent(str, str.GetLength()); }

  // Fills with a solid colour through ExtTextOut(ETO_OPAQUE); leaves that colour as the DC's
  // background colour.
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF clr);
  void FillSolidRect(const RECT* lpRect, COLORREF clr);
  // A one-pixel frame: top and left edges in clrTopLeft, right and bottom in clrBottomRight.
  void Draw3dRect(int x, int y, int cx, int cy, COLORREF clrTopLeft, COLORREF clrBottomRight);
  void Draw3dRect(const RECT* lpRect, COLORREF clrTopLeft, COLORREF clrBottomRight);

  int DrawText(LPCSTR lpszString, int nCount, LPRECT lpRect, UINT nFormat) {
    return ::DrawTextA(m_hDC, lpszString, nCount, lpRect, nFormat);
  }
  int DrawText(const CString& str, LPRECT lpRect, UINT nFormat) {
    return DrawText(str, str.GetLength(), lpRect, nFormat);
  }
  BOOL TextOut(int x, int y, LPCSTR lpszString, int nCount) {
    return ::TextOutA(m_hDC, x, y, lpszString, nCount);
  }

  int SetBkMode(int nBkMode) { return ::SetBkMode(m_hDC, nBkMode); }
  COLORREF SetBkColor(COLORREF clr) { return ::SetBkColor(m_hDC, clr); }
  COLORREF SetTextColor(COLORREF clr) { return ::SetTextColor(m_hDC, clr); }
  BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
  int GetDeviceCaps(int nIndex) const { return ::GetDeviceCaps(m_hDC, nIndex); }
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC() override;

  PAINTSTRUCT m_ps = {};

 private:
  HWND m_hWnd;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* pWnd);
  ~CClientDC() override;

 private:
  HWND m_hWnd;
};

class CWindowDC : public CDC {
 public:
  explicit CWindowDC(CWnd* pWnd);
  ~CWindowDC() override;

 private:
  HWND m_hWnd;
};
