#include "server/Log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace server {

void Log(const char* format, ...) {
  static const auto start = std::chrono::steady_clock::now();
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[1200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[%9.3f] %s\n", t, line);
  std::fflush(stderr);
}

}  // namespace server
