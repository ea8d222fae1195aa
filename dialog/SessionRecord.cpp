// SessionRecord.cpp: the session record's Win32 side: the clock, the names in UTF-8, the dump
// files' state, the file itself, and the component's session sink.
#include "dialog/SessionRecord.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "dialog/DumpFiles.h"
#include "dialog/DumperDlg.h"
#include "dialog/logic/DumpFileName.h"
#include "dialog/logic/LogText.h"

namespace {

constexpr DWORD kSessionSinkContext = 1;
// FILETIME counts 100 ns from 1601-01-01.
constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;

std::int64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

using PreciseTimeFunction = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime (Windows 8 on; Wine has it), else the tick-precise clock.
PreciseTimeFunction PreciseTime() {
  static const PreciseTimeFunction pfn =
      reinterpret_cast<PreciseTimeFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  return pfn;
}

FILETIME UtcNow() {
  FILETIME ft;
  if (PreciseTimeFunction pfn = PreciseTime()) {
    pfn(&ft);
  } else {
    GetSystemTimeAsFileTime(&ft);
  }
  return ft;
}

std::int64_t NsOf(const FILETIME& ft) { return (FileTimeValue(ft) - kFileTimeOf1970) * 100; }

std::int64_t NowNs() { return NsOf(UtcNow()); }

// The local time's offset from UTC at that moment, in minutes.
std::int32_t LocalOffsetMinutes(const FILETIME& utc) {
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) return 0;
  return static_cast<std::int32_t>((FileTimeValue(local) - FileTimeValue(utc)) / 600000000);
}

// A narrow text of the ANSI code page in UTF-8. Bytes that do not convert stay as they are (the
// record writes them as U+FFFD).
std::string AnsiToUtf8(const char* pszText) {
  if (!pszText || !*pszText) return std::string();
  const int nWide = MultiByteToWideChar(CP_ACP, 0, pszText, -1, nullptr, 0);
  if (nWide <= 0) return pszText;
  std::wstring wide(static_cast<size_t>(nWide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, pszText, -1, &wide[0], nWide);
  const int nUtf8 = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (nUtf8 <= 0) return pszText;
  std::string utf8(static_cast<size_t>(nUtf8), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], nUtf8, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(nUtf8 - 1));  // without the terminator
  return utf8;
}

// The system's text of an error, e.g. "Path not found. (error 3)".
std::string SystemErrorText(DWORD dwError) {
  char* pszMessage = nullptr;
  const DWORD nChars = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, dwError, 0, reinterpret_cast<LPSTR>(&pszMessage), 0, nullptr);
  std::string text = nChars && pszMessage ? AnsiToUtf8(pszMessage) : std::string();
  if (pszMessage) LocalFree(pszMessage);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty()) text += ' ';
  return text + "(error " + std::to_string(dwError) + ")";
}

// The file version of the program's version block, "1.3.0.270"; none without a block.
std::optional<std::string> DumperVersion() {
  HRSRC hInfo = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16));  // RT_VERSION
  HGLOBAL hData = hInfo ? LoadResource(nullptr, hInfo) : nullptr;
  const char* pData = hData ? static_cast<const char*>(LockResource(hData)) : nullptr;
  if (!pData) return std::nullopt;
  const DWORD cbData = SizeofResource(nullptr, hInfo);
  // VS_FIXEDFILEINFO begins with its signature, on a DWORD boundary.
  const DWORD dwSignature = 0xFEEF04BD;
  for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= cbData; at += 4) {
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, pData + at, sizeof info);
    if (info.dwSignature != dwSignature) continue;
    return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionLS));
  }
  return std::nullopt;
}

// The part of a dump path after its directory (a usable channel name holds no backslash).
std::string FileNameOf(const char* pszPath) {
  const char* pszSlash = std::strrchr(pszPath, '\\');
  return AnsiToUtf8(pszSlash ? pszSlash + 1 : pszPath);
}

