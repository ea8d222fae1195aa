// DumpFiles.h: the table of dump files, one slot per channel id from 0 to g_nDumpFiles - 1.
//
//   DumpFileSlot       one channel's open dump file (or none) and the path of its last open
//   g_pDumpFiles       the table; it lives exactly as long as the CDumperDlg object
//   g_nDumpFiles       the number of slots (100)
//   CloseAllDumpFiles  flushes and closes every open dump file
#pragma once

#include <windows.h>

#include <cstdio>

struct DumpFileSlot {
  FILE* pFile;            // null when the slot holds no open file
  char szPath[MAX_PATH];  // the path composed at the last open attempt
};

extern DumpFileSlot* g_pDumpFiles;
extern int g_nDumpFiles;

void CloseAllDumpFiles();
