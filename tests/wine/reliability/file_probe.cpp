// file_probe: another program's view of a dump file, for the tests of one writer per file.
//
//   file_probe hold-write FILE SECONDS  opens FILE for writing (sharing read and write, as an
//                                       ordinary program does), prints "held" and keeps it open
//   file_probe open-write FILE          tries to open FILE for writing as a second writer would
//                                       (append, sharing read and write); prints "opened" or
//                                       "refused ERROR"
//   file_probe read FILE                opens FILE for reading while it may be written, reads it
//                                       whole and prints "read BYTES", or "refused ERROR"
//   file_probe time-write FILE BYTES N  N writes of BYTES each with one WriteFile; prints
//                                       "writes N bytes B us_per_write U"
//
// Exit status 0 when the probe did what it says, 1 when it was refused, 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

HANDLE OpenForWriting(const char* pszPath) {
  return CreateFileA(pszPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int Refused() {
  std::printf("refused %lu\n", static_cast<unsigned long>(GetLastError()));
  return 1;
}

int HoldWrite(const char* pszPath, int nSeconds) {
  HANDLE h = OpenForWriting(pszPath);
  if (h == INVALID_HANDLE_VALUE) return Refused();
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(nSeconds) * 1000);
  CloseHandle(h);
  return 0;
}

int OpenWrite(const char* pszPath) {
  HANDLE h = CreateFileA(pszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Refused();
  std::printf("opened\n");
  CloseHandle(h);
  return 0;
}

int Read(const char* pszPath) {
  HANDLE h = CreateFileA(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Refused();
  std::vector<char> chunk(1 << 16);
  unsigned long long nTotal = 0;
  DWORD nRead = 0;
  BOOL bOk;
  while ((bOk = ReadFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &nRead, nullptr)) &&
         nRead > 0) {
    nTotal += nRead;
  }
  CloseHandle(h);
  if (!bOk) return Refused();
  std::printf("read %llu\n", nTotal);
  return 0;
}

int TimeWrite(const char* pszPath, size_t cbWrite, int nWrites) {
  HANDLE h = CreateFileA(pszPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Refused();
  std::vector<char> data(cbWrite, '7');
  LARGE_INTEGER freq, start, end;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < nWrites; ++i) {
    DWORD nWritten = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(cbWrite), &nWritten, nullptr) ||
        nWritten != cbWrite) {
      CloseHandle(h);
      return Refused();
    }
  }
  QueryPerformanceCounter(&end);
  CloseHandle(h);
  const double dUs =
      static_cast<double>(end.QuadPart - start.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
  std::printf("writes %d bytes %zu us_per_write %.1f\n", nWrites, cbWrite, dUs / nWrites);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) {
    const char* pszMode = argv[1];
    const char* pszPath = argv[2];
    if (std::strcmp(pszMode, "hold-write") == 0 && argc == 4)
      return HoldWrite(pszPath, std::atoi(argv[3]));
    if (std::strcmp(pszMode, "open-write") == 0 && argc == 3) return OpenWrite(pszPath);
    if (std::strcmp(pszMode, "read") == 0 && argc == 3) return Read(pszPath);
    if (std::strcmp(pszMode, "time-write") == 0 && argc == 5)
      return TimeWrite(pszPath, std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: file_probe hold-write FILE SECONDS | open-write FILE | read FILE | "
               "time-write FILE BYTES N\n");
  return 2;
}
