#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (CTest's cross-compiling emulator).
# The calling script sets WINEPREFIX and DISPLAY; run by hand it falls back to the build's prefix.
#
# The program's output goes through a file that is followed until the program ends, not straight
# into the caller's pipe: when a test program opens the first window after Wine's desktop has
# closed, Wine starts the desktop's process (explorer.exe) from it, and that process inherits the
# program's output and outlives it. On the caller's pipe it kept CTest waiting for the end of the
# output until the test's timeout, long after the program had passed.
#
# With WINE_RUN_OWN_SERVER=1 (the tests that kill a Windows data server on purpose) the program
# runs in a copy of the prefix template (WINE_TEMPLATE) with a wineserver of its own, stopped at
# the end: a Wine program killed with a socket operation under way now and then leaves objects
# that the wineserver lists when it stops, and that list then stays in this program's output.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/../build/win32/wineprefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}

own=""
if [ "${WINE_RUN_OWN_SERVER:-}" = 1 ] && [ -f "${WINE_TEMPLATE:-}/.ready" ]; then
  . "$here/wine-env.sh"
  own=$(mktemp -d "${TMPDIR:-/tmp}/wine-own.XXXXXX") || exit 1
  wine_prefix_own "$own" || exit 1
fi
own_server_stop() {
  [ -n "$own" ] || return 0
  wineserver_stop
  rm -rf "$own"
}

out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || { wine "$@"; status=$?; own_server_stop; exit $status; }
exec 3<&0
wine "$@" <&3 >"$out" 2>&1 &
pid=$!
exec 3<&-
# Ends CTest's timeout or Ctrl+C cleanly: the program first, then the follower.
trap 'kill "$pid" 2>/dev/null' TERM INT
tail -s 0.1 -n +1 -f --pid="$pid" "$out" &
follower=$!
wait "$pid"
status=$?
wait "$follower"
rm -f "$out"
own_server_stop
exit "$status"
