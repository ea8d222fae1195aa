// WindowPixels.cpp: a copy of a device context's pixels through a DIB section.
#include "tests/wine/support/WindowPixels.h"

std::vector<DWORD> CapturePixels(HWND hWnd, const RECT& rc) {
  std::vector<DWORD> pixels;
  const int nWidth = rc.right - rc.left;
  const int nHeight = rc.bottom - rc.top;
  if (nWidth <= 0 || nHeight <= 0) return pixels;
  BITMAPINFO bmi = {};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = nWidth;
  bmi.bmiHeader.biHeight = -nHeight;  // top-down
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  HDC hSourceDC = GetDC(hWnd);
  HDC hMemDC = CreateCompatibleDC(hSourceDC);
  void* pBits = nullptr;
  HBITMAP hBitmap = CreateDIBSection(hMemDC, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
  HGDIOBJ hOld = SelectObject(hMemDC, hBitmap);
  BitBlt(hMemDC, 0, 0, nWidth, nHeight, hSourceDC, rc.left, rc.top, SRCCOPY);
  GdiFlush();
  const DWORD* pPixels = static_cast<const DWORD*>(pBits);
  pixels.assign(pPixels, pPixels + static_cast<size_t>(nWidth) * nHeight);
  SelectObject(hMemDC, hOld);
  DeleteObject(hBitmap);
  DeleteDC(hMemDC);
  ReleaseDC(hWnd, hSourceDC);
  return pixels;
}
