#!/usr/bin/env bash
# A flood of valid frames that each cost the dialog a log line: 2,000 play-state changes in one
# burst of 32 KB (hostile_server.py's log_flood), then a data block, and the server closes while
# the dialog is still logging. The component delivers a receive's frames in time slices, so the
# dialog must keep answering (within 1 s at every probe, the driver's messages included) while
# it logs them, log every one, write the block after them, and only then log the disconnection.
# (Before the slices, the dialog answered nothing for about 30 s.)
#
#   log_flood_e2e.sh BUILD_DIR WORKDIR
#
# Figures: WORKDIR/answers.tsv (time since Connect, the dialog's answer time, Paused lines).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
mkdir -p "$work/out"
start_listener port "$work/hostile.out" "the hostile server" \
  python3 "$here/hostile_server.py" serve log_flood
start_dumper "$work/out"
driver set-text $ID_SERVER "127.0.0.1:$port" || fail "server box"
driver click $ID_CONNECT || fail "Connect"
start=$(now_ms) worst=0
echo -e "t_ms\tanswer_ms\tpaused_lines" >"$work/answers.tsv"
while :; do
  before=$(now_ms)
  driver text $ID_SERVER >/dev/null
  answer=$(($(now_ms) - before))
  paused=$(log_count Paused)
  echo -e "$((before - start))\t$answer\t$paused" >>"$work/answers.tsv"
  [ "$answer" -gt "$worst" ] && worst=$answer
  [ "$paused" -ge 1000 ] && break
  [ $(($(now_ms) - start)) -gt 120000 ] && fail "the flood was not logged within 2 minutes"
  sleep 0.25
done
logged=$(($(now_ms) - start))
wait_log_count Disconnected 1 15 || fail "no Disconnected after the flood"
echo "logged 2,000 lines in $logged ms; the slowest answer took $worst ms"
[ "$worst" -le 1000 ] || fail "the dialog took $worst ms to answer during the flood"

# The order of the log: the last play state of the flood (Playing), then the disconnection.
tail_lines=$(driver log | grep -xE 'Paused|Playing|Disconnected' | tail -n 2 | tr '\n' ' ')
[ "$tail_lines" = "Playing Disconnected " ] || fail "the log ends with: $tail_lines"
[ "$(log_count Playing)" -eq 1001 ] || fail "$(log_count Playing) Playing lines, not 1,001"
[ "$(log_count Disconnected)" -eq 1 ] || fail "$(log_count Disconnected) Disconnected lines"

# The case's file: the good block before the flood and the block after it, nothing else. The
# server's close leaves the file open (only the user's Disconnect closes the files); closing
# the dumper writes what its buffer still holds.
stop_dumper
files=("$work"/out/,*.txt)  # the dump files; the session record lies beside them
[ ${#files[@]} -eq 1 ] || fail "${#files[@]} dump files: ${files[*]}"
values=$(python3 -c 'import sys; print(" ".join("%g" % float(l) for l in open(sys.argv[1])))' \
         "${files[0]}")
[ "$values" = "1 2 3 4 5" ] || fail "the file holds: $values"
pass
