# shellcheck shell=bash
# Sourced by the reliability tests: the real Dumper.exe, started and driven from outside, and the
# processes around it. Every process is started here and ended by its own pid.
#
#   rel_init BUILD_DIR WORKDIR   paths of the build's programs; a fresh WORKDIR; the exit trap;
#                                a free discovery port of the run's own (discovery_port, also
#                                DATACLIENT_DISCOVERY_PORT), so that no other run's beacons reach
#                                this dumper and none of ours reach another's; with
#                                WINE_RUN_OWN_SERVER=1 (a test that kills a data server on
#                                purpose) a copy of WINE_TEMPLATE and a wineserver of its own,
#                                whose list at its stop of what a killed program left in it stays
#                                in the test's output
#   start_dumper DIR             Dumper.exe with DIR as its current (output) directory
#   stop_dumper                  closes the dialog and waits for the process
#   kill_dumper                  kill -9 of the dumper's wine process
#   start_second_dumper DIR [same]  another Dumper.exe: in a Wine prefix and wineserver of its
#                                own (copied from WINE_TEMPLATE), or with "same" in this one,
#                                where each driver step then names its dumper (DUMPER_PID)
#   driver2 STEP ARGS...         one step of dumper-driver against the second dumper
#   stop_second_dumper           closes it and stops its wineserver
#   start_server NAME ARGS...    the Windows data server; sets server_port
#   start_listener VAR OUT WHAT CMD...  a helper server of ours; sets VAR to its port
#   kill_server                  kill -9 of the server's wine process: a crash, for the tests
#                                of a server's loss
#   stop_server                  Ctrl+C to the server, as its operator would end it; every other
#                                end of a server (the exit trap ends those left in server_pids so)
#   driver STEP ARGS...          one step of dumper-driver
#   log_count LINE               how many lines of the event log are exactly LINE
#   wait_log_count LINE N SECS   until the log holds LINE at least N times
#   rss_kb / hwm_kb              resident and peak memory of the dumper's wine process
#   now_ms                       a monotonic-enough clock for intervals
#   fail / skip / pass           the outcome (skip exits 0 and says why)

# The controls the tests touch (res/resource.h).
ID_LOG=1000
# wine_prefix_own and wineserver_stop, for a test with a wineserver of its own.
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts/wine-env.sh"

ID_CONNECT=1001
ID_DISCONNECT=1003
ID_SERVER=1004
ID_AUTO_CONNECT=1005
ID_OUTPUT_DIR=1011
ID_TEXT=1008
ID_BINARY=1009

rel_init() {
  build=$(cd "$1" && pwd)
  work=$2
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  dumper_exe=$build/dialog/Dumper.exe
  dll=$build/component/DataClient.dll
  server_exe=$build/server/data-server.exe
  driver_exe=$build/tools/dumper-driver/dumper-driver.exe
  verify_exe=$build/tests/wine/reliability/dump_verify.exe
  probe_exe=$build/tests/wine/reliability/process_probe.exe
  rm -rf "$work" && mkdir -p "$work" || exit 1
  discovery_port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])') || { echo "FAIL: no free discovery port"; exit 1; }
  export DATACLIENT_DISCOVERY_PORT=$discovery_port
  dumper_pid="" server_pid="" server_pids=() extra_pids=() dumper2_pid="" dumper2_winpid="" prefix2=""
  own_prefix=""
  trap rel_cleanup EXIT
  if [ "${WINE_RUN_OWN_SERVER:-}" = 1 ] && [ -f "${WINE_TEMPLATE:-}/.ready" ]; then
    own_prefix=$work/prefix-own
    wine_prefix_own "$own_prefix" || fail "own prefix"
  fi
  wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"
}

rel_cleanup() {
  local pid
  end_servers $server_pid "${server_pids[@]}"
  for pid in $dumper_pid $dumper2_pid "${extra_pids[@]}"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  done
  [ -n "$prefix2" ] && WINEPREFIX=$prefix2 wineserver -k 2>/dev/null
  wait 2>/dev/null
  if [ -n "$own_prefix" ]; then
    wineserver_stop
    rm -rf "$own_prefix"
  fi
}

fail() {
  echo "FAIL: $*"
  if [ -n "$dumper_pid" ]; then
    echo "--- dumper log (last 40 lines)"
    driver log 2>/dev/null | tail -n 40
  fi
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 0
}
pass() {
  echo "PASS"
  exit 0
}

