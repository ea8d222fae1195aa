// DumpFiles.h: the table of dump files, one slot per channel id from 0 to g_nDumpFiles - 1.
//
//   DumpFileSlot           one channel's open dump file (or none) and the path of its last open
//   g_pDumpFiles           the table; it lives exactly as long as the CDumperDlg object
//   g_nDumpFiles           the number of slots (100)
//   g_szConnectStamp       the local time of the last successful connection, part of every name
//   CloseAllDumpFiles      flushes and closes every open dump file
//   FlushDumpFiles         flushes every dump file that holds data not yet handed to the system
//   FlushDumpFilesOnTimer  the timer procedure that runs FlushDumpFiles once a second
//
// Every dump file is opened for appending, so that nothing already on disk is destroyed, and
// for one writer only: while it is open no other program may open it for writing (readers may),
// and a second dumper finds its lock taken, so two dumpers never interleave their data in one
// file. Raw doubles reach the file byte for byte whatever the format was at the open; the text
// form writes its line ends itself: CR LF in a file opened while Text was selected, LF alone in
// one opened while Binary was.
//
// Each file has a buffer of whole formatted blocks that reaches the system in one write when the
// next block does not fit, and at least once a second, so the file on disk ends on a whole line
// or a whole sample at every moment (unless the process dies inside the write call itself), and a
// killed process loses at most about a second of samples. When a write fails (a full disk), what
// it held goes out again in smaller pieces of whole lines or samples, so the file keeps all that
// fits; the first failure on an open file is reported once, through a DumpWriteErrorReport; the
// file is cut back to the end of its last whole piece and written no more until it is opened
// again, so that it never holds a gap or a cut line.
#pragma once

#include <windows.h>

#include <functional>

#include "dialog/logic/BlockBuffer.h"

struct DumpFileSlot {
  HANDLE hFile;                // null when the slot holds no open file
  char szPath[MAX_PATH];       // the path composed at the last open attempt; empty when too long
  BOOL bWriteFailed;           // a write, flush or close failed (reported; nothing more is written)
  BOOL bOpenedBinary;          // opened while Binary was selected: text lines end in LF alone
  BOOL bUnflushed;             // data was buffered since the last flush
  DWORD dwUnflushedSince;      // GetTickCount when the oldest data not yet flushed was buffered
  dumper::BlockBuffer blocks;  // whole blocks not yet handed to the system
};

extern DumpFileSlot* g_pDumpFiles;
extern int g_nDumpFiles;

// "%04d%02d%02d_%02d%02d%02d" of the local time of the last successful connection; empty until
// the first one and never cleared.
extern char g_szConnectStamp[16];

// Each dump file's buffer: whole blocks collect in it and reach the system in large writes. Twice
// the largest text block of 100 ms at 30 kHz (3,000 lines of at most 16 bytes), so that two such
// blocks go out in one write.
constexpr size_t kDumpFileBufferBytes = 128 * 1024;
// The longest time data may wait in a file's buffer before it is flushed.
constexpr DWORD kDumpFlushIntervalMs = 1000;
// The dialog's timer that flushes the dump files (the meters use timer 1).
constexpr UINT_PTR kDumpFlushTimerId = 2;

// True when the channel id has a slot: 0 to g_nDumpFiles - 1, compared as unsigned, so that
// negative ids have none.
bool HasDumpSlot(LONG nId);

// Told the path of an open dump file on its first failed write, flush or close since its open.
using DumpWriteErrorReport = std::function<void(const char* pszPath)>;

// Flushes and closes every open dump file, in slot order, and empties its slot.
void CloseAllDumpFiles(const DumpWriteErrorReport& report = nullptr);

// Flushes every open dump file with data written since its last flush.
void FlushDumpFiles(const DumpWriteErrorReport& report = nullptr);

// For SetTimer(kDumpFlushTimerId, kDumpFlushIntervalMs, FlushDumpFilesOnTimer) on the dialog: runs
// FlushDumpFiles and logs a failure in the dialog's log. With a timer procedure of its own, the
// tick never reaches the dialog's OnTimer.
void CALLBACK FlushDumpFilesOnTimer(HWND hWnd, UINT nMsg, UINT_PTR nIDEvent, DWORD dwTime);
