#!/usr/bin/env bash
# Hostile names through every door into the dumper: beacons (control characters, lines copied
# from the log's own texts, names of the form of an address, the name of a live server with
# another port, a forged goodbye), a hand-shake whose server name breaks the line, and channel
# announcements and renames of such names (hostile_names.py). The event log must hold exactly the
# session's own lines, every control character of a name escaped, nothing forged; and no
# connection may go anywhere but to the address the user typed or the server that really owns
# the name.
#
#   hostile_names_e2e.sh BUILD_DIR WORKDIR
set -uo pipefail
here_discovery=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_discovery/../reliability/lib.sh"
rel_init "$1" "$2"
hostile="$here_discovery/hostile_names.py"
mkdir -p "$work/out"
outdir=$(winepath -w "$work/out")
id_connected_to=1007  # IDC_CONNECTED_TO

start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$outdir" || fail "output directory"
start_server "Real Rack" --beacon-to 127.255.255.255:$discovery_port --beacon-interval-ms 200 \
    --initial-state paused --channel 0:Real0:1000
real_port=$server_port
driver wait-log "Server added: Real Rack" 10 >/dev/null || fail "the real server was not listed"

start_listener own_port "$work/hostile.out" "the hostile server" python3 "$hostile" serve
python3 "$hostile" beacons "$discovery_port" "Real Rack" "$real_port" "$own_port" 1.5 \
    >"$work/beacons.out" || fail "the hostile beacons were not sent"

# connect TEXT: types TEXT into the server box and presses Connect.
connect() {
  driver set-text $ID_SERVER "$1" || fail "server box"
  driver click $ID_CONNECT || fail "Connect to $1"
}
disconnect() {
  driver click $ID_DISCONNECT || fail "Disconnect"
  wait_log_count "Disconnected" "$1" 10 || fail "no Disconnected after Disconnect"
}

# The live server's name, and its address typed, both reach the live server.
connect "Real Rack"
wait_log_count "Paused" 1 10 || fail "the connection by name did not play"
[ "$(driver text $id_connected_to)" = "Real Rack" ] || fail "connected to $(driver text $id_connected_to), not Real Rack"
disconnect 1
connect "127.0.0.1:$real_port"
wait_log_count "Paused" 2 10 || fail "the connection by address did not play"
[ "$(driver text $id_connected_to)" = "Real Rack" ] || fail "connected to $(driver text $id_connected_to), not Real Rack"
disconnect 2
grep -q '^connection' "$work/hostile.out" && fail "a beacon led a connection to the hostile server"

# The hostile server: a hello whose name breaks the line, then channels of hostile names.
connect "127.0.0.1:$own_port"
wait_log_count "Connection failed: 0x8007000d" 1 10 || fail "the hostile hello was not refused"
connect "127.0.0.1:$own_port"
wait_log_count "Paused" 3 10 || fail "the hostile channels never arrived"
disconnect 3

python3 "$hostile" expect "$outdir" "$real_port" "$own_port" >"$work/expected.log"
driver log | sed -E 's/-[0-9]{8}_[0-9]{6}\.txt$/-{STAMP}.txt/' >"$work/actual.log"
diff "$work/expected.log" "$work/actual.log" >"$work/log.diff" ||
    fail "the log is not the session's own lines: $(head -n 20 "$work/log.diff")"
[ "$(grep -c '^connection' "$work/hostile.out")" -eq 2 ] ||
    fail "the hostile server was reached $(grep -c '^connection' "$work/hostile.out") times, not 2"
echo "$(cat "$work/beacons.out") hostile beacons, none believed; $(wc -l <"$work/expected.log") log lines as expected"
pass
