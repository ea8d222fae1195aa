#!/usr/bin/env bash
# Kill durability: the dumper recording 16 channels of 1 kHz is killed (kill -9 of its wine
# process) at a random moment, RUNS times, in text and binary form by turns. Every file must be
# the channel's samples from the first on, byte for byte, ending in whole samples or in the first
# bytes of the next one (the known partial tail), and must miss at most about a second of what
# had been sent before the kill.
#
#   kill_e2e.sh BUILD_DIR WORKDIR RUNS
#
# Figures per run go to WORKDIR/kills.tsv: the form, the time from Playing to the kill, the
# fewest samples held by a file, the most milliseconds and bytes lost by a file, the tails seen.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
runs=${3:-3}
rate=1000 channels=16
# What a file may miss at the end: the once-a-second flush, one block of 100 ms still on its way,
# and a margin for a busy machine.
bound_ms=1500

echo -e "run\tform\ttimed_by\tplayed_ms\tmin_samples\tmax_lost_ms\tmax_lost_bytes\ttails" >"$work/kills.tsv"
worst_ms=-100000
for run in $(seq 1 "$runs"); do
  form=text
  [ $((run % 2)) -eq 0 ] && form=binary
  seed=$((100 + run))
  out=$work/run$run
  mkdir -p "$out"
  printf 'wait-clients 1\nplay\n' >"$work/play.scn"
  : >"$work/server.err"
  start_server Kill --no-beacon --initial-state stopped --channels $channels --rate $rate \
      --waveform mixed --seed $seed --block-ms 100 --scenario "$(winepath -w "$work/play.scn")"
  start_dumper "$out"
  driver set-text $ID_OUTPUT_DIR "$(winepath -w "$out")" || fail "output directory"
  [ $form = binary ] && { driver click $ID_BINARY || fail "Binary"; }
  driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
  driver click $ID_CONNECT || fail "Connect"
  driver wait-log "Playing" 30 >/dev/null || fail "run $run: no Playing"
  played=$(now_ms)
  sleep "$((1 + RANDOM % 4)).$((RANDOM % 10))"
  killed=$(now_ms)
  kill_dumper
  # The server's log times the stream: from its "playing" to its "closed by the client", which
  # it notices at once when the process dies; the driver's view is the fallback.
  for _ in $(seq 1 40); do
    grep -q "closed by the client" "$work/server.err" && break
    sleep 0.05
  done
  kill_server
  played_ms=$(awk -F'[][]' '/\] playing/ { p = $2 } /closed by the client/ { c = $2 }
      END { if (p != "" && c != "") printf "%d", (c - p) * 1000 }' "$work/server.err")
  timed_by=server
  [ -n "$played_ms" ] || { played_ms=$((killed - played)); timed_by=driver; }

  files=("$out"/,*.txt)
  [ ${#files[@]} -eq $channels ] || fail "run $run: ${#files[@]} files, expected $channels"
  min_samples=-1 max_lost_ms=-100000 max_lost_bytes=0 tails=""
  for id in $(seq 0 $((channels - 1))); do
    f=("$out"/,"$id-Channel $((id + 1))-1000.0-"*.txt)
    verdict=$(wine "$verify_exe" "$(winepath -w "${f[0]}")" $seed "$id" $rate mixed $form \
        </dev/null 2>&1 | tr -d '\r') || fail "run $run, channel $id: $verdict"
    read -r _ samples _ nruns _ tail _ <<<"$verdict"
    [ "$nruns" -le 1 ] || fail "run $run, channel $id: the samples start over inside the file"
    # Samples sent by the kill: whole blocks of 100 ms since the server began to play.
    lost_ms=$((played_ms / 100 * 100 - samples * 1000 / rate))
    size=$(stat -c %s "${f[0]}")
    per_sample=8
    [ $form = text ] && per_sample=$(((size - tail) / (samples > 0 ? samples : 1)))
    lost_bytes=$((lost_ms > 0 ? lost_ms * rate / 1000 * per_sample - tail : 0))
    [ "$min_samples" -lt 0 ] || [ "$samples" -lt "$min_samples" ] && min_samples=$samples
    [ "$lost_ms" -gt "$max_lost_ms" ] && max_lost_ms=$lost_ms
    [ "$lost_bytes" -gt "$max_lost_bytes" ] && max_lost_bytes=$lost_bytes
    [ "$tail" -gt 0 ] && tails="$tails $tail"
  done
  echo -e "$run\t$form\t$timed_by\t$played_ms\t$min_samples\t$max_lost_ms\t$max_lost_bytes\t${tails:- none}" \
      >>"$work/kills.tsv"
  [ "$max_lost_ms" -le $bound_ms ] ||
      fail "run $run: a file misses ${max_lost_ms} ms of the ${played_ms} ms sent (bound ${bound_ms} ms)"
  [ "$max_lost_ms" -gt "$worst_ms" ] && worst_ms=$max_lost_ms
done
column -t -s $'\t' "$work/kills.tsv"
echo "runs $runs worst_lost_ms $worst_ms"
pass