std::optional<std::uint64_t> SizeOnDisk(const char* pszPath) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The log's line without its line end, as the record's text of the error.
std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

CSessionRecord::~CSessionRecord() { CloseFile(); }

void CSessionRecord::Attach(IDataClient* pClient) {
  m_dlg.SetTimer(kSessionFlushTimerId, kSessionFlushIntervalMs, &FlushSessionRecordOnTimer);
  if (!pClient || FAILED(pClient->QueryInterface(IID_IDataClientSession,
                                                 reinterpret_cast<void**>(&m_pSession)))) {
    m_pSession = nullptr;
    return;
  }
  m_pSession->AddSessionSink(this, kSessionSinkContext);
}

void CSessionRecord::Detach() {
  m_dlg.KillTimer(kSessionFlushTimerId);
  if (Open()) End(dumper::EndFacts{dumper::EndReason::kDisconnect, {}, {}, {}});
  if (m_pSession) {
    m_pSession->RemoveSessionSink(this);
    m_pSession->Release();
    m_pSession = nullptr;
  }
}

void CSessionRecord::OpenFile(const std::string& path) {
  CloseFile();
  m_path = path;
  m_bWriteFailed = false;
  // Appended to: a second connection within the same second has the same stamp, as its dump
  // files. Write sharing is denied, so that two dumpers never interleave lines in one record.
  HANDLE hFile = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER end = {};
  if (hFile != INVALID_HANDLE_VALUE && !SetFilePointerEx(hFile, LARGE_INTEGER{}, &end, FILE_END)) {
    CloseHandle(hFile);
    hFile = INVALID_HANDLE_VALUE;
  }
  // The event log keeps the lines it has always had: a record that cannot be opened is simply
  // not written (the dump files beside it, in the same directory, report their own failures).
  if (hFile == INVALID_HANDLE_VALUE) return;
  m_hFile = hFile;
  m_nFileBytes = static_cast<std::uint64_t>(end.QuadPart);
}

void CSessionRecord::CloseFile() {
  if (!m_hFile) return;
  Flush();
  CloseHandle(m_hFile);
  m_hFile = nullptr;
}

void CSessionRecord::Flush() {
  m_bWaiting = false;
  const std::string& pending = m_lines.Pending();
  if (pending.empty()) return;
  if (!m_hFile || m_bWriteFailed) {
    m_lines.Taken(pending.size());
    return;
  }
  // Whole lines, none of the writes crossing a page of the file (see WholeLinesFor).
  size_t done = 0;
  while (done < pending.size()) {
    const std::string_view rest(pending.data() + done, pending.size() - done);
    size_t cb = dumper::WholeLinesFor(rest, m_nFileBytes);
    if (cb == 0) cb = rest.size();
    DWORD nWritten = 0;
    if (!WriteFile(m_hFile, rest.data(), static_cast<DWORD>(cb), &nWritten, nullptr) ||
        nWritten != cb) {
      // Cut back to the last whole line and write no more: the record never holds a cut line.
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(m_nFileBytes);
      SetFilePointerEx(m_hFile, at, nullptr, FILE_BEGIN);
      SetEndOfFile(m_hFile);
      m_bWriteFailed = true;
      break;
    }
    m_nFileBytes += cb;
    done += cb;
  }
  m_lines.Taken(pending.size());
}

void CSessionRecord::AfterLine() {
  if (m_lines.TakeUrgent()) {
    Flush();
    return;
  }
  if (m_lines.Pending().empty()) return;
  const DWORD dwNow = GetTickCount();
  if (!m_bWaiting) {
    m_bWaiting = true;
    m_dwWaitingSince = dwNow;
  } else if (dwNow - m_dwWaitingSince >= kSessionFlushIntervalMs) {
    Flush();
  }
}

void CSessionRecord::End(const dumper::EndFacts& facts) {
  m_lines.End(facts, NowNs());
  m_bConnected = false;
  m_bDisconnectPressed = false;
  m_lines.TakeUrgent();
  CloseFile();
}

