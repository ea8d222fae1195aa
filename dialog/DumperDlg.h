// DumperDlg.h: CDumperDlg, the main dialog, and the records it keeps.
//
//   ChannelInfo  one announced channel (registry record, meter rectangles, latest value)
//   CDumperDlg   the modal dialog; also the component's sink
//
// The dialog's work is split by responsibility over these files:
//   DumperDlg.cpp          construction, destruction, message map, OnCreate/OnInitDialog/OnDestroy
//   EventLog.cpp           AppendLog
//   ConnectionControl.cpp  Connect/Disconnect/Auto Connect, server list, connection and play state
//   ChannelRegistry.cpp    the five channel reports, ClearChannels
//   DumpFiles.cpp          the dump file table, OpenDumpFile, WriteChannelData, CloseAllDumpFiles
//   OutputSettings.cpp     output directory, Set button, Text/Binary
//   SessionRecord.cpp      the session record (CSessionRecord), fed by one call from each handler
//   Meters.cpp             LayoutMeters, DrawMeters, DrawMeterBars, OnTimer, OnPaint, and the
//                          data path's draw when the meter tick is starved
#pragma once

#include "classlib/classlib.h"
#include "res/resource.h"
#include "client/DataClient.h"
#include "dialog/SessionRecord.h"

#include <string>

// The meter tick: WM_TIMER with this id every kMeterTimerMs.
constexpr UINT_PTR kMeterTimerId = 1;
constexpr UINT kMeterTimerMs = 30;
// A tick this many intervals overdue is starved (WM_TIMER comes only when the queue is empty, and
// the component holds timers back while a backlog builds up): the data path then draws the bars
// itself. At three intervals the largest gap between draws under a flood was 103 to 111 ms.
constexpr UINT kMeterTickLateAfterMs = 2 * kMeterTimerMs;

// Posted to the dialog by the first log append of a burst; taken, it turns the log's redraw on.
constexpr UINT WM_LOG_BURST_DONE = WM_APP + 1;

struct ChannelInfo {
  LONG nId = 0;
  CString strName;
  RECT rcBar = {0, 0, 0, 0};
  RECT rcLabel = {0, 0, 0, 0};
  double dLatestValue = 0.0;
};

class CDumperDlg : public CDialog, public IDataClientSink {
 public:
  explicit CDumperDlg(CWnd* pParent = nullptr);
  ~CDumperDlg() override;

  enum { IDD = IDD_DUMPER_DIALOG };

