// Meters.cpp: the level meters: LayoutMeters, DrawMeters, and their refresh (OnTimer, OnPaint).
#include "dialog/DumperDlg.h"

void CDumperDlg::LayoutMeters() { InvalidateRect(nullptr, TRUE); }

BOOL CDumperDlg::DrawMeters(CDC* pDC) {
  if (!pDC) return FALSE;
  m_bMetersDirty = FALSE;
  return TRUE;
}

void CDumperDlg::OnTimer(UINT_PTR) {
  if (!m_bMetersDirty) return;
  CDC* pDC = GetDC();
  if (!pDC) return;
  DrawMeters(pDC);
  ReleaseDC(pDC);
}

void CDumperDlg::OnPaint() {
  CPaintDC dc(this);
  DrawMeters(&dc);
}
