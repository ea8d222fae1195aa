// DumpFiles.cpp: the dump file table, OpenDumpFile, WriteChannelData, CloseAllDumpFiles, and the
// flush that keeps every file at most about a second behind its data.
#include "dialog/DumpFiles.h"

#include <cstdint>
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

// The open file of a slot as the block buffer sees it.
class SlotSink final : public dumper::BlockSink {
 public:
  explicit SlotSink(HANDLE hFile) : m_hFile(hFile) {}

  bool WriteOnce(const char* pData, size_t cb) override {
    if (cb > MAXDWORD) return false;
    DWORD nWritten = 0;
    return WriteFile(m_hFile, pData, static_cast<DWORD>(cb), &nWritten, nullptr) && nWritten == cb;
  }

  bool CutBackTo(uint64_t nBytes) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(nBytes);
    return SetFilePointerEx(m_hFile, at, nullptr, FILE_BEGIN) && SetEndOfFile(m_hFile);
  }

 private:
  HANDLE m_hFile;
};

void FlushSlot(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  SlotSink sink(slot.hFile);
  if (!dumper::WriteOutBlocks(slot.blocks, sink)) NoteWriteFailure(slot, report);
  slot.bUnflushed = FALSE;
}

void CloseSlot(DumpFileSlot& slot, const DumpWriteErrorReport& report) {
  if (!slot.hFile) return;
  SlotSink sink(slot.hFile);
  // A file that failed earlier holds nothing new; its cut may still be owed.
  const bool bWritten = slot.bWriteFailed || dumper::WriteOutBlocks(slot.blocks, sink);
  dumper::FinishCutBack(slot.blocks, sink);
  const bool bClosed = CloseHandle(slot.hFile) != FALSE;
  dumper::FreeBlockBuffer(slot.blocks);
  slot.hFile = nullptr;
  slot.bUnflushed = FALSE;
  if (!bWritten || !bClosed) NoteWriteFailure(slot, report);
}

// The byte that every open dump file holds locked, far past any data, so that the lock never
// stands in a reader's way: a second dumper whose open is let through (Wine enforces sharing
// modes only among the processes of one wineserver, while its locks reach every process on the
// machine) finds it taken and gives the file up.
constexpr DWORD kWriterLockOffsetHigh = 0x40000000;  // 2^62

// False only when another writer holds the file's writer lock. A file system without locks
// leaves the sharing mode alone to keep other writers out.
bool TakeWriterLock(HANDLE hFile) {
  OVERLAPPED at = {};
  at.OffsetHigh = kWriterLockOffsetHigh;
  return LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ||
         GetLastError() != ERROR_LOCK_VIOLATION;
}

