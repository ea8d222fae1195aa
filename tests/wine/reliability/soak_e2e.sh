#!/usr/bin/env bash
# A long run of the whole dumper: 16 channels of 1 kHz in binary form, with channel churn (two
# channels removed and announced again under names that recur, another renamed, a channel
# without a dump slot coming and going) every 2 seconds and pause/play and stop/play cycles, for
# SECONDS. A reference client on the same server writes what a correct dumper writes.
#
#   soak_e2e.sh BUILD_DIR WORKDIR SECONDS [SAMPLE_EVERY_SECONDS]
#
# Checked: kernel handles, windows and Unix file descriptors of the dumper's process show no
# growth (the second half of the run against the first, after a warm-up); memory (RSS) shows none
# once the log has reached its cap (its first trim) and holds a steady number of lines: the peak
# of the second half of that steady part against the peak of the first (the log's text is the one
# thing that may grow before; a run too short to reach the cap says so and checks only that memory
# stayed below a bound); the log's newest line stays in view and the log stays bounded; the dialog
# answers at every sample; and every dump file equals the reference's byte for byte. Figures go
# to WORKDIR/samples.tsv and WORKDIR/summary.txt.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
seconds=${3:-60}
every=${4:-5}
seed=11
mkdir -p "$work/out" "$work/ref"

# The scenario: one cycle of about 2 s, repeated until the run's time is used up. Each cycle
# logs about a dozen lines, so the log reaches its cap (4,000 lines) after about 12 minutes and
# the rest of a long run shows the steady state.
scenario=$work/soak.scn
{
  echo "wait-clients 2"
  echo "play"
  cycles=$((seconds / 2))
  [ "$cycles" -lt 1 ] && cycles=1
  for k in $(seq 1 "$cycles"); do
    echo "sleep 700"
    echo "remove 15"
    echo "add 15 \"Churn $((k % 3))\" 1000 noise"
    echo "remove 13"
    echo "add 13 \"Other $((k % 2))\" 1000 noise"
    echo "rename 14 \"Renamed $k\""
    echo "add 120 \"No slot\" 1000"
    echo "sleep 700"
    echo "remove 120"
    echo "pause"
    echo "sleep 200"
    echo "play"
    if [ $((k % 4)) -eq 0 ]; then
      echo "stop"
      echo "sleep 100"
      echo "play"
      echo "sleep 300"
    else
      echo "sleep 400"
    fi
  done
  echo "sleep 500"
  echo "quit"
} >"$scenario"

start_server Soak --no-beacon --initial-state stopped --channels 16 --rate 1000 \
    --waveform noise --seed $seed --block-ms 100 --scenario "$(winepath -w "$scenario")"
python3 "$here/reference_client.py" "127.0.0.1:$server_port" "$work/ref" >"$work/reference.out" \
    2>&1 &
reference_pid=$!
extra_pids+=("$reference_pid")

start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out")" || fail "output directory"
driver click $ID_BINARY || fail "Binary"
driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
driver click $ID_CONNECT || fail "Connect"
driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
win_pid=$(driver pid)

# Samples until the server's quit ends the connection.
echo -e "t_s\trss_kb\thwm_kb\thandles\twindows\tfds\tlog_chars\tlast_line_y\tlog_height\tanswer_ms" \
    >"$work/samples.tsv"
start=$(now_ms)
log_hidden=0 slow_answers=0
while :; do
  t=$((($(now_ms) - start) / 1000))
  before=$(now_ms)
  probe=$(wine "$probe_exe" "$win_pid" </dev/null | tr -d '\r')
  answer_ms=$(($(now_ms) - before))
  read -r _ handles _ windows _ _ _ _ _ log_chars _ last_y _ log_height <<<"$probe"
  fds=$(ls "/proc/$dumper_pid/fd" 2>/dev/null | wc -l)
  echo -e "$t\t$(rss_kb)\t$(hwm_kb)\t$handles\t$windows\t$fds\t$log_chars\t$last_y\t$log_height\t$answer_ms" \
      >>"$work/samples.tsv"
  if [ "$log_chars" -gt 0 ] && { [ "$last_y" -lt 0 ] || [ "$last_y" -ge "$log_height" ]; }; then
    log_hidden=$((log_hidden + 1))
  fi
  [ "$answer_ms" -gt 5000 ] && slow_answers=$((slow_answers + 1))
  [ "$(log_count Disconnected)" -ge 1 ] && break
  [ "$t" -gt $((seconds + 60)) ] && fail "the run did not end"
  sleep "$every"
done
wait "$reference_pid" || fail "reference client: $(cat "$work/reference.out")"
driver click $ID_DISCONNECT || fail "Disconnect"
driver log >"$work/log.txt"
stop_dumper
wait "$server_pid" 2>/dev/null
server_pid=""