// ---- the dialog's hooks ----

void CSessionRecord::NoteConnected(const char* pszServerName) {
  // A connection reported without the end of the one before: that one was lost.
  if (Open()) End(dumper::EndFacts{dumper::EndReason::kLost, {}, {}, {}});

  CString strBox;
  m_dlg.m_editOutputDir.GetWindowText(strBox);
  OpenFile(dumper::DumpDirectory(strBox.str()) + "session-" + g_szConnectStamp + ".jsonl");
  m_bConnected = true;
  m_bBinary = m_dlg.m_bBinary;

  const FILETIME utc = UtcNow();
  dumper::ConnectionFacts facts;
  facts.server = AnsiToUtf8(pszServerName);
  facts.utcNs = NsOf(utc);
  facts.localOffsetMinutes = LocalOffsetMinutes(utc);
  facts.stamp = g_szConnectStamp;
  facts.dumperVersion = DumperVersion();
  facts.bBinary = m_bBinary != FALSE;
  DWORD dwVersion = 0;
  char szAddress[64] = "";
  if (m_pSession &&
      m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress) == S_OK) {
    facts.protocol =
        std::to_string(dwVersion >> 24) + "." + std::to_string((dwVersion >> 16) & 0xFF);
    if (szAddress[0]) facts.address = AnsiToUtf8(szAddress);
  }
  m_lines.Connection(facts, facts.utcNs);
  AfterLine();
}

void CSessionRecord::NoteDisconnectPressed() {
  if (Open()) m_bDisconnectPressed = true;
}

void CSessionRecord::NoteDisconnected() {
  // Without OnConnectionEnd (a component without the session interface), the dialog knows only
  // whether its user asked for the end.
  if (!Open()) return;
  End(dumper::EndFacts{
      m_bDisconnectPressed ? dumper::EndReason::kDisconnect : dumper::EndReason::kLost,
      {},
      {},
      {}});
}

void CSessionRecord::NoteOpenResult(LONG nId, DWORD dwError) {
  m_nOpenErrorId = nId;
  m_dwOpenError = dwError;
}

void CSessionRecord::NoteChannelAdded(LONG nId, const char* pszName, double dSampleRate) {
  if (!Open()) return;
  dumper::ChannelFile file;
  file.bBinary = m_dlg.m_bBinary != FALSE;
  const std::string_view name = pszName ? pszName : "";
  if (!HasDumpSlot(nId)) {
    file.error = "id outside 0 to 99";
  } else if (const DumpFileSlot& slot = g_pDumpFiles[nId]; slot.hFile) {
    file.name = FileNameOf(slot.szPath);
    file.fileOffset = slot.blocks.nWholeBytes;
  } else if (!dumper::IsChannelNameUsableInPath(name)) {
    file.error = "name not usable in a file name";
  } else if (slot.szPath[0] == '\0') {
    file.error = "path too long";
  } else {
    file.error = SystemErrorText(m_nOpenErrorId == nId ? m_dwOpenError : ERROR_SUCCESS);
  }
  m_lines.Channel(nId, AnsiToUtf8(pszName), dSampleRate, file, NowNs());
  AfterLine();
}

void CSessionRecord::NoteChannelRemoved(LONG nId) {
  if (!Open()) return;
  m_lines.Removed(nId, NowNs());
  AfterLine();
}

void CSessionRecord::NoteChannelRenamed(LONG nId, const char* pszName) {
  if (!Open()) return;
  m_lines.Rename(nId, AnsiToUtf8(pszName), NowNs());
  AfterLine();
}

void CSessionRecord::NoteRateChanged(LONG nId, double dSampleRate) {
  if (!Open()) return;
  m_lines.Rate(nId, dSampleRate, NowNs());
  AfterLine();
}

