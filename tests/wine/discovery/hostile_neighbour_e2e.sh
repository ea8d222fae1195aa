#!/usr/bin/env bash
# Another program on the same machine against the dumper's discovery (neighbour.py), loopback
# only, every flood bounded:
#   1. beacons of names that spell the real server's address (127.1:PORT, 2130706433:PORT, the
#      machine's own name with :PORT, [::1]:PORT, blanks around, ...): typed into the server box,
#      each reaches the real server or fails on its own, and never the neighbour's server;
#   2. forged goodbyes of the live server (its name, address and port, as every program on the
#      machine sees them) followed by beacons of its name for the neighbour's port: every
#      Connect by the name reaches the real server, which is never removed from the list;
#   3. 128 datagrams a second of 64 invented names: a server started during the flood is
#      listed, and Connect by its name reaches it;
#   4. a server hello whose name reads as an address is refused like such a beacon.
#
#   hostile_neighbour_e2e.sh BUILD_DIR WORKDIR
set -uo pipefail
here_discovery=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_discovery/../reliability/lib.sh"
rel_init "$1" "$2"
neighbour="$here_discovery/neighbour.py"
mkdir -p "$work/out"
id_connected_to=1007  # IDC_CONNECTED_TO

start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out")" || fail "output directory"
start_server "Real Rack" --beacon-to 127.255.255.255:$discovery_port --beacon-interval-ms 200 \
    --initial-state paused --channel 0:Real0:1000
real_port=$server_port
driver wait-log "Server added: Real Rack" 10 >/dev/null || fail "the real server was not listed"
start_listener own_port "$work/forger.out" "the neighbour's server" python3 "$neighbour" serve Forged
forger_connections() { grep -c '^connection' "$work/forger.out"; }

# outcomes: the number of connection outcomes in the log so far.
outcomes() { driver log | grep -cE '^(Connected|Connection failed: 0x[0-9a-f]{8})$'; }
# attempt TEXT: types TEXT, presses Connect, waits for its outcome; disconnects if it connected.
# Prints the outcome and "Connected To:".
attempt() {
  local before deadline line
  before=$(outcomes)
  driver set-text $ID_SERVER "$1" || fail "server box"
  driver click $ID_CONNECT || fail "Connect to [$1]"
  deadline=$(($(now_ms) + 10000))
  while [ "$(outcomes)" -le "$before" ]; do
    [ "$(now_ms)" -gt "$deadline" ] && fail "no outcome for [$1]"
    sleep 0.05
  done
  line=$(driver log | grep -E '^(Connected|Connection failed: 0x[0-9a-f]{8})$' | tail -n 1)
  echo "$line|$(driver text $id_connected_to)"
  if [ "$line" = Connected ]; then
    local n
    n=$(log_count Disconnected)
    driver click $ID_DISCONNECT || fail "Disconnect"
    wait_log_count "Disconnected" $((n + 1)) 10 || fail "no Disconnected after [$1]"
  fi
}

# 1. Beacons of every spelling of the real server's address, naming the neighbour's port.
mapfile -t spellings < <(python3 "$neighbour" spellings "$real_port")
python3 "$neighbour" beacons "$discovery_port" "$own_port" 60 "${spellings[@]}" \
    >"$work/spelling-beacons.out" &
beaconer=$!
extra_pids+=("$beaconer")
sleep 1.5
for text in "${spellings[@]}"; do
  result=$(attempt "$text")
  echo "[$text]: $result"
  case "$result" in
    "Connected|Real Rack" | "Connection failed: "*"|") ;;
    *) fail "[$text] reached $result" ;;
  esac
done
kill "$beaconer"
wait "$beaconer" 2>/dev/null
[ "$(forger_connections)" -eq 0 ] || fail "a typed address reached the neighbour's server"
for text in "${spellings[@]}"; do
  [ "$(log_count "Server added: $text")" -eq 0 ] || fail "a beacon named [$text] was listed"
done

# 2. Forged goodbyes of the live server, each followed by a beacon of its name for our port.
python3 "$neighbour" takeover "$discovery_port" "Real Rack" "$real_port" "$own_port" 6 \
    >"$work/takeover.out" &
taker=$!
extra_pids+=("$taker")
sleep 0.5
for i in 1 2 3 4 5; do
  result=$(attempt "Real Rack")
  [ "$result" = "Connected|Real Rack" ] || fail "Connect by name during the takeover: $result"
  sleep 0.5
done
wait "$taker"
[ "$(forger_connections)" -eq 0 ] || fail "the forged goodbyes handed the name to the neighbour"
[ "$(log_count "Server removed: Real Rack")" -eq 0 ] || fail "a forged goodbye removed the server"
echo "takeover: $(cat "$work/takeover.out"), 5 of 5 connections to the real server"

# 3. 64 invented names, 128 datagrams a second, for ports where nothing listens; then a server
# starts in the middle of the flood.
python3 "$neighbour" names "$discovery_port" 30000 64 128 8 >"$work/names.out" &
namer=$!
extra_pids+=("$namer")
sleep 2
server_pids+=("$server_pid")
t0=$(now_ms)
start_server "Late Rack" --beacon-to 127.255.255.255:$discovery_port --initial-state paused \
    --channel 0:Late0:1000
driver wait-log "Server added: Late Rack" 5 >/dev/null ||
    fail "a flood of invented names kept the new server off the list"
listed_ms=$(($(now_ms) - t0))
result=$(attempt "Late Rack")
[ "$result" = "Connected|Late Rack" ] || fail "Connect by name during the flood of names: $result"
wait "$namer"
echo "names: $(cat "$work/names.out"); the new server listed after $listed_ms ms"

# 4. A hello that names the server by an address.
start_listener address_port "$work/address-hello.out" "the address-named server" \
    python3 "$neighbour" serve "127.0.0.1:$real_port"
result=$(attempt "127.0.0.1:$address_port")
[ "$result" = "Connection failed: 0x8007000d|" ] || fail "a hello named by an address: $result"
[ "$(forger_connections)" -eq 0 ] || fail "the neighbour's server was reached"
pass