driver() { wine "$driver_exe" "$@" </dev/null | tr -d '\r'; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# start_listener VAR OUT WHAT CMD...: CMD in the background, its output in OUT; waits for its
# "listening PORT" line and sets VAR to PORT.
start_listener() {
  local _var=$1 _out=$2 _what=$3 _port="" _i
  shift 3
  "$@" >"$_out" 2>&1 &
  extra_pids+=($!)
  for _i in $(seq 1 100); do
    _port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$_out")
    [ -n "$_port" ] && break
    sleep 0.05
  done
  [ -n "$_port" ] || fail "$_what did not start"
  printf -v "$_var" %s "$_port"
}

start_dumper() {
  (cd "$1" && exec wine "$dumper_exe" </dev/null >/dev/null 2>&1) &
  dumper_pid=$!
  driver find 60 >/dev/null || fail "no dumper window"
}

stop_dumper() {
  driver close 30 || fail "the dumper did not close"
  wait "$dumper_pid" 2>/dev/null
  dumper_pid=""
}

kill_dumper() {
  kill -9 "$dumper_pid"
  wait "$dumper_pid" 2>/dev/null
  dumper_pid=""
}

# The second dumper's prefix is made once per run; its wineserver stays up until the end. It
# gets a discovery port of its own, like the first.
start_second_dumper() {
  local dir=$1 mode=${2:-own} port2 first i
  port2=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])') || fail "no free discovery port"
  if [ "$mode" = same ]; then
    first=$(driver pid) || fail "no first dumper"
    (cd "$dir" && DATACLIENT_DISCOVERY_PORT=$port2 exec wine "$dumper_exe" </dev/null \
        >/dev/null 2>&1) &
    dumper2_pid=$!
    for i in $(seq 1 600); do
      dumper2_winpid=$(driver pids | grep -vx "$first" | head -n 1)
      [ -n "$dumper2_winpid" ] && break
      sleep 0.1
    done
    [ -n "$dumper2_winpid" ] || fail "no second dumper window"
    export DUMPER_PID=$first  # every driver step from now on names the first dumper
    return 0
  fi
  [ -n "${WINE_TEMPLATE:-}" ] && [ -f "$WINE_TEMPLATE/.ready" ] || skip "no Wine prefix template"
  if [ -z "$prefix2" ]; then
    prefix2=$work/prefix2
    cp -a "$WINE_TEMPLATE" "$prefix2" || fail "second prefix"
    WINEPREFIX=$prefix2 wineserver -p || fail "second wineserver"
    WINEPREFIX=$prefix2 wine regsvr32 /s "$(winepath -w "$dll")" </dev/null ||
        fail "regsvr32 in the second prefix"
  fi
  (cd "$dir" && WINEPREFIX=$prefix2 DATACLIENT_DISCOVERY_PORT=$port2 exec wine "$dumper_exe" \
      </dev/null >/dev/null 2>&1) &
  dumper2_pid=$!
  driver2 find 60 >/dev/null || fail "no second dumper window"
}

driver2() {
  WINEPREFIX=${prefix2:-$WINEPREFIX} DUMPER_PID=$dumper2_winpid wine "$driver_exe" "$@" \
      </dev/null | tr -d '\r'
}

stop_second_dumper() {
  driver2 close 30 || fail "the second dumper did not close"
  wait "$dumper2_pid" 2>/dev/null
  dumper2_pid=""
}

# start_server NAME ARGS...: the Windows data server under NAME, its standard output in
# $work/server.out (server_port from its first line), its log appended to $work/server.err.
start_server() {
  local name=$1
  shift
  wine "$server_exe" --name "$name" --port 0 "$@" >"$work/server.out" 2>>"$work/server.err" \
      </dev/null &
  server_pid=$!
  local i
  for i in $(seq 1 200); do
    server_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "the data server did not start: $(cat "$work/server.err")"
}

kill_server() {
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

stop_server() {
  end_servers "$server_pid"
  server_pid=""
}

# end_servers PID...: Ctrl+C (SIGINT, which Wine hands to the program as a console's Ctrl+C) to
# each Windows data server, and a kill for any still running 10 s later. A Wine program killed
# with a socket operation under way now and then leaves that socket, its completion port and its
# dead thread in the wineserver, which prints them all when it stops.
end_servers() {
  local pid i
  for pid in "$@"; do [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; done
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    for i in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  return 0
}

log_count() { driver log | grep -cxF -- "$1"; }

wait_log_count() {
  local line=$1 n=$2 deadline=$(($(now_ms) + $3 * 1000))
  while [ "$(log_count "$line")" -lt "$n" ]; do
    [ "$(now_ms)" -gt "$deadline" ] && return 1
    sleep 0.05
  done
  return 0
}

proc_status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null; }
rss_kb() { proc_status_kb "$dumper_pid" VmRSS; }
hwm_kb() { proc_status_kb "$dumper_pid" VmHWM; }
