// BenchCommon.h: what the benchmark programs share.
//
//   Seconds            a monotonic clock (QueryPerformanceCounter) in seconds
//   ProcessCpuSeconds  user + system time of this process
//   LinuxCpuSeconds    the same of a Linux process (the wineserver) from its /proc entry
//   WinsockSession     WSAStartup / WSACleanup
//   ParseHostPort      "127.0.0.1:PORT" into an IPv4 socket address
//   Result             one line of key=value figures on standard output, for scripts/benchmark.sh
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

inline double Seconds() {
  static LARGE_INTEGER s_freq = {};
  if (s_freq.QuadPart == 0) QueryPerformanceFrequency(&s_freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(s_freq.QuadPart);
}

// Seconds of CPU (user + system, all threads) of this process. Wine fills GetProcessTimes from
// the kernel's figures for the process's threads, system time included.
inline double ProcessCpuSeconds() {
  FILETIME ftCreation, ftExit, ftKernel, ftUser;
  if (!GetProcessTimes(GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser)) return -1;
  const auto ticks = [](const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  };
  return static_cast<double>(ticks(ftKernel) + ticks(ftUser)) / 1e7;
}

// Seconds of CPU (user + system) of the Linux process `pid`, read from its /proc entry through
// Wine's Z: drive. Not for this process: Wine has the wineserver open files, so "self" there is
// the wineserver. -1 when it cannot be read.
inline double LinuxCpuSeconds(const char* pszPid) {
  const std::string path = std::string("Z:\\proc\\") + pszPid + "\\stat";
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (!pFile) return -1;
  char szLine[1024];
  const size_t n = std::fread(szLine, 1, sizeof szLine - 1, pFile);
  std::fclose(pFile);
  szLine[n] = '\0';
  // The command name in parentheses may hold spaces; the fields count from its closing one.
  const char* p = std::strrchr(szLine, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // After ")": state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt,
  // utime, stime (in clock ticks of 1/100 s).
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / 100.0;
}

// CPU seconds of the wineserver of this prefix, when scripts/benchmark.sh told its pid.
inline double WineserverCpuSeconds() {
  const char* pszPid = std::getenv("BENCH_WINESERVER_PID");
  return pszPid && *pszPid ? LinuxCpuSeconds(pszPid) : -1;
}

class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    m_bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (m_bStarted) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool Started() const { return m_bStarted; }

 private:
  bool m_bStarted = false;
};

// "a.b.c.d:port" only: the benchmarks talk to a server on loopback.
inline bool ParseHostPort(const char* pszText, sockaddr_in& addr) {
  const char* pColon = std::strrchr(pszText, ':');
  if (!pColon) return false;
  const std::string host(pszText, pColon);
  const unsigned long port = std::strtoul(pColon + 1, nullptr, 10);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = inet_addr(host.c_str());
  return port > 0 && port < 65536 && addr.sin_addr.s_addr != INADDR_NONE;
}

// "result NAME key=value key=value ..." on one line, flushed at once.
class Result {
 public:
  explicit Result(const char* pszName) : m_line(std::string("result ") + pszName) {}
  Result& Add(const char* pszKey, double value) {
    char szValue[64];
    std::snprintf(szValue, sizeof szValue, "%.10g", value);
    return Add(pszKey, szValue);
  }
  Result& Add(const char* pszKey, const char* pszValue) {
    m_line += ' ';
    m_line += pszKey;
    m_line += '=';
    m_line += pszValue;
    return *this;
  }
  void Print() const {
    std::printf("%s\n", m_line.c_str());
    std::fflush(stdout);
  }

 private:
  std::string m_line;
};

}  // namespace bench
