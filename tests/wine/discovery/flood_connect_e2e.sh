#!/usr/bin/env bash
# A Connect after a flood of datagrams on the discovery port behaves as one without it: for each
# kind of flood (forged goodbyes of the live server, beacons of refused names, both), 4 s of
# datagrams as fast as a native program sends them (about 200,000 a second here), then, 1 s
# later, Connect by the server's address must be "Connected" within 3 s. Measured from the
# driver's click to the log line: about 250 ms after such a flood, and 5.9 to 7 s while every
# datagram read left a notification queued ahead of the connection's (the component's own
# timeout of 5 s could not even fire). The dialog must answer throughout.
#
#   flood_connect_e2e.sh BUILD_DIR WORKDIR
set -uo pipefail
here_discovery=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_discovery/../reliability/lib.sh"
rel_init "$1" "$2"
neighbour="$here_discovery/neighbour.py"
mkdir -p "$work/out"

start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out")" || fail "output directory"
start_server "Real Rack" --beacon-to 127.255.255.255:$discovery_port --beacon-interval-ms 200 \
    --initial-state paused --channel 0:Real0:1000
driver wait-log "Server added: Real Rack" 10 >/dev/null || fail "the real server was not listed"

connected=0
for kind in goodbye refused mixed; do
  python3 "$neighbour" flood "$discovery_port" "$kind" 4 "Real Rack" "$server_port" \
      >"$work/flood-$kind.out" &
  flooder=$!
  extra_pids+=("$flooder")
  # The dialog answers while the flood lasts (a message sent to its window and back).
  slowest=0
  while kill -0 "$flooder" 2>/dev/null; do
    t0=$(now_ms)
    driver text $ID_SERVER >/dev/null || fail "the dialog did not answer during the $kind flood"
    t=$(($(now_ms) - t0))
    [ "$t" -gt "$slowest" ] && slowest=$t
    sleep 0.2
  done
  wait "$flooder"
  sleep 1
  driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
  t0=$(now_ms)
  driver click $ID_CONNECT || fail "Connect after the $kind flood"
  connected=$((connected + 1))
  if ! wait_log_count "Connected" "$connected" 3; then
    fail "no connection within 3 s after the $kind flood ($(cat "$work/flood-$kind.out")): $(driver log | tail -n 3 | tr '\n' '|')"
  fi
  echo "$kind flood: $(cat "$work/flood-$kind.out"); dialog answered within ${slowest} ms; connected in $(($(now_ms) - t0)) ms"
  driver click $ID_DISCONNECT || fail "Disconnect"
  wait_log_count "Disconnected" "$connected" 10 || fail "no Disconnected"
done
[ "$(log_count "Connection failed: 0x80072746")" -eq 0 ] || fail "a connection was reset"
pass