  // IDataClientSink, in the order of the interface.
  void STDMETHODCALLTYPE OnServerAdded(DWORD dwContext, const char* pszName) override;
  void STDMETHODCALLTYPE OnServerRemoved(DWORD dwContext, const char* pszName) override;
  void STDMETHODCALLTYPE OnConnectResult(DWORD dwContext, const char* pszServerName,
                                         HRESULT hrResult) override;
  void STDMETHODCALLTYPE OnDisconnected(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnChannelAdded(DWORD dwContext, LONG nId, const char* pszName,
                                        double dSampleRate) override;
  void STDMETHODCALLTYPE OnChannelRemoved(DWORD dwContext, LONG nId) override;
  void STDMETHODCALLTYPE OnChannelNameChanged(DWORD dwContext, LONG nId,
                                              const char* pszName) override;
  void STDMETHODCALLTYPE OnChannelSampleRateChanged(DWORD dwContext, LONG nId,
                                                    double dSampleRate) override;
  void STDMETHODCALLTYPE OnChannelData(DWORD dwContext, LONG nId, const double* pSamples,
                                       ULONG nCount) override;
  void STDMETHODCALLTYPE OnPlaying(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnPaused(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnStopped(DWORD dwContext) override;

  // Event log: appends the pieces as one line at the end and scrolls it into view. The name
  // between the fixed pieces comes from outside and is written with its control characters
  // escaped (dumper::EscapeForLog).
  void AppendLog(const char* pszText);
  void AppendLog(const char* pszFirst, const char* pszName, const char* pszLast);
  // Sets the log's text limit and starts its size count; OnInitDialog runs it once the control
  // is bound.
  void InitLog();

  // Meters.
  void LayoutMeters();
  BOOL DrawMeters(CDC* pDC);
  // What a tick draws: the bars only. Frames and names change only with a layout, a rename, a
  // disconnection or a stop, each of which invalidates them for WM_PAINT.
  BOOL DrawMeterBars(CDC* pDC);

  // Dump files.
  void OpenDumpFile(LONG nId, const char* pszName, double dSampleRate);
  void WriteChannelData(LONG nId, const double* pSamples, ULONG nCount);

  // Channel registry.
  void ClearChannels();

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct);
  afx_msg void OnDestroy();
  afx_msg void OnConnectButton();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnDisconnectButton();
  afx_msg void OnAutoConnectCheck();
  afx_msg void OnBinaryRadio();
  afx_msg void OnTextRadio();
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
  afx_msg void OnSetButton();
  // Every way of closing the dialog comes here; with the folder browser open it is cancelled
  // first, so that the browser's own loop returns and the dialog's teardown runs at once.
  void OnCancel() override;
  DECLARE_MESSAGE_MAP()

 private:
  void AppendLogPieces(const char* const* ppszPieces, int nPieces);
  // The log's redraw stays off from the first append of a burst until the thread is free again.
  void BeginLogBurst();
  void EndLogBurst();
  LRESULT OnLogBurstDone(WPARAM, LPARAM);
  void MakeRoomInLog(const std::string& strIncoming);
  // The bars straight into the window's device context, as the tick draws them.
  void DrawMeterBarsIntoWindow();
  // Called by the data path after it has set m_bMetersDirty: when the tick is starved, paints
  // what is waiting for WM_PAINT and draws the bars.
  void DrawMetersIfTickIsLate();

 public:
  // Members in declaration order.
  BOOL m_bBinary;
  char m_szOutputDir[MAX_PATH];
  CEdit m_editOutputDir;
  CStatic m_staticConnectedTo;
  CComboBox m_comboServer;
  CButton m_checkAutoConnect;
  CStatic m_staticMeterArea;
  CRichEditCtrl m_richLog;
  CButton m_radioText;
  CButton m_radioBinary;
  HICON m_hIcon;
  IDataClient* m_pClient;
  BOOL m_bMetersDirty;
  CFont m_fontLabel;
  int m_nLabelHeight;
  CArray<ChannelInfo*, ChannelInfo*> m_channels;
  CMapPtrToPtr m_channelMap;

  // Added beyond the original members (each says why).
  // The log's size in characters and lines, counted beside the read-only control, so that an
  // append knows without reading the control whether the oldest lines must go first.
  size_t m_nLogChars;
  size_t m_nLogLines;
  // TRUE from the first append of a burst, which turns the log's redraw off, until the thread
  // takes the message that turns it on again: one redraw cycle then serves the whole burst.
  BOOL m_bLogBurst;
  // Logs "Error writing file:" for a dump file whose write, flush or close failed: the failure is
  // reported once per open file instead of losing the data silently.
  void LogDumpWriteError(const char* pszPath);
  // The text form of the current block, kept between blocks so that each block is formatted
  // without an allocation and written with one call.
  std::string m_strSampleText;
  // GetTickCount of the last meter tick, or of the data path's last draw in its place: under a
  // saturating stream WM_TIMER never comes, and the meters must still move.
  DWORD m_dwLastMeterTick;
  // The folder browser while OnSetButton shows it (from its BFFM_INITIALIZED), else null: a close
  // of the dialog cancels it.
  HWND m_hFolderBrowser;
  // The session record of each connection beside the dump files, and the component's session
  // sink: what the dump files cannot tell (times, events, units, why the connection ended).
  CSessionRecord m_sessionRecord;
};
