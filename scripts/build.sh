#!/usr/bin/env bash
# Builds both trees: build/native (portable code, data server, native tests) and build/win32
# (the Windows programs, cross-compiled with mingw-w64). The Windows tree's end-to-end tests also
# use native programs of the native tree (the data server's replay of recordings).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
cmake -S "$top" -B "$top/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/native" -j "$jobs"
cmake -S "$top" -B "$top/build/win32" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
      -DDUMPER_NATIVE_BUILD_DIR="$top/build/native" >/dev/null
cmake --build "$top/build/win32" -j "$jobs"
