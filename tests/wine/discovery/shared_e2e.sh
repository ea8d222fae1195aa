#!/usr/bin/env bash
# Discovery shared by every program on one machine: several dumpers listen on one discovery
# port, and every one of them must hear every server's beacons (the server beacons to the
# loopback broadcast address; a unicast would reach only the dumper bound last).
#
#   1. three dumpers, one server: each lists the server within two beacon intervals, none logs
#      "Server removed:" while it runs, and each records the server's samples exactly (the same
#      samples from index 0 in every file);
#   2. two servers, two dumpers: each dumper lists both.
#
#   shared_e2e.sh BUILD_DIR WORKDIR [DUMPERS]
#
# SHARED_BEACON_TO=127.0.0.1 beacons by unicast instead, which shows the fault: only the dumper
# bound last hears the server.
set -uo pipefail
here_discovery=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_discovery/../reliability/lib.sh"
. "$here_discovery/lib_many.sh"
rel_init "$1" "$2"
dumpers=${3:-3}
interval_ms=1000 seed=31 rate=1000
beacons="--beacon-to ${SHARED_BEACON_TO:-127.255.255.255}:$discovery_port --beacon-interval-ms $interval_ms"

for k in $(seq 1 "$dumpers"); do
  mkdir -p "$work/out$k"
  start_dumper_n "$k" "$work/out$k"
  dk "$k" set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out$k")" || fail "dumper $k: output directory"
done

# lists_within NAME MS K...: each dumper K logs "Server added: NAME" within MS of now.
lists_within() {
  local name=$1 limit=$2 start k elapsed
  shift 2
  start=$(now_ms)
  for k in "$@"; do
    dk "$k" wait-log "Server added: $name" 10 >/dev/null || fail "dumper $k never listed $name"
    elapsed=$(($(now_ms) - start))
    echo "dumper $k listed $name after at most $elapsed ms"
    [ "$elapsed" -le "$limit" ] || fail "dumper $k listed $name only after $elapsed ms"
  done
}

no_removal() {
  local k
  for k in "$@"; do
    [ "$(dk "$k" log | grep -c '^Server removed:')" -eq 0 ] ||
        fail "dumper $k: $(dk "$k" log | grep '^Server removed:' | head -n 1)"
  done
}

# 1. One server for all: it starts playing once every dumper is connected, and pauses after 3 s.
printf 'wait-clients %d\nplay\nsleep 3000\npause\n' "$dumpers" >"$work/play.scn"
start_server_named alpha "Shared A" $beacons --initial-state stopped --seed $seed \
    --channel 0:A0:$rate:noise --channel 1:A1:$rate:noise --scenario "$(winepath -w "$work/play.scn")"
all=$(seq 1 "$dumpers")
# shellcheck disable=SC2086
lists_within "Shared A" $((2 * interval_ms)) $all
for k in $all; do
  [ "$(dk "$k" text $ID_SERVER)" = "Shared A" ] || fail "dumper $k: the server box does not show it"
  dk "$k" click $ID_CONNECT || fail "dumper $k: Connect"
done
for k in $all; do
  dk "$k" wait-log "Paused" 30 >/dev/null || fail "dumper $k: never played and paused"
done
# Several more beacon intervals with the server paused: still nobody forgets it.
sleep $((4 * interval_ms / 1000))
# shellcheck disable=SC2086
no_removal $all

counts=""
for k in $all; do
  dk "$k" click $ID_DISCONNECT || fail "dumper $k: Disconnect"
  dk "$k" wait-log "Disconnected" 10 >/dev/null || fail "dumper $k: no Disconnected"
  for ch in 0 1; do
    result=$(verify_dump "$work/out$k" $ch $seed $rate)
    echo "dumper $k channel $ch: $result"
    case $result in
      "samples "*" runs 1 tail 0 "*) counts="$counts $(echo "$result" | awk '{ print $2 }')" ;;
      *) fail "dumper $k channel $ch: not exactly the server's samples ($result)" ;;
    esac
  done
done
distinct=$(echo "$counts" | tr ' ' '\n' | sed '/^$/d' | sort -u)
[ "$(echo "$distinct" | wc -l)" -eq 1 ] || fail "the dumpers recorded different counts:$counts"
[ "$distinct" -ge 2000 ] || fail "only $distinct samples per channel in 3 s at $rate Hz"

# 2. Two servers, two dumpers: the last dumper goes, a second server comes.
if [ "$dumpers" -gt 2 ]; then
  for k in $(seq 3 "$dumpers"); do close_dumper_n "$k"; done
fi
start_server_named beta "Shared B" $beacons --seed $seed
lists_within "Shared B" $((2 * interval_ms)) 1 2
sleep $((3 * interval_ms / 1000))
no_removal 1 2
for k in 1 2; do
  [ "$(dk "$k" log | grep -cx 'Server added: Shared A')" -eq 1 ] || fail "dumper $k: Shared A not listed once"
done
pass
