#!/usr/bin/env bash
# The server vanishes and returns, with one dumper process recording in binary form throughout:
#
#   1. silence: the dumper connects through a relay that then stops forwarding without closing;
#      the dumper must log Disconnected within the silence timeout and its files must hold
#      exactly the samples of every whole block the relay forwarded;
#   2. a kill: with Auto Connect on, the server (kill -9) dies while streaming; Disconnected
#      must follow, and the files must hold what a second client of that server received;
#   3. the return: the server starts again under the same name on a new port; Auto Connect must
#      reach it, and the new connection's files must lie beside the old ones (or, within the
#      same second, continue them), every byte explained by the source.
#
#   server_loss_e2e.sh BUILD_DIR WORKDIR
#
# Figures: WORKDIR/times.txt (detection and reconnection times).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
rate=1000 seed=21
mkdir -p "$work/out" "$work/ref"
: >"$work/times.txt"

# verify_file FILE CHANNEL: prints "samples N runs R tail T longest L".
verify_file() {
  wine "$verify_exe" "$(winepath -w "$1")" $seed "$2" $rate noise binary </dev/null 2>&1 |
      tr -d '\r'
}
samples_of() { verify_file "$@" | awk '{ print $2 }'; }

start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out")" || fail "output directory"
driver click $ID_BINARY || fail "Binary"

# 1. The silent relay.
printf 'wait-clients 1\nplay\n' >"$work/play.scn"
start_server Relayed --no-beacon --initial-state stopped --seed $seed --block-ms 100 \
    --channel 0:Relayed0:$rate:noise --channel 1:Relayed1:$rate:noise \
    --scenario "$(winepath -w "$work/play.scn")"
relayed_server_pid=$server_pid
start_listener relay_port "$work/relay.out" "the relay" \
  python3 "$here/silent_relay.py" "$server_port" "$work/freeze"
driver set-text $ID_SERVER "127.0.0.1:$relay_port" || fail "server box"
driver click $ID_CONNECT || fail "Connect"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing through the relay"
sleep 2
touch "$work/freeze"
frozen=$(now_ms)
wait_log_count "Disconnected" 1 15 || fail "the silent connection was never ended"
silent_ms=$(($(now_ms) - frozen))
echo "silence detected after ${silent_ms} ms (timeout 5000 ms, checked every 250 ms)" |
    tee -a "$work/times.txt"
[ "$silent_ms" -ge 4500 ] && [ "$silent_ms" -le 7000 ] ||
    fail "silence ended the connection after $silent_ms ms"
end_servers "$relayed_server_pid"
forwarded=$(sed -n 's/^forwarded //p' "$work/relay.out")
[ -n "$forwarded" ] || fail "the relay did not report what it forwarded"

# 2. The kill, with Auto Connect on: the dumper finds the server by its beacons.
driver click $ID_AUTO_CONNECT || fail "Auto Connect"
printf 'wait-clients 2\nplay\n' >"$work/play2.scn"
start_server Returning --beacon-to 127.0.0.1:$discovery_port --beacon-interval-ms 500 \
    --initial-state stopped --seed $seed --block-ms 100 --channels 2 --waveform noise \
    --scenario "$(winepath -w "$work/play2.scn")"
python3 "$here/reference_client.py" "127.0.0.1:$server_port" "$work/ref" 3 >"$work/reference.out" \
    2>&1 &
reference_pid=$!
extra_pids+=("$reference_pid")
wait_log_count "Playing" 2 30 || fail "Auto Connect did not reach the server"
sleep 2
kill_server
killed=$(now_ms)
wait_log_count "Disconnected" 2 15 || fail "the killed server's connection was never ended"
kill_ms=$(($(now_ms) - killed))
echo "killed server detected after ${kill_ms} ms" | tee -a "$work/times.txt"
[ "$kill_ms" -le 7000 ] || fail "the kill was noticed after $kill_ms ms"
wait "$reference_pid" || fail "reference client: $(cat "$work/reference.out")"

# 3. The return under the same name, on a new port.
sleep 1
start_server Returning --beacon-to 127.0.0.1:$discovery_port --beacon-interval-ms 500 \
    --initial-state stopped --seed $seed --block-ms 100 --channels 2 --waveform noise \
    --scenario "$(winepath -w "$work/play.scn")"
restarted=$(now_ms)
wait_log_count "Playing" 3 30 || fail "Auto Connect did not reach the restarted server"
back_ms=$(($(now_ms) - restarted))
echo "reconnected to the restarted server after ${back_ms} ms" | tee -a "$work/times.txt"
sleep 2
driver click $ID_DISCONNECT || fail "Disconnect"
driver log >"$work/log.txt"
stop_dumper
stop_server

# The relayed connection: exactly the whole blocks forwarded, nothing else.
for pair in $forwarded; do
  id=${pair%%:*} expected=${pair#*:}
  f=("$work/out"/,"$id-Relayed$id-1000.0-"*.txt)
  [ ${#f[@]} -eq 1 ] || fail "relayed channel $id: ${#f[@]} files"
  verdict=$(verify_file "${f[0]}" "$id") || fail "relayed channel $id: $verdict"
  [ "$(echo "$verdict" | awk '{ print $2 }')" -eq "$expected" ] ||
      fail "relayed channel $id: $verdict, the relay forwarded $expected samples"
done

# The killed connection against the second client, and the new connection's files.
stamps=($(sed -n 's/^Opened file: .*,0-Channel 1-1000\.0-\([0-9_]*\)\.txt$/\1/p' "$work/log.txt"))
[ ${#stamps[@]} -eq 2 ] || fail "expected two opens of channel 0, found ${#stamps[@]}"
for id in 0 1; do
  ref="$work/ref/,$id-Channel $((id + 1))-1000.0.ref"
  first="$work/out/,$id-Channel $((id + 1))-1000.0-${stamps[0]}.txt"
  second="$work/out/,$id-Channel $((id + 1))-1000.0-${stamps[1]}.txt"
  sent=$(($(stat -c %s "$ref") / 8))
  if [ "${stamps[0]}" != "${stamps[1]}" ]; then
    verdict=$(verify_file "$first" $id) || fail "channel $id before the kill: $verdict"
    held=$(echo "$verdict" | awk '{ print $2 }')
    verdict=$(verify_file "$second" $id) || fail "channel $id after the return: $verdict"
    [ "$(echo "$verdict" | awk '{ print $4 }')" -eq 1 ] || fail "channel $id after: $verdict"
  else
    # Within one second the new connection continues the same file: two runs.
    verdict=$(verify_file "$first" $id) || fail "channel $id: $verdict"
    [ "$(echo "$verdict" | awk '{ print $4 }')" -eq 2 ] || fail "channel $id: $verdict"
    held=$(cmp -s <(head -c $((sent * 8)) "$first") "$ref" && echo "$sent" || echo 0)
  fi
  # The server writes to each client in turn: a kill may fall between them, so one block of
  # 100 ms either way.
  [ $((held - sent)) -le 100 ] && [ $((sent - held)) -le 100 ] ||
      fail "channel $id: $held samples before the kill, the other client got $sent"
  echo "channel $id: $held samples kept before the kill, the other client got $sent" |
      tee -a "$work/times.txt"
done
pass
