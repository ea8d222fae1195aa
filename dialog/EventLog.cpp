// EventLog.cpp: AppendLog, and the bound that keeps the log working for a tool left running for
// days.
//
// The log keeps at most dumper::LogLimits' characters and lines. Past either cap the oldest whole
// lines go, in one deletion that leaves room for about a quarter of the cap, since deleting text
// from the rich edit control is slow; the newest line is always appended whole and scrolled into
// view. The control's text limit is set explicitly: its default would stop the log at 32,767
// characters on Windows.
#include "dialog/DumperDlg.h"

#include <string_view>

#include "dialog/logic/LogText.h"

namespace {

const dumper::LogLimits kLogLimits;

}  // namespace

void CDumperDlg::InitLog() {
  m_richLog.LimitText(static_cast<long>(kLogLimits.maxChars));
  m_nLogChars = 0;
  m_nLogLines = 0;
}

void CDumperDlg::AppendLog(const char* pszText) { AppendLogPieces(&pszText, 1); }

// The name came from outside (a server, or the server box): its control characters are escaped,
// so it stays within its line.
void CDumperDlg::AppendLog(const char* pszFirst, const char* pszName, const char* pszLast) {
  const std::string strName = dumper::EscapeForLog(pszName);
  const char* const pieces[] = {pszFirst, strName.c_str(), pszLast};
  AppendLogPieces(pieces, 3);
}

void CDumperDlg::AppendLogPieces(const char* const* ppszPieces, int nPieces) {
  std::string strLine;
  for (int i = 0; i < nPieces; ++i) strLine += ppszPieces[i];

  BeginLogBurst();
  MakeRoomInLog(strLine);

  // One move to the end, each piece in turn without an undo step, one scroll to the last line.
  m_richLog.SetSel(-1, -1);
  for (int i = 0; i < nPieces; ++i) m_richLog.ReplaceSel(ppszPieces[i], FALSE);
  m_richLog.LineScroll(1000000, 0);
  if (!m_bLogBurst) EndLogBurst();

  const dumper::LogExtent added = dumper::LogExtentOf(strLine);
  m_nLogChars += added.chars;
  m_nLogLines += added.lines;
}

// The control repaints nothing while it changes, and once when the thread is next free: painting
// at every change made a line cost about 10 ms under Wine, and switching the redraw off and on
// around every line still cost 0.5 ms of a line's 0.9. A connection to a server with 100 channels
// logs 200 lines in a row; one redraw cycle now serves them all. The message that ends the burst
// is posted, so it comes before any paint; when it cannot be posted, the append ends the burst
// itself. While the redraw is off the control counts as hidden, so the dialog paints over its
// whole window: the end of a burst repaints the frame (border and scroll bar) with the text.
void CDumperDlg::BeginLogBurst() {
  if (m_bLogBurst) return;
  m_richLog.SetRedraw(FALSE);
  m_bLogBurst = ::PostMessageA(m_hWnd, WM_LOG_BURST_DONE, 0, 0) != FALSE;
}

void CDumperDlg::EndLogBurst() {
  m_bLogBurst = FALSE;
  m_richLog.SetRedraw(TRUE);
  m_richLog.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME);
}

LRESULT CDumperDlg::OnLogBurstDone(WPARAM, LPARAM) {
  if (m_bLogBurst) EndLogBurst();
  return 0;
}

void CDumperDlg::MakeRoomInLog(const std::string& strIncoming) {
  const dumper::LogExtent added = dumper::LogExtentOf(strIncoming);
  if (dumper::LogNeedsTrim({m_nLogChars, m_nLogLines}, added, kLogLimits)) {
    CString strText;
    m_richLog.GetWindowText(strText);
    const std::string_view text = strText.str();
    const size_t nCut = dumper::LogTrimLength(text, strIncoming, kLogLimits);
    if (nCut > 0) {
      m_richLog.SetSel(0, static_cast<long>(nCut));
      m_richLog.ReplaceSel("", FALSE);
    }
    const dumper::LogExtent kept = dumper::LogExtentOf(text.substr(nCut));
    m_nLogChars = kept.chars;
    m_nLogLines = kept.lines;
  }
  // A single line longer than the cap is still appended whole.
  const size_t nNeeded = m_nLogChars + added.chars;
  if (nNeeded > static_cast<size_t>(m_richLog.GetLimitText())) {
    m_richLog.LimitText(static_cast<long>(nNeeded));
  }
}
