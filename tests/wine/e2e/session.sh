# session.sh: what the end-to-end scripts share; sourced after setting `work` (the run's folder),
# `dumper` (Dumper.exe) and `driver_exe` (tools/dumper-driver). The programs started here are
# stopped by their pids when the script exits.
#
#   session_begin                fresh $work; the exit trap
#   free_discovery_port          sets and exports a discovery port of this run's own (a free
#                                UDP port), so that no other run's servers reach this dumper
#   fail MESSAGE                 prints it with the dumper's and the server's logs, exits 1
#   driver STEP ...              one step of tools/dumper-driver
#   server_started PID           the data server whose pid the exit trap ends
#   start_dumper DIR             starts the dumper with DIR as its current (output) directory
#   connect_to NAME              waits for NAME in the server box, then presses Connect
#   disconnect_and_close         Disconnect, the log saved to $work/log.txt (LF line ends), close

session_server_pid="" session_dumper_pid=""

session_cleanup() {
  [ -n "$session_dumper_pid" ] && kill "$session_dumper_pid" 2>/dev/null
  [ -n "$session_server_pid" ] && kill "$session_server_pid" 2>/dev/null
  wait 2>/dev/null
}

session_begin() {
  rm -rf "$work" && mkdir -p "$work" || exit 1
  trap session_cleanup EXIT
}

free_discovery_port() {
  discovery_port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])') || fail "no free discovery port"
  export DATACLIENT_DISCOVERY_PORT=$discovery_port
}

fail() {
  echo "FAIL: $*"
  [ -f "$work/log.txt" ] && { echo "--- dumper log"; cat "$work/log.txt"; }
  [ -f "$work/server.err" ] && { echo "--- server log"; cat "$work/server.err"; }
  exit 1
}

driver() { wine "$driver_exe" "$@" </dev/null; }

server_started() { session_server_pid=$1; }

start_dumper() {
  (cd "$1" && exec wine "$dumper" </dev/null >/dev/null 2>&1) &
  session_dumper_pid=$!
  driver find 60 || fail "no dumper window"
}

connect_to() {
  [ "$(driver wait-server 30 | tr -d '\r')" = "$1" ] || fail "the server box did not show $1"
  driver click 1001 || fail "Connect"
}

disconnect_and_close() {
  driver click 1003 || fail "Disconnect"
  driver wait-log "Disconnected" 30 >/dev/null || fail "no Disconnected"
  driver log | tr -d '\r' >"$work/log.txt"
  driver close 30 || fail "the dumper did not close"
  wait "$session_dumper_pid"
  session_dumper_pid=""
}
