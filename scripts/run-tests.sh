#!/usr/bin/env bash
# Every test: installs what is missing, builds both trees, runs the native tests, builds and runs
# the receive queue's tests under ThreadSanitizer (a tree of their own, build/tsan), then the
# Windows tests under Wine on a private Xvfb display with a warm wineserver.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh" || exit 1
bash "$top/scripts/build.sh" || exit 1

status=0
echo "== native tests"
ctest --test-dir "$top/build/native" --output-on-failure -j "$(nproc)" || status=1

echo "== the receive queue under ThreadSanitizer (build/tsan)"
{ cmake -S "$top/tests/tsan" -B "$top/build/tsan" >/dev/null &&
    cmake --build "$top/build/tsan" -j "$(nproc)" >/dev/null &&
    ctest --test-dir "$top/build/tsan" --output-on-failure; } || status=1

echo "== Windows tests under Wine"
. "$top/scripts/wine-env.sh"
wine_env_init "$top/build/win32"
trap wine_env_stop EXIT
# The wineserver's own output goes to a file, read at the end (below).
wineserver_log=$top/build/win32/wineserver.log
: >"$wineserver_log"
wine_template_ensure && wine_prefix_fresh && xvfb_start && wineserver_start "$wineserver_log" ||
  exit 1
# One at a time: the tests share the prefix, the display and loopback discovery ports.
# Every test sets a timeout of its own; this one is for any that does not.
ctest --test-dir "$top/build/win32" --output-on-failure --timeout 900 || status=1
# Every test ends the Windows programs it started; one still running here is a test's fault (and
# Wine would print a dump of its objects when the wineserver stops).
left=$(wine_prefix_report | grep -v -e 'Xvfb' -e 'wineserver' -e 'explorer.exe' -e 'services.exe' \
  -e 'winedevice.exe' -e 'plugplay.exe' -e 'svchost.exe' -e 'rpcss.exe' -e 'conhost.exe')
[ -n "$left" ] && printf 'Windows programs the tests left running:\n%s\n' "$left"
# Wine and Xvfb end before the summary, so that it is the last line of the run.
wine_env_stop
# At its stop the wineserver lists the objects that no program holds any more but that it could
# not free: now and then a program killed with a socket operation under way on a completion port
# leaves its socket, the port, its dead thread and the process. The tests end every data server
# with Ctrl+C, and those that kill one on purpose have a wineserver of their own: such objects
# here are a test's fault, counted in one line; anything else the server wrote is shown whole.
leaked=$(grep -cE '^0x[0-9a-f]+:[0-9]+: Process id=' "$wineserver_log")
grep -vE '^0x[0-9a-f]+:[0-9]+: ' "$wineserver_log"
[ "$leaked" -gt 0 ] &&
  echo "The wineserver kept the objects of $leaked killed program(s) at its stop: $wineserver_log"

[ $status -eq 0 ] && echo "All tests passed." || echo "Some tests FAILED."
exit $status
