// Meters.cpp: the level meters: LayoutMeters, DrawMeters, and their refresh (OnTimer, OnPaint,
// and the data path's draw when the tick is starved).
//
// The meters are painted straight onto the dialog's client area, inside the rectangle of the
// hidden placeholder IDC_METER_AREA. The arithmetic (columns, insets, level) is in
// dialog/logic/MeterGeometry; this file reads the window system and paints.
#include "dialog/DumperDlg.h"

#include "dialog/DumpFiles.h"
#include "dialog/logic/MeterGeometry.h"

namespace {

constexpr COLORREF kBarEmptyColor = RGB(0, 0, 0);
constexpr COLORREF kBarFilledColor = RGB(0, 0, 255);  // also the label text
constexpr UINT kLabelFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS;

dumper::Rect ToLogicRect(const RECT& rc) {
  return dumper::Rect{rc.left, rc.top, rc.right, rc.bottom};
}

RECT ToRECT(const dumper::Rect& rc) { return RECT{rc.left, rc.top, rc.right, rc.bottom}; }

// The bar: black from the top down to the level, blue from the level to the bottom. Together the
// two fills cover the bar once.
void DrawBar(CDC& dc, const RECT& rcBar, double dValue) {
  const int nLevel = dumper::MeterLevel(dValue, rcBar.top, rcBar.bottom);
  const int nWidth = rcBar.right - rcBar.left;
  dc.FillSolidRect(rcBar.left, rcBar.top, nWidth, nLevel - rcBar.top, kBarEmptyColor);
  dc.FillSolidRect(rcBar.left, nLevel, nWidth, rcBar.bottom - nLevel, kBarFilledColor);
}

// The raised frame and the name. The frame's colours are asked of the system on every draw, so a
// change of the system colours shows at the next draw.
void DrawLabel(CDC& dc, const RECT& rcLabel, const CString& strName) {
  dc.Draw3dRect(&rcLabel, ::GetSysColor(COLOR_BTNHIGHLIGHT), ::GetSysColor(COLOR_BTNSHADOW));
  RECT rcText = rcLabel;
  dc.DrawText(strName, &rcText, kLabelFormat);
}

}  // namespace

void CDumperDlg::LayoutMeters() {
  const int nMeters = static_cast<int>(m_channels.GetSize());
  if (nMeters > 0) {
    // The placeholder may have moved since the last layout: read it on every call.
    RECT rcPlaceholder;
    m_staticMeterArea.GetWindowRect(&rcPlaceholder);
    ScreenToClient(&rcPlaceholder);
    const dumper::Rect area = dumper::MeterAreaFromPlaceholder(ToLogicRect(rcPlaceholder));
    const std::vector<dumper::MeterRects> meters =
        dumper::LayoutMeterRects(area, m_nLabelHeight, nMeters);
    for (int i = 0; i < nMeters; ++i) {
      ChannelInfo* pChannel = m_channels[i];
      pChannel->rcBar = ToRECT(meters[static_cast<size_t>(i)].bar);
      pChannel->rcLabel = ToRECT(meters[static_cast<size_t>(i)].label);
    }
  }
  InvalidateRect(nullptr, TRUE);
}

BOOL CDumperDlg::DrawMeters(CDC* pDC) {
  if (!pDC) return FALSE;
  pDC->SetBkMode(TRANSPARENT);
  pDC->SetTextColor(kBarFilledColor);
  CFont* pOldFont = pDC->SelectObject(&m_fontLabel);

  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) {
    const ChannelInfo* pChannel = m_channels[i];
    // With many channels a column can be 4 pixels wide or less; the insets then leave the bar and
    // the label no width, or a negative one. Such a meter is not drawn at all: a fill or a frame
    // with a negative width would paint over the neighbouring meters and the gaps.
    if (dumper::IsMeterTooNarrow(ToLogicRect(pChannel->rcBar))) continue;
    DrawBar(*pDC, pChannel->rcBar, pChannel->dLatestValue);
    DrawLabel(*pDC, pChannel->rcLabel, pChannel->strName);
  }

  if (pOldFont) pDC->SelectObject(pOldFont);
  m_bMetersDirty = FALSE;
  return TRUE;
}

BOOL CDumperDlg::DrawMeterBars(CDC* pDC) {
  if (!pDC) return FALSE;
  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) {
    const ChannelInfo* pChannel = m_channels[i];
    if (dumper::IsMeterTooNarrow(ToLogicRect(pChannel->rcBar))) continue;
    DrawBar(*pDC, pChannel->rcBar, pChannel->dLatestValue);
  }
  m_bMetersDirty = FALSE;
  return TRUE;
}

void CDumperDlg::DrawMeterBarsIntoWindow() {
  // Straight into the window's device context: no invalidation, no erase. The two fills of each
  // bar cover it completely, so the bars need nothing under them; frames and names are as the
  // last WM_PAINT left them.
  HDC hDC = ::GetDC(m_hWnd);
  if (!hDC) return;  // the flag stays set: the next tick tries again
  DrawMeterBars(CDC::FromHandle(hDC));
  ::ReleaseDC(m_hWnd, hDC);
}

void CDumperDlg::DrawMetersIfTickIsLate() {
  const DWORD dwNow = GetTickCount();
  if (dwNow - m_dwLastMeterTick < kMeterTickLateAfterMs || !m_hWnd) return;
  m_dwLastMeterTick = dwNow;
  // WM_PAINT, like WM_TIMER, waits for an empty queue: a layout, rename or stop that invalidated
  // part of the dialog is painted now, before the bars go over it.
  UpdateWindow();
  DrawMeterBarsIntoWindow();
}

void CDumperDlg::OnTimer(UINT_PTR nIDEvent) {
  // The flush timer has a timer procedure of its own, so its ticks do not come here; one that
  // does (sent rather than dispatched) flushes as the procedure would. Every other id is the
  // meter tick.
  if (nIDEvent == kDumpFlushTimerId) {
    FlushDumpFiles([this](const char* pszPath) { LogDumpWriteError(pszPath); });
    return;
  }
  m_dwLastMeterTick = GetTickCount();
  if (!m_bMetersDirty) return;
  // WM_PAINT comes before WM_TIMER in the queue, so whatever was invalidated has been painted.
  DrawMeterBarsIntoWindow();
}

void CDumperDlg::OnPaint() {
  CPaintDC dc(this);
  if (IsIconic()) {
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    RECT rcClient;
    GetClientRect(&rcClient);
    const dumper::Point at = dumper::MinimizedIconPosition(
        rcClient.right - rcClient.left, rcClient.bottom - rcClient.top,
        ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON));
    dc.DrawIcon(at.x, at.y, m_hIcon);
    return;
  }
  DrawMeters(&dc);
}
