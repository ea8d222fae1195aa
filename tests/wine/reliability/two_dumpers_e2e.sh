#!/usr/bin/env bash
# Two dumpers writing into one directory, connected to one data server within the same second,
# so that both compose the same file names: only one may write each file. The one whose opens
# come first must log "Opened file:" for every channel and the other "Error opening file:" for
# the same paths and no "Opened file:"; the first one's files must be exact (the source's
# samples from the first on, ending on a whole line). While the files are being written a reader
# must be able to read them, and another program that asks to write one must be refused.
#
# MODE "same": both dumpers run in one Wine prefix, as two programs on one Windows machine;
# "own": the second runs in a Wine prefix and wineserver of its own, which share no sharing
# modes with the first, so that only the dumpers' lock keeps them apart.
#
#   two_dumpers_e2e.sh BUILD_DIR WORKDIR same|own
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
mode=${3:-same}
channels=4 rate=1000 seed=41
probe_exe=$build/tests/wine/reliability/file_probe.exe
printf 'wait-clients 2\nplay\n' >"$work/play.scn"

start_dumper "$work"
start_second_dumper "$work" "$mode"

# opens_of LOGFILE KIND: the sorted paths of the log's "KIND file:" lines.
opens_of() { grep -F "$2 file: " "$1" | sed "s/^$2 file: //" | sort; }

# The stamp is the second of each connection: connecting both at the start of a second almost
# always gives both the same one; a connection that straddles a second is tried again.
shared=""
for attempt in 1 2 3 4; do
  out=$work/attempt$attempt
  mkdir -p "$out"
  start_server Shared --no-beacon --initial-state stopped --channels $channels --rate $rate \
      --waveform noise --seed $seed --block-ms 100 --scenario "$(winepath -w "$work/play.scn")"
  for d in driver driver2; do
    $d set-text $ID_OUTPUT_DIR "$(winepath -w "$out")" || fail "output directory"
    $d set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
  done
  sleep "0.$(printf %03d $((999 - 10#$(date +%N) / 1000000)))"
  driver click $ID_CONNECT || fail "Connect"
  driver2 click $ID_CONNECT || fail "Connect (second)"
  driver wait-log "Playing" 30 >/dev/null || fail "no Playing"
  driver2 wait-log "Playing" 30 >/dev/null || fail "no Playing (second)"
  driver log >"$work/log1.txt"
  driver2 log >"$work/log2.txt"
  all1=$( (opens_of "$work/log1.txt" Opened; opens_of "$work/log1.txt" "Error opening") | sort)
  all2=$( (opens_of "$work/log2.txt" Opened; opens_of "$work/log2.txt" "Error opening") | sort)
  if [ "$all1" = "$all2" ]; then
    shared=$out
    break
  fi
  echo "attempt $attempt: the two connections fell in different seconds"
  driver click $ID_DISCONNECT
  driver2 click $ID_DISCONNECT
  stop_server
done
[ -n "$shared" ] || fail "the two dumpers never connected within one second"
[ "$(wc -l <<<"$all1")" -eq $channels ] || fail "expected $channels paths: $all1"

# The winner opened every path, the other none.
if [ -n "$(opens_of "$work/log1.txt" Opened)" ]; then
  winner=driver loser_log=$work/log2.txt winner_log=$work/log1.txt
else
  winner=driver2 loser_log=$work/log1.txt winner_log=$work/log2.txt
fi
echo "attempt $attempt: the first to open was the $([ $winner = driver ] && echo first || echo second) dumper"
[ "$(opens_of "$winner_log" Opened)" = "$all1" ] ||
    fail "the first dumper did not open every file: $(cat "$winner_log")"
[ -z "$(opens_of "$loser_log" Opened)" ] && [ "$(opens_of "$loser_log" "Error opening")" = "$all1" ] ||
    fail "the second dumper was let into a file: $(cat "$loser_log")"

# While the files are written: a reader gets in, another writer does not.
sleep 2
first=("$shared"/,0-*.txt)
reader=$(wine "$probe_exe" read "$(winepath -w "${first[0]}")" </dev/null | tr -d '\r')
[[ $reader == read\ * ]] || fail "a reader could not open a file being written: $reader"
[ "${reader#read }" -gt 0 ] || fail "the reader found the file empty after two seconds"
# The probe runs in the first dumper's wineserver, whose sharing modes it meets.
if [ $winner = driver ] || [ "$mode" = same ]; then
  writer=$(wine "$probe_exe" open-write "$(winepath -w "${first[0]}")" </dev/null | tr -d '\r')
  # ERROR_SHARING_VIOLATION
  [ "$writer" = "refused 32" ] || fail "another program could open a file being written: $writer"
fi

$winner click $ID_DISCONNECT || fail "Disconnect"
driver click $ID_DISCONNECT
driver2 click $ID_DISCONNECT
stop_server
for log in "$work/log1.txt" "$work/log2.txt"; do
  grep -q "Error writing file" "$log" && fail "a write failed: $(cat "$log")"
done
for f in "$shared"/,*.txt; do
  id=$(basename "$f" | sed 's/^,\([0-9]*\)-.*/\1/')
  verdict=$(wine "$verify_exe" "$(winepath -w "$f")" $seed "$id" $rate noise text </dev/null \
      2>&1 | tr -d '\r') || fail "$(basename "$f"): $verdict"
  read -r _ samples _ nruns _ tail _ <<<"$verdict"
  [ "$nruns" -eq 1 ] && [ "$tail" -eq 0 ] || fail "$(basename "$f"): $verdict"
  # Two seconds and more of play were written out at Disconnect.
  [ "$samples" -ge $((2 * rate)) ] || fail "$(basename "$f"): only $samples samples"
  echo "$(basename "$f"): $verdict"
done
stop_dumper
stop_second_dumper
pass
