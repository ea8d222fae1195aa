// SessionRecord.h: CSessionRecord, the session record of every connection: session-STAMP.jsonl
// beside the dump files, one JSON object a line (the format is docs/session-record.md).
//
//   CSessionRecord              the dialog's record: the component's session sink, the hooks the
//                               dialog's handlers call (one call each), the file
//   FlushSessionRecordOnTimer   the timer procedure that writes out what waits, once a second
//
// What the lines say is composed by dumper::SessionLines (dialog/logic/); this part gives it the
// dumper's clock (GetSystemTimePreciseAsFileTime where the system has it), texts in UTF-8 (the
// channel and server names arrive in the ANSI code page) and what the dump files did, and writes
// whole lines: at once for the connection, the end, play states, form switches and write errors,
// the others within about a second, as the dump files. A component without the session interface
// gives no server times, units, events or reasons: the record then has the dumper's own times.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "client/DataClientSession.h"
#include "dialog/logic/SessionLines.h"

class CDumperDlg;

// The dialog's timer that writes out the record's waiting lines (1 meters, 2 dump files).
constexpr UINT_PTR kSessionFlushTimerId = 3;
// The longest time a line that is not written at once waits.
constexpr DWORD kSessionFlushIntervalMs = 1000;

class CSessionRecord : public IDataClientSessionSink {
 public:
  explicit CSessionRecord(CDumperDlg& dlg) : m_dlg(dlg) {}
  ~CSessionRecord();
  CSessionRecord(const CSessionRecord&) = delete;
  CSessionRecord& operator=(const CSessionRecord&) = delete;

  // The component: its session interface, when it has one, and this sink on it; the flush timer.
  void Attach(IDataClient* pClient);
  // The record of an open connection ends (the dialog closes); the sink is removed.
  void Detach();

  // Hooks of the dialog's handlers.
  void NoteConnected(const char* pszServerName);
  void NoteDisconnectPressed();
  void NoteDisconnected();
  // OpenDumpFile's outcome: the system's error when the open failed (ERROR_SUCCESS otherwise).
  void NoteOpenResult(LONG nId, DWORD dwError);
  void NoteChannelAdded(LONG nId, const char* pszName, double dSampleRate);
  void NoteChannelRemoved(LONG nId);
  void NoteChannelRenamed(LONG nId, const char* pszName);
  void NoteRateChanged(LONG nId, double dSampleRate);
  // After WriteChannelData: the block as its dump file took it (or not).
  void NoteBlock(LONG nId, ULONG nCount);
  void NotePlayState(dumper::PlayState state);
  void NoteForm(BOOL bBinary);
  void NoteDumpWriteError(const char* pszPath);

  // Writes out every waiting line.
  void Flush();

  // IDataClientSessionSink
  void STDMETHODCALLTYPE OnChannelUnit(DWORD dwContext, LONG nId, const char* pszUnit) override;
  void STDMETHODCALLTYPE OnBlockTime(DWORD dwContext, LONG nId, ULONGLONG nFirstIndex,
                                     LONGLONG nServerTimeNs, ULONG nCount) override;
  void STDMETHODCALLTYPE OnEvent(DWORD dwContext, LONGLONG nTimeNs, LONGLONG nDurationNs,
                                 LONG nChannelId, LONG bHasChannel, const char* pszText) override;
  void STDMETHODCALLTYPE OnConnectionEnd(DWORD dwContext, HRESULT hrResult, ULONG nServerReason,
                                         const char* pszServerText) override;

 private:
  bool Open() const { return m_bConnected; }
  void OpenFile(const std::string& path);
  void CloseFile();
  // The connection's end line, the lines written out, the file closed.
  void End(const dumper::EndFacts& facts);
  // Writes at once when a line asks for it, or when the oldest waiting line has waited the
  // interval (the timer's ticks wait for an empty message queue, which a stream may not leave).
  void AfterLine();

  CDumperDlg& m_dlg;
  IDataClientSession* m_pSession = nullptr;  // the component's session interface, or null
  dumper::SessionLines m_lines;
  bool m_bConnected = false;          // a connection's record is open: its end is still owed
  bool m_bDisconnectPressed = false;  // the user pressed Disconnect during this connection
  BOOL m_bBinary = FALSE;             // the form the record last noted
  LONG m_nOpenErrorId = 0;            // the channel of the last failed open, and its error
  DWORD m_dwOpenError = ERROR_SUCCESS;
  DWORD m_dwWaitingSince = 0;  // GetTickCount when the oldest waiting line was composed
  bool m_bWaiting = false;

  HANDLE m_hFile = nullptr;  // the record's file, or null
  std::string m_path;
  std::uint64_t m_nFileBytes = 0;
  bool m_bWriteFailed = false;  // reported; nothing more is written to the file
};

// For SetTimer(kSessionFlushTimerId, kSessionFlushIntervalMs, FlushSessionRecordOnTimer) on the
// dialog.
void CALLBACK FlushSessionRecordOnTimer(HWND hWnd, UINT nMsg, UINT_PTR nIDEvent, DWORD dwTime);
