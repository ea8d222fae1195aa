// DumpFiles.cpp: the dump file table, OpenDumpFile, WriteChannelData, CloseAllDumpFiles, and the
// flush that keeps every file at most about a second behind its data.
#include "dialog/DumpFiles.h"

#include <cstring>
#include <string>
#include <string_view>

#include "dialog/DumperDlg.h"
#include "dialog/logic/DumpFileName.h"
#include "dialog/logic/LogText.h"
#include "dialog/logic/SampleText.h"

DumpFileSlot* g_pDumpFiles = nullptr;
int g_nDumpFiles = 0;
char g_szConnectStamp[16] = "";

bool HasDumpSlot(LONG nId) {
  return g_nDumpFiles > 0 && static_cast<ULONG>(nId) < static_cast<ULONG>(g_nDumpFiles);
}

namespace {

// Copies text into the buffer when it fits with its terminator; otherwise the buffer is left
// empty, never holding a cut text.
template <size_t N>
void CopyWhenFits(char (&buffer)[N], std::string_view text) {
  if (text.size() >= N) text = {};
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

// The first failure on an open file is reported; later ones on the same file are not.
void NoteWriteFailure(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  if (slot.bWriteFailed) return;
  slot.bWriteFailed = TRUE;
  if (report) report(slot.szPath);
}

void FlushSlot(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  if (fflush(slot.pFile) != 0) NoteWriteFailure(slot, report);
  slot.bUnflushed = FALSE;
}

void CloseSlot(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  if (!slot.pFile) return;
  const bool bFlushed = fflush(slot.pFile) == 0;
  const bool bClosed = fclose(slot.pFile) == 0;
  slot.pFile = nullptr;
  slot.bUnflushed = FALSE;
  if (!bFlushed || !bClosed) NoteWriteFailure(slot, report);
}

// Appending keeps what a file of the same name holds already (the same id announced again, two
// connections within one second, files of an earlier run). Binary mode writes every byte as it
// is, whatever form each block takes.
FILE* OpenForAppending(const std::string& path) {
  FILE* pFile = fopen(path.c_str(), "ab");
  // Without the larger buffer the file still works, only with more writes to the system.
  if (pFile) setvbuf(pFile, nullptr, _IOFBF, kDumpFileBufferBytes);
  return pFile;
}

// Marks new data in the slot, and flushes the file when its oldest unflushed data has waited a
// whole interval: the flush timer's ticks wait for an empty message queue, which a stream of
// blocks may not leave.
void NoteDataWritten(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  const DWORD dwNow = GetTickCount();
  if (!slot.bUnflushed) {
    slot.bUnflushed = TRUE;
    slot.dwUnflushedSince = dwNow;
  } else if (dwNow - slot.dwUnflushedSince >= kDumpFlushIntervalMs) {
    FlushSlot(slot, report);
  }
}

}  // namespace

void CDumperDlg::OpenDumpFile(LONG nId, const char* pszName, double dSampleRate) {
  if (!HasDumpSlot(nId)) return;
  DumpFileSlot& slot = g_pDumpFiles[nId];

  CString strBox;
  m_editOutputDir.GetWindowText(strBox);
  const std::string directory = dumper::DumpDirectory(strBox.str());
  CopyWhenFits(m_szOutputDir, directory);
  const std::string path =
      dumper::ComposeDumpPath(directory, nId, pszName, dSampleRate, g_szConnectStamp);

  // The old file goes first, so that a failure to write it out is reported under its own path.
  CloseSlot(slot, [this](const char* pszPath) { LogDumpWriteError(pszPath); });
  CopyWhenFits(slot.szPath, path);
  slot.bWriteFailed = FALSE;

  // A path that does not fit its slot is refused whole, never cut; so is a name that would put
  // the file elsewhere or open an alternate stream.
  if (dumper::DumpPathFits(path) && dumper::IsChannelNameUsableInPath(pszName)) {
    slot.pFile = OpenForAppending(path);
  }
  AppendLog(slot.pFile ? dumper::OpenedFileLine(path).c_str()
                       : dumper::ErrorOpeningFileLine(path).c_str());
}

void CDumperDlg::WriteChannelData(LONG nId, const double* pSamples, ULONG nCount) {
  if (!HasDumpSlot(nId)) return;
  DumpFileSlot& slot = g_pDumpFiles[nId];
  // After a failed write the file gets nothing more until it is opened again: the runtime drops
  // the buffer it could not write, so blocks written once space returns would follow a gap (in
  // the text form, a cut line joined to a later one). The file stays what it was: samples from
  // the first on, at most a partial tail.
  if (!slot.pFile || slot.bWriteFailed) return;

  // One write per block, in either form.
  bool bWritten;
  if (m_bBinary) {
    bWritten = fwrite(pSamples, sizeof(double), nCount, slot.pFile) == nCount;
  } else {
    // The text is formatted into the kept buffer, which only ever grows: no allocation and no
    // clearing per block.
    const size_t cbRoom = dumper::SampleTextCapacity(nCount);
    if (m_strSampleText.size() < cbRoom) m_strSampleText.resize(cbRoom);
    char* const pBegin = &m_strSampleText[0];
    const size_t cbText =
        static_cast<size_t>(dumper::FormatSampleLines(pBegin, pSamples, nCount) - pBegin);
    bWritten = fwrite(pBegin, 1, cbText, slot.pFile) == cbText;
  }
  const DumpWriteErrorReport report = [this](const char* pszPath) { LogDumpWriteError(pszPath); };
  if (!bWritten) NoteWriteFailure(slot, report);
  NoteDataWritten(slot, report);
}

void CDumperDlg::LogDumpWriteError(const char* pszPath) {
  AppendLog(dumper::ErrorWritingFileLine(pszPath).c_str());
}

void CloseAllDumpFiles(const DumpWriteErrorReport& report) {
  for (int i = 0; i < g_nDumpFiles; ++i) CloseSlot(g_pDumpFiles[i], report);
}

void FlushDumpFiles(const DumpWriteErrorReport& report) {
  for (int i = 0; i < g_nDumpFiles; ++i) {
    DumpFileSlot& slot = g_pDumpFiles[i];
    if (slot.pFile && slot.bUnflushed) FlushSlot(slot, report);
  }
}

void CALLBACK FlushDumpFilesOnTimer(HWND hWnd, UINT, UINT_PTR, DWORD) {
  CDumperDlg* pDlg = static_cast<CDumperDlg*>(CWnd::FromHandlePermanent(hWnd));
  FlushDumpFiles([pDlg](const char* pszPath) {
    if (pDlg) pDlg->LogDumpWriteError(pszPath);
  });
}
