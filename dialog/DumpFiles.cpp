// DumpFiles.cpp: the dump file table, OpenDumpFile, WriteChannelData, CloseAllDumpFiles.
#include "dialog/DumpFiles.h"

#include "dialog/DumperDlg.h"

DumpFileSlot* g_pDumpFiles = nullptr;
int g_nDumpFiles = 0;

void CDumperDlg::OpenDumpFile(LONG, const char*, double) {}

void CDumperDlg::WriteChannelData(LONG, const double*, ULONG) {}

void CloseAllDumpFiles() {
  for (int i = 0; i < g_nDumpFiles; ++i) {
    DumpFileSlot& slot = g_pDumpFiles[i];
    if (slot.pFile) {
      fflush(slot.pFile);
      fclose(slot.pFile);
      slot.pFile = nullptr;
    }
  }
}
