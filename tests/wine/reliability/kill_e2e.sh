#!/usr/bin/env bash
# Kill durability under load: the dumper recording 8 channels of 50 kHz (100 ms blocks, each
# larger than a file's buffer in the text form) or 100 channels of 30 kHz (10 ms blocks, which
# collect in the buffers) is killed (kill -9 of its wine process) at a random moment, RUNS times
# for each of the four forms: 8 x 50 kHz and 100 x 30 kHz, text and binary. Every file must be
# the channel's samples from the first on, byte for byte, ending on a whole line (text) or a
# whole sample (binary), and must miss at most about a second of what had been sent before the
# kill. Only a kill that lands inside the system's write call may leave a file cut, so at most
# one file per kill may end in a partial tail (the first bytes of the next sample), and it is
# counted.
#
#   kill_e2e.sh BUILD_DIR WORKDIR RUNS
#
# Figures per run go to WORKDIR/kills.tsv: the form, the time from Playing to the kill, the
# files, the cut files and their tails, the most milliseconds and bytes lost by a file; a summary
# per form follows (kills, files, cut files, largest loss).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
runs=${3:-1}
# What a file may miss at the end: the once-a-second flush, one block still on its way, and a
# margin for a busy machine.
bound_ms=1500
forms=("8 50000 100 text" "8 50000 100 binary" "100 30000 10 text" "100 30000 10 binary")

echo -e "run\tchannels\trate\tform\ttimed_by\tplayed_ms\tfiles\tcut\tmax_lost_ms\tmax_lost_bytes\ttails" \
    >"$work/kills.tsv"
run=0
for _ in $(seq 1 "$runs"); do
  for f in "${forms[@]}"; do
    read -r channels rate block_ms form <<<"$f"
    run=$((run + 1))
    seed=$((100 + run))
    out=$work/run$run
    mkdir -p "$out"
    printf 'wait-clients 1\nplay\n' >"$work/play.scn"
    : >"$work/server.err"
    start_server Kill --no-beacon --initial-state stopped --channels "$channels" --rate "$rate" \
        --waveform mixed --seed $seed --block-ms "$block_ms" \
        --scenario "$(winepath -w "$work/play.scn")"
    start_dumper "$out"
    driver set-text $ID_OUTPUT_DIR "$(winepath -w "$out")" || fail "output directory"
    [ "$form" = binary ] && { driver click $ID_BINARY || fail "Binary"; }
    driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
    driver click $ID_CONNECT || fail "Connect"
    driver wait-log "Playing" 30 >/dev/null || fail "run $run: no Playing"
    played=$(now_ms)
    sleep "$((1 + RANDOM % 4)).$((RANDOM % 10))"
    killed=$(now_ms)
    kill_dumper
    # The server's log times the stream: from its "playing" to the client's end, which it notices
    # at once when the process dies ("closed by the client", or "reset" when data was still
    # unread); the driver's view is the fallback.
    for _ in $(seq 1 40); do
      grep -qE "closed by the client|Connection reset" "$work/server.err" && break
      sleep 0.05
    done
    stop_server
    played_ms=$(awk -F'[][]' '/\] playing/ { p = $2 } /closed by the client|Connection reset/ { c = $2 }
        END { if (p != "" && c != "") printf "%d", (c - p) * 1000 }' "$work/server.err")
    timed_by=server
    [ -n "$played_ms" ] || { played_ms=$((killed - played)); timed_by=driver; }

    files=("$out"/,*.txt)
    [ ${#files[@]} -eq "$channels" ] ||
        fail "run $run: ${#files[@]} files, expected $channels"
    : >"$work/list.txt"
    for id in $(seq 0 $((channels - 1))); do
      file=("$out"/,"$id-Channel $((id + 1))-$rate.0-"*.txt)
      echo "$id $(winepath -w "${file[0]}")" >>"$work/list.txt"
    done
    wine "$verify_exe" --list "$(winepath -w "$work/list.txt")" $seed "$rate" mixed "$form" \
        </dev/null 2>&1 | tr -d '\r' >"$work/verdicts.txt" ||
        fail "run $run ($f): $(grep -v ' samples ' "$work/verdicts.txt" | head -n 3)"
    [ "$(wc -l <"$work/verdicts.txt")" -eq "$channels" ] || fail "run $run: verdicts missing"
    cut=0 max_lost_ms=-100000 max_lost_bytes=0 tails=""
    while read -r id _ samples _ nruns _ tail _; do
      [ "$nruns" -le 1 ] || fail "run $run, channel $id: the samples start over inside the file"
      file=("$out"/,"$id-Channel $((id + 1))-$rate.0-"*.txt)
      size=$(stat -c %s "${file[0]}")
      if [ "$tail" -gt 0 ]; then
        cut=$((cut + 1))
        tails="$tails $id:$tail"
      fi
      # Samples sent by the kill: whole blocks since the server began to play.
      lost_ms=$((played_ms / block_ms * block_ms - samples * 1000 / rate))
      per_sample=8
      [ "$form" = text ] && per_sample=$(((size - tail) / (samples > 0 ? samples : 1)))
      lost_bytes=$((lost_ms > 0 ? lost_ms * rate / 1000 * per_sample - tail : 0))
      [ "$lost_ms" -gt "$max_lost_ms" ] && max_lost_ms=$lost_ms
      [ "$lost_bytes" -gt "$max_lost_bytes" ] && max_lost_bytes=$lost_bytes
    done <"$work/verdicts.txt"
    echo -e "$run\t$channels\t$rate\t$form\t$timed_by\t$played_ms\t$channels\t$cut\t$max_lost_ms\t$max_lost_bytes\t${tails:- none}" \
        >>"$work/kills.tsv"
    # One thread writes the files, one write at a time: a kill cuts at most the one in progress.
    [ "$cut" -le 1 ] || fail "run $run ($f): $cut files end inside a line or sample:$tails"
    [ "$max_lost_ms" -le $bound_ms ] ||
        fail "run $run ($f): a file misses ${max_lost_ms} ms of the ${played_ms} ms sent (bound ${bound_ms} ms)"
    rm -rf "$out"  # 100 channels of text take up to a few hundred MB a run
  done
done
column -t -s $'\t' "$work/kills.tsv"
echo "summary per form: kills, files, cut files, largest loss"
awk -F'\t' 'NR > 1 { k = $2 " x " $3 " Hz " $4; kills[k]++; files[k] += $7; cut[k] += $8
      if (!(k in worst) || $9 > worst[k]) worst[k] = $9 }
    END { for (k in kills) printf "  %-24s kills %d files %d cut %d largest_loss_ms %d\n",
          k, kills[k], files[k], cut[k], worst[k] }' "$work/kills.tsv" | sort
pass
