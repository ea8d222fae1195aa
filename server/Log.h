// Log.h: the data server's log, one line per event on standard error, stamped with the seconds
// since start. Standard output is kept for the machine-readable lines.
#pragma once

namespace server {

void Log(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace server