# Growth of handles, windows and descriptors: the mean of the second half of the samples against
# the first half, after a warm-up of a fifth of the run. Memory: the peaks of the two halves of
# the part after the log's first trim.
summary=$(awk -F'\t' 'BEGIN { n = 0 } NR > 1 { t[n] = $1; r[n] = $2; h[n] = $4; w[n] = $5; f[n] = $6; c[n] = $7; n++ }
  END {
    from = int(n / 5); mid = from + int((n - from) / 2)
    for (i = from; i < n; i++) {
      if (i < mid) { h1 += h[i]; w1 += w[i]; f1 += f[i]; k1++ }
      else { h2 += h[i]; w2 += w[i]; f2 += f[i]; k2++ }
    }
    for (i = 0; i < n; i++) {
      if (r[i] > rmax) rmax = r[i]; if (h[i] > hmax) hmax = h[i]; if (c[i] > cmax) cmax = c[i]
      if (trim == "" && i > 0 && c[i] < c[i - 1]) trim = i
    }
    s1 = -1; s2 = -1
    if (trim != "" && n - trim >= 4) {
      smid = trim + int((n - trim) / 2)
      for (i = trim; i < n; i++) {
        if (i < smid) { if (r[i] > s1) s1 = r[i] } else { if (r[i] > s2) s2 = r[i] }
      }
    }
    printf "samples %d first_trim_s %s steady_rss_peak1_kb %d steady_rss_peak2_kb %d rss_start_kb %d rss_max_kb %d handles_first %.1f handles_second %.1f handles_max %d windows_first %.1f windows_second %.1f fds_first %.1f fds_second %.1f log_chars_max %d\n",
      n, trim == "" ? "none" : t[trim], s1, s2, r[0], rmax, h1 / k1, h2 / k2, hmax, w1 / k1, w2 / k2, f1 / k1, f2 / k2, cmax
  }' "$work/samples.tsv")
echo "$summary" | tee "$work/summary.txt"
read -r _ n _ trim_s _ peak1 _ peak2 _ rss0 _ rssmax _ h1 _ h2 _ _ _ w1 _ w2 _ f1 _ f2 _ log_max \
    <<<"$summary"
[ "$n" -ge 4 ] || fail "too few samples"
if [ "$peak1" -ge 0 ]; then
  # Allocator noise moves the peak a little; a leak of even 100 bytes per block would add
  # megabytes over the steady part.
  [ $((peak2 - peak1)) -le 2048 ] || fail "memory grew in the steady state: peak $peak1 kB, then $peak2 kB"
else
  echo "memory: the log did not reach its cap, so there is no steady state to compare"
  # The log's text at the cap costs about 10 MB under Wine.
  [ $((rssmax - rss0)) -le 32768 ] || fail "memory grew from $rss0 kB to $rssmax kB"
fi
awk -v a="$h1" -v b="$h2" 'BEGIN { exit !(b - a <= 2) }' || fail "handles grew from $h1 to $h2"
awk -v a="$w1" -v b="$w2" 'BEGIN { exit !(b - a <= 0.5) }' || fail "windows grew from $w1 to $w2"
awk -v a="$f1" -v b="$f2" 'BEGIN { exit !(b - a <= 2) }' || fail "file descriptors grew from $f1 to $f2"
[ "$log_hidden" -eq 0 ] || fail "the log's newest line was out of view in $log_hidden samples"
[ "$slow_answers" -eq 0 ] || fail "the dialog took over 5 s to answer $slow_answers times"
[ "$log_max" -le 270000 ] || fail "the log grew to $log_max characters"

# Every file, byte for byte: the dumper's files (with the stamp) against the reference's.
stamp=$(sed -n 's/^Opened file: .*-\([0-9]\{8\}_[0-9]\{6\}\)\.txt$/\1/p' "$work/log.txt" | head -n 1)
[ -n "$stamp" ] || fail "no Opened file line"
files=0 samples=0
for ref in "$work/ref"/,*.ref; do
  name=$(basename "$ref" .ref)
  dump="$work/out/$name-$stamp.txt"
  [ -f "$dump" ] || fail "no dump file for $name"
  cmp -s "$ref" "$dump" || fail "$name: $(stat -c %s "$dump") bytes, the reference has $(stat -c %s "$ref")"
  files=$((files + 1))
  samples=$((samples + $(stat -c %s "$ref") / 8))
done
# The dump files, and beside them the session record.
[ "$(ls "$work/out" | grep -vc '^session-.*\.jsonl$')" -eq "$files" ] ||
  fail "the dumper wrote files the reference has not"
[ "$files" -ge 17 ] || fail "only $files files"
echo "files $files samples $samples equal to the reference; log lines $(wc -l <"$work/log.txt")" |
    tee -a "$work/summary.txt"
pass
