#include "classlib/Gdi.h"

#include <cstring>

#include "classlib/Temporaries.h"

namespace {

void AttachTemporaryDC(CDC& dc, HDC h) { dc.Attach(h); }
void DetachTemporaryDC(CDC& dc) { dc.Detach(); }
void AttachTemporaryFont(CFont& font, HFONT h) { font.Attach(h); }
void DetachTemporaryFont(CFont& font) { font.Detach(); }

thread_local TemporaryMap<CDC, HDC, AttachTemporaryDC, DetachTemporaryDC> t_dcs;
thread_local TemporaryMap<CFont, HFONT, AttachTemporaryFont, DetachTemporaryFont> t_fonts;

}  // namespace

void FreeTemporaryDCs() { t_dcs.Clear(); }
void FreeTemporaryGdiObjects() { t_fonts.Clear(); }

// ---- CGdiObject, CFont ----

BOOL CGdiObject::Attach(HGDIOBJ hObject) {
  if (m_hObject || !hObject) return FALSE;
  m_hObject = hObject;
  return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ hObject = m_hObject;
  m_hObject = nullptr;
  return hObject;
}

BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  return ::DeleteObject(Detach());
}

CFont* CFont::FromHandle(HFONT hFont) { return hFont ? t_fonts.Get(hFont) : nullptr; }

BOOL CFont::CreateFontIndirect(const LOGFONTA* lpLogFont) {
  return Attach(::CreateFontIndirectA(lpLogFont));
}

BOOL CFont::CreatePointFont(int nPointSize, LPCSTR lpszFaceName, CDC* pDC) {
  HDC hDC = pDC ? pDC->m_hDC : ::GetDC(nullptr);
  // Tenths of a point to pixels, rounded to the nearest (MulDiv): 8 points at 96 dpi are 10.67
  // pixels, so 11, not 10.
  const int nPixels = ::MulDiv(nPointSize, ::GetDeviceCaps(hDC, LOGPIXELSY), 720);
  if (!pDC) ::ReleaseDC(nullptr, hDC);

  LOGFONTA lf = {};
  lf.lfHeight = -nPixels;  // negative: the character height, without internal leading
  lf.lfCharSet = DEFAULT_CHARSET;
  if (lpszFaceName) ::lstrcpynA(lf.lfFaceName, lpszFaceName, LF_FACESIZE);
  return CreateFontIndirect(&lf);
}

// ---- CDC ----

CDC* CDC::FromHandle(HDC hDC) { return hDC ? t_dcs.Get(hDC) : nullptr; }

BOOL CDC::Attach(HDC hDC) {
  if (m_hDC || !hDC) return FALSE;
  m_hDC = hDC;
  return TRUE;
}

HDC CDC::Detach() {
  HDC hDC = m_hDC;
  m_hDC = nullptr;
  return hDC;
}

CFont* CDC::SelectObject(CFont* pFont) {
  if (!pFont) return nullptr;
  return CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, pFont->m_hObject)));
}

CSize CDC::GetTextExtent(LPCSTR lpszString, int nCount) const {
  SIZE size = {0, 0};
  ::GetTextExtentPoint32A(m_hDC, lpszString, nCount, &size);
  return CSize(size);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF clr) {
  const RECT rc = {x, y, x + cx, y + cy};
  FillSolidRect(&rc, clr);
}

void CDC::FillSolidRect(const RECT* lpRect, COLORREF clr) {
  ::SetBkColor(m_hDC, clr);
  ::ExtTextOutA(m_hDC, 0, 0, ETO_OPAQUE, lpRect, nullptr, 0, nullptr);
}

void CDC::Draw3dRect(int x, int y, int cx, int cy, COLORREF clrTopLeft, COLORREF clrBottomRight) {
  FillSolidRect(x, y, cx - 1, 1, clrTopLeft);           // top, short of the top-right corner
  FillSolidRect(x, y, 1, cy - 1, clrTopLeft);           // left, short of the bottom-left corner
  FillSolidRect(x + cx - 1, y, 1, cy, clrBottomRight);  // right
  FillSolidRect(x, y + cy - 1, cx, 1, clrBottomRight);  // bottom
}

void CDC::Draw3dRect(const RECT* lpRect, COLORREF clrTopLeft, COLORREF clrBottomRight) {
  Draw3dRect(lpRect->left, lpRect->top, lpRect->right - lpRect->left, lpRect->bottom - lpRect->top,
             clrTopLeft, clrBottomRight);
}

// ---- CPaintDC, CClientDC, CWindowDC ----

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) { Attach(::BeginPaint(m_hWnd, &m_ps)); }

CPaintDC::~CPaintDC() {
  ::EndPaint(m_hWnd, &m_ps);
  Detach();
}

CClientDC::CClientDC(CWnd* pWnd) : m_hWnd(pWnd ? pWnd->m_hWnd : nullptr) {
  Attach(::GetDC(m_hWnd));
}

CClientDC::~CClientDC() {
  if (m_hDC) ::ReleaseDC(m_hWnd, Detach());
}

CWindowDC::CWindowDC(CWnd* pWnd) : m_hWnd(pWnd ? pWnd->m_hWnd : nullptr) {
  Attach(::GetWindowDC(m_hWnd));
}

CWindowDC::~CWindowDC() {
  if (m_hDC) ::ReleaseDC(m_hWnd, Detach());
}