// Appending keeps what a file of the same name holds already (the same id announced again, two
// connections within one second, files of an earlier run). Write sharing is denied and the
// writer lock taken, so that no other writer, a second dumper above all, can write into the file
// while it is ours, and ours fails while another program holds it for writing; readers may
// still open it. Null when the file cannot be opened or locked, or its end or a buffer cannot
// be had.
HANDLE OpenForAppending(const std::string& path, dumper::BlockBuffer& blocks) {
  HANDLE hFile = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER end = {};
  if (TakeWriterLock(hFile) && SetFilePointerEx(hFile, LARGE_INTEGER{}, &end, FILE_END) &&
      dumper::AllocateBlockBuffer(blocks, kDumpFileBufferBytes,
                                  static_cast<uint64_t>(end.QuadPart))) {
    return hFile;
  }
  CloseHandle(hFile);
  return nullptr;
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

// The text form of a block: formatted straight into the file's buffer when its longest possible
// text fits there, otherwise into the kept text buffer, which only ever grows, and written on
// its own.
bool WriteTextBlock(DumpFileSlot& slot, std::string& text, const double* pSamples, ULONG nCount) {
  if (nCount > SIZE_MAX / dumper::kMaxSampleLineChars) return false;
  const size_t cbMax = dumper::SampleTextCapacity(nCount);
  SlotSink sink(slot.hFile);
  switch (dumper::MakeRoom(slot.blocks, sink, cbMax)) {
    case dumper::BlockRoom::kInBuffer: {
      char* const pBegin = slot.blocks.pData + slot.blocks.cbHeld;
      char* const pEnd = dumper::FormatSampleLines(pBegin, pSamples, nCount);
      dumper::CommitBlock(slot.blocks, static_cast<size_t>(pEnd - pBegin));
      return true;
    }
    case dumper::BlockRoom::kOnItsOwn: {
      if (text.size() < cbMax) text.resize(cbMax);
      char* const pBegin = &text[0];
      char* const pEnd = dumper::FormatSampleLines(pBegin, pSamples, nCount);
      return dumper::WriteBlockOnItsOwn(slot.blocks, sink, pBegin,
                                        static_cast<size_t>(pEnd - pBegin));
    }
    case dumper::BlockRoom::kFailed:
      break;
  }
  return false;
}

// The binary form: the doubles as they are, copied into the buffer or written straight from the
// block when it is larger than the buffer.
bool WriteBinaryBlock(DumpFileSlot& slot, const double* pSamples, ULONG nCount) {
  if (nCount > SIZE_MAX / sizeof(double)) return false;
  SlotSink sink(slot.hFile);
  return dumper::AppendBlock(slot.blocks, sink, reinterpret_cast<const char*>(pSamples),
                             nCount * sizeof(double));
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
    slot.hFile = OpenForAppending(path, slot.blocks);
  }
  m_sessionRecord.NoteOpenResult(nId, slot.hFile ? ERROR_SUCCESS : GetLastError());
  AppendLog(slot.hFile ? dumper::OpenedFileLine(path).c_str()
                       : dumper::ErrorOpeningFileLine(path).c_str());
}

void CDumperDlg::WriteChannelData(LONG nId, const double* pSamples, ULONG nCount) {
  if (!HasDumpSlot(nId)) return;
  DumpFileSlot& slot = g_pDumpFiles[nId];
  // After a failed write the file gets nothing more until it is opened again: it was cut back to
  // its last whole write, and blocks written once space returns would follow a gap. The file
  // stays what it was: samples from the first on, whole lines or whole samples.
  if (!slot.hFile || slot.bWriteFailed) return;

  const bool bWritten = m_bBinary ? WriteBinaryBlock(slot, pSamples, nCount)
                                  : WriteTextBlock(slot, m_strSampleText, pSamples, nCount);
  const DumpWriteErrorReport report = [this](const char* pszPath) { LogDumpWriteError(pszPath); };
  if (!bWritten) NoteWriteFailure(slot, report);
  NoteDataWritten(slot, report);
}

void CDumperDlg::LogDumpWriteError(const char* pszPath) {
  AppendLog(dumper::ErrorWritingFileLine(pszPath).c_str());
  m_sessionRecord.NoteDumpWriteError(pszPath);
}

void CloseAllDumpFiles(const DumpWriteErrorReport& report) {
  for (int i = 0; i < g_nDumpFiles; ++i) CloseSlot(g_pDumpFiles[i], report);
}

void FlushDumpFiles(const DumpWriteErrorReport& report) {
  for (int i = 0; i < g_nDumpFiles; ++i) {
    DumpFileSlot& slot = g_pDumpFiles[i];
    if (slot.hFile && slot.bUnflushed) FlushSlot(slot, report);
  }
}

void CALLBACK FlushDumpFilesOnTimer(HWND hWnd, UINT, UINT_PTR, DWORD) {
  CDumperDlg* pDlg = static_cast<CDumperDlg*>(CWnd::FromHandlePermanent(hWnd));
  FlushDumpFiles([pDlg](const char* pszPath) {
    if (pDlg) pDlg->LogDumpWriteError(pszPath);
  });
}