void CSessionRecord::NoteBlock(LONG nId, ULONG nCount) {
  if (!Open()) return;
  bool bInFile = false;
  std::uint64_t nFileBytes = 0, nWholeBytes = 0;
  if (HasDumpSlot(nId)) {
    const DumpFileSlot& slot = g_pDumpFiles[nId];
    bInFile = slot.hFile && !slot.bWriteFailed;
    nWholeBytes = slot.blocks.nWholeBytes;
    nFileBytes = nWholeBytes + slot.blocks.cbHeld;
  }
  m_lines.Block(nId, nCount, bInFile, nFileBytes, nWholeBytes, NowNs());
  AfterLine();
}

void CSessionRecord::NotePlayState(dumper::PlayState state) {
  if (!Open()) return;
  m_lines.Play(state, NowNs());
  AfterLine();
}

void CSessionRecord::NoteForm(BOOL bBinary) {
  if (!Open() || (bBinary != FALSE) == (m_bBinary != FALSE)) return;
  m_bBinary = bBinary;
  m_lines.Form(bBinary != FALSE, NowNs());
  AfterLine();
}

void CSessionRecord::NoteDumpWriteError(const char* pszPath) {
  if (!Open() || !pszPath) return;
  std::optional<std::int32_t> id;
  for (int i = 0; i < g_nDumpFiles && !id; ++i) {
    if (pszPath == g_pDumpFiles[i].szPath || std::strcmp(pszPath, g_pDumpFiles[i].szPath) == 0) {
      id = i;
    }
  }
  m_lines.WriteFailed(id, FileNameOf(pszPath),
                      AnsiToUtf8(WithoutLineEnd(dumper::ErrorWritingFileLine(pszPath)).c_str()),
                      SizeOnDisk(pszPath), NowNs());
  AfterLine();
}

// ---- IDataClientSessionSink ----

void CSessionRecord::OnChannelUnit(DWORD, LONG nId, const char* pszUnit) {
  if (!Open()) return;
  m_lines.Unit(nId, pszUnit ? pszUnit : "", NowNs());
  AfterLine();
}

void CSessionRecord::OnBlockTime(DWORD, LONG nId, ULONGLONG nFirstIndex, LONGLONG nServerTimeNs,
                                 ULONG nCount) {
  if (!Open()) return;
  m_lines.NextBlockTime(nId, dumper::BlockTime{nFirstIndex, nServerTimeNs}, nCount);
}

void CSessionRecord::OnEvent(DWORD, LONGLONG nTimeNs, LONGLONG nDurationNs, LONG nChannelId,
                             LONG bHasChannel, const char* pszText) {
  if (!Open()) return;
  std::optional<std::int64_t> duration;
  if (nDurationNs >= 0) duration = nDurationNs;
  std::optional<std::int32_t> id;
  if (bHasChannel) id = nChannelId;
  m_lines.Event(nTimeNs, duration, id, pszText ? pszText : "", NowNs());
  AfterLine();
}

void CSessionRecord::OnConnectionEnd(DWORD, HRESULT hrResult, ULONG nServerReason,
                                     const char* pszServerText) {
  if (!Open()) return;
  // Code 0 is both "nothing said" and the protocol's "other", whose text then says what.
  const bool bServerSaid = nServerReason != DCSR_NONE || (pszServerText && *pszServerText);
  dumper::EndFacts facts;
  if (hrResult == S_OK) {
    facts.reason = dumper::EndReason::kDisconnect;
  } else {
    facts.reason = bServerSaid ? dumper::EndReason::kServer : dumper::EndReason::kLost;
    facts.result = static_cast<std::int32_t>(hrResult);
  }
  if (bServerSaid) {
    facts.serverReason = pszServerText ? pszServerText : "";
    facts.serverReasonCode = nServerReason;
  }
  End(facts);
}

void CALLBACK FlushSessionRecordOnTimer(HWND hWnd, UINT, UINT_PTR, DWORD) {
  if (CDumperDlg* pDlg = static_cast<CDumperDlg*>(CWnd::FromHandlePermanent(hWnd))) {
    pDlg->m_sessionRecord.Flush();
  }
}
