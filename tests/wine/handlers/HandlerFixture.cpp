/*
 * Gives the dump file tests directories of their own and shows them files and the dialog's log
 * from outside. Files are read and measured by path, apart from the writer's stream, so bytes
 * still waiting in its buffer don't appear. The log helpers cut the harness's text into lines, and
 * PumpFor keeps messages moving while a test waits.
 */
#include "tests/wine/handlers/HandlerFixture.h"

#include <algorithm>
#include <cstring>

ScratchDir::ScratchDir() {
  static int s_nCount = 0;
  char szTemp[MAX_PATH];
  GetTempPathA(sizeof szTemp, szTemp);
  std::string base(szTemp);
  if (!base.empty() && base.back() == '\\') base.pop_back();
  // The count goes up on every try, so a name left behind by an earlier process with the same id
  // is passed over: _1 exists, _2 is tried.
  for (;;) {
    m_path =
        base + "\\dump" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++s_nCount);
    if (CreateDirectoryA(m_path.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "cannot make " << m_path;
      break;
    }
  }
}

ScratchDir::~ScratchDir() {
  // RemoveDirectoryA takes only an empty directory, so the files go first.
  for (const std::string& name : FileNames()) DeleteFileA(File(name).c_str());
  RemoveDirectoryA(m_path.c_str());
}

std::vector<std::string> ScratchDir::FileNames() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE hFind = FindFirstFileA((m_path + "\\*").c_str(), &fd);
  if (hFind == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.cFileName);
  } while (FindNextFileA(hFind, &fd));
  FindClose(hFind);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Without FILE_SHARE_WRITE the open would fail while a dump file is still open for writing.
  HANDLE hFile = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD nRead = 0;
  while (ReadFile(hFile, buffer, sizeof buffer, &nRead, nullptr) && nRead > 0) {
    bytes.append(buffer, nRead);
  }
  CloseHandle(hFile);
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  HANDLE hFile = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << path;
  DWORD nWritten = 0;
  WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
  CloseHandle(hFile);
}

long long FileSizeOnDisk(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // Widened before the shift, which would otherwise span the whole 32-bit type; a high part of 1
  // gives 4294967296.
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Lines LogLines(const DialogHarness& h) {
  const std::string text = h.LogText();
  Lines lines;
  size_t nStart = 0;
  while (nStart < text.size()) {
    const size_t nEnd = text.find("\r\n", nStart);
    if (nEnd == std::string::npos) {
      // The mark makes an unfinished last line differ from the same line properly ended.
      lines.push_back(text.substr(nStart) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(nStart, nEnd - nStart));
    nStart = nEnd + 2;
  }
  return lines;
}

std::string LastLogLine(const DialogHarness& h) {
  const Lines lines = LogLines(h);
  return lines.empty() ? std::string() : lines.back();
}

std::string RawBytes(const std::vector<double>& samples) {
  std::string bytes(samples.size() * sizeof(double), '\0');
  if (!samples.empty()) std::memcpy(&bytes[0], samples.data(), bytes.size());
  return bytes;
}

void PumpFor(const DialogHarness& h, DWORD ms) {
  const DWORD dwStart = GetTickCount();
  // The unsigned difference survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  while (GetTickCount() - dwStart < ms) {
    h.Pump();
    Sleep(5);
  }
}
