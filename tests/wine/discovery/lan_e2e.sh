#!/usr/bin/env bash
# Beacons to the local network (the server's --beacon-lan, off by default) between two network
# namespaces that this test makes itself, joined by a veth pair with addresses of their own
# (198.18.77.1 and .2, a range set aside for network tests): a dumper in one namespace lists the
# server in the other, connects to the address the beacon came from and records it exactly; a
# second server there without the option is never heard. Nothing is sent anywhere else.
#
#   lan_e2e.sh BUILD_DIR WORKDIR NATIVE_DATA_SERVER
#
# Needs root (to make namespaces) and the Wine prefix template of the test run (WINE_TEMPLATE);
# without them it says SKIP and why.
set -uo pipefail
build=$(cd "$1" && pwd)
work=$2
server=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seed=41 rate=1000
ID_LOG=1000 ID_CONNECT=1001 ID_DISCONNECT=1003 ID_SERVER=1004 ID_CONNECTED_TO=1007
ID_OUTPUT_DIR=1011

skip() { echo "SKIP: $*"; exit 0; }
fail() {
  echo "FAIL: $*"
  [ -n "${dumper_pid:-}" ] && { echo "--- dumper log"; drive log 2>/dev/null | tail -n 30; }
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "not root: network namespaces cannot be made"
[ -n "${WINE_TEMPLATE:-}" ] && [ -f "$WINE_TEMPLATE/.ready" ] || skip "no Wine prefix template"
[ -x "$server" ] || skip "no native data server at $server"

ns=dd$$
server_ns=${ns}s dumper_ns=${ns}d
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  [ -d "$work/prefix" ] && in_dumper_ns wineserver -k 2>/dev/null
  wait 2>/dev/null
  ip netns del "$server_ns" 2>/dev/null
  ip netns del "$dumper_ns" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$server_ns" 2>/dev/null || skip "ip netns add failed: namespaces cannot be made here"
ip netns add "$dumper_ns" || fail "second namespace"
ip link add "${ns}a" type veth peer name "${ns}b" || skip "no veth pair can be made here"
ip link set "${ns}a" netns "$server_ns" && ip link set "${ns}b" netns "$dumper_ns" &&
  ip -n "$server_ns" addr add 198.18.77.1/24 broadcast + dev "${ns}a" &&
  ip -n "$dumper_ns" addr add 198.18.77.2/24 broadcast + dev "${ns}b" &&
  ip -n "$server_ns" link set "${ns}a" up && ip -n "$dumper_ns" link set "${ns}b" up &&
  ip -n "$server_ns" link set lo up && ip -n "$dumper_ns" link set lo up || fail "veth set-up"

# The dumper's Wine: a prefix and a wineserver of its own inside the dumper's namespace (the
# wineserver makes the sockets). The default discovery port: nothing else listens in there.
rm -rf "$work" && mkdir -p "$work/out" || fail "work folder"
cp -a "$WINE_TEMPLATE" "$work/prefix" || fail "prefix"
in_dumper_ns() {
  ip netns exec "$dumper_ns" env -u DATACLIENT_DISCOVERY_PORT WINEPREFIX="$work/prefix" "$@"
}
drive() { in_dumper_ns wine "$build/tools/dumper-driver/dumper-driver.exe" "$@" </dev/null | tr -d '\r'; }
in_dumper_ns wineserver -p || fail "wineserver"
in_dumper_ns wine cmd /c exit </dev/null >/dev/null 2>&1
in_dumper_ns wine regsvr32 /s "$(winepath -w "$build/component/DataClient.dll")" </dev/null ||
  fail "regsvr32"

# The server to be heard, and one that only its own machine hears.
printf 'wait-clients 1\nplay\nsleep 2000\npause\n' >"$work/play.scn"
ip netns exec "$server_ns" "$server" --name "LAN Server" --listen 198.18.77.1 --port 0 --beacon-lan \
    --beacon-interval-ms 500 --initial-state stopped --seed $seed --channel 0:Lan0:$rate:noise \
    --scenario "$work/play.scn" >"$work/server.out" 2>"$work/server.err" </dev/null &
pids+=($!)
ip netns exec "$server_ns" "$server" --name "Local Only" --listen 198.18.77.1 --port 0 \
    --beacon-interval-ms 500 >"$work/local.out" 2>"$work/local.err" </dev/null &
pids+=($!)

outdir=$(winepath -w "$work/out")
(cd "$work/out" && exec ip netns exec "$dumper_ns" env -u DATACLIENT_DISCOVERY_PORT \
    WINEPREFIX="$work/prefix" wine "$build/dialog/Dumper.exe" </dev/null >/dev/null 2>&1) &
dumper_pid=$!
pids+=($dumper_pid)
drive find 60 >/dev/null || fail "no dumper window"
drive set-text $ID_OUTPUT_DIR "$outdir" || fail "output directory"

drive wait-log "Server added: LAN Server" 10 >/dev/null || fail "the server on the network was not listed"
grep -q 'beacons also to 198.18.77.255' "$work/server.err" || fail "no network beacons: $(cat "$work/server.err")"
sleep 2
drive log | grep -q '^Server added: Local Only' && fail "a server without --beacon-lan was heard"

drive set-text $ID_SERVER "LAN Server" || fail "server box"
drive click $ID_CONNECT || fail "Connect"
drive wait-log "Paused" 20 >/dev/null || fail "the recording did not play and pause"
[ "$(drive text $ID_CONNECTED_TO)" = "LAN Server" ] || fail "connected to '$(drive text $ID_CONNECTED_TO)'"
drive click $ID_DISCONNECT || fail "Disconnect"
drive wait-log "Disconnected" 10 >/dev/null || fail "no Disconnected"

files=("$work/out"/,0-Lan0-*.txt)
[ "${#files[@]}" -eq 1 ] && [ -f "${files[0]}" ] || fail "not one dump file: ${files[*]}"
result=$(in_dumper_ns wine "$build/tests/wine/reliability/dump_verify.exe" \
    "$(winepath -w "${files[0]}")" $seed 0 $rate noise text </dev/null 2>&1 | tr -d '\r')
echo "over the network: $result"
case $result in
  "samples "*" runs 1 tail 0 "*) ;;
  *) fail "not exactly the server's samples: $result" ;;
esac
[ "$(echo "$result" | awk '{ print $2 }')" -ge 1500 ] || fail "too few samples: $result"
drive close 30 || fail "the dumper did not close"
wait "$dumper_pid" 2>/dev/null
echo "PASS"
