#!/usr/bin/env bash
# The whole dumper against a hostile server (hostile_server.py): one connection per case of
# malformed or conversation-breaking bytes, channels with hostile names, the numbers that must
# survive both forms, and a flood of 10,000 spoofed beacons. The dumper must stay up and
# answering, end every malformed case with "Disconnected" (the server times how long the
# component took to close) and ignore the rest, keep every good block in its file, connect to
# nothing on its own, and keep its memory bounded.
#
#   hostile_e2e.sh BUILD_DIR WORKDIR
#
# Figures: WORKDIR/cases.tsv (case, outcome, milliseconds until the component closed) and
# WORKDIR/memory.txt.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
mkdir -p "$work/out"

# Every case in the text form, then the numbers once more in the binary form.
read -r -a cases <<<"$(python3 "$here/hostile_server.py" cases)"
all=("${cases[@]}" numbers)
start_listener port "$work/hostile.out" "the hostile server" \
  python3 "$here/hostile_server.py" serve "${all[@]}"

drive_c_before=$(ls -A "$WINEPREFIX/drive_c")
start_dumper "$work/out"
driver set-text $ID_OUTPUT_DIR "$(winepath -w "$work/out")" || fail "output directory"
echo "start rss_kb $(rss_kb) hwm_kb $(hwm_kb)" >"$work/memory.txt"

# play_case POSITION NAME: one connection; the server's line says what the component did.
play_case() {
  local position=$1 name=$2
  driver set-text $ID_SERVER "127.0.0.1:$port" || fail "server box"
  driver click $ID_CONNECT || fail "Connect for $name"
  local deadline=$(($(now_ms) + 20000)) line
  while [ "$(grep -c '^case ' "$work/hostile.out")" -le "$position" ]; do
    [ "$(now_ms)" -gt "$deadline" ] && fail "case $name: the server never finished it"
    sleep 0.05
  done
  line=$(grep '^case ' "$work/hostile.out" | sed -n "$((position + 1))p")
  wait_log_count "Disconnected" $((position + 1)) 10 || fail "case $name: no Disconnected"
  [ "$(log_count Connected)" -eq $((position + 1)) ] || fail "case $name: not connected once"
  read -r _ _ kind outcome ms <<<"$line"
  case $kind in
    hold)
      [ "$outcome" = closed_by_client ] || fail "case $name: the component kept the connection"
      # Well before the 5-s silence timeout: the bytes themselves ended it.
      [ "$ms" -lt 2000 ] || fail "case $name: closed only after $ms ms"
      ;;
    stall)
      # The silence timeout of 5 s, checked every 250 ms.
      [ "$outcome" = closed_by_client ] || fail "case $name: the component kept the connection"
      [ "$ms" -ge 4500 ] && [ "$ms" -le 7000 ] || fail "case $name: closed after $ms ms"
      ;;
    ignored | close)
      [ "$outcome" = closed ] || fail "case $name: the component closed a sound connection"
      ms=-
      ;;
  esac
  echo -e "$name\t$kind\t$outcome\t$ms" >>"$work/cases.tsv"
}

echo -e "case\tkind\toutcome\tclose_ms" >"$work/cases.tsv"
position=0
for name in "${cases[@]}"; do
  play_case $position "$name"
  position=$((position + 1))
done
echo "after_cases rss_kb $(rss_kb) hwm_kb $(hwm_kb)" >>"$work/memory.txt"

# The flood: 10,000 invented servers, all naming the hostile server's port. Auto Connect is off,
# so nothing may connect; the component's table admits at most 64 of them.
connected_before=$(log_count Connected)
attempts_before=$(driver log | grep -c '^Attempting connection')
python3 "$here/hostile_server.py" beacons $discovery_port "$port" 10000 >"$work/flood.out" ||
    fail "the flood did not run"
before=$(now_ms)
# The driver gives up after 5 s on a dialog that does not answer, and prints nothing.
box=$(driver text $ID_SERVER)
answer_ms=$(($(now_ms) - before))
[ "$box" = "127.0.0.1:$port" ] || fail "the dialog did not answer after the flood (server box: '$box')"
[ "$answer_ms" -le 3000 ] || fail "the dialog took $answer_ms ms to answer after the flood"
sleep 1
added=$(driver log | grep -c '^Server added: Spoof ')
[ "$added" -ge 1 ] || fail "no spoofed beacon arrived: the flood tested nothing"
[ "$added" -le 64 ] || fail "$added spoofed servers were admitted"
# They expire after 3.5 s without beacons.
sleep 4.5
removed=$(driver log | grep -c '^Server removed: Spoof ')
[ "$removed" -eq "$added" ] || fail "$added spoofed servers added, $removed removed"
[ "$(log_count Connected)" -eq "$connected_before" ] || fail "a spoofed beacon led to a connection"
[ "$(driver log | grep -c '^Attempting connection')" -eq "$attempts_before" ] ||
    fail "a spoofed beacon led to a connection attempt"
grep -q "unexpected connection" "$work/hostile.out" && fail "the hostile server was connected to"
echo "flood $(cat "$work/flood.out"), admitted $added, removed $removed, answer_ms $answer_ms" \
    >>"$work/memory.txt"
echo "after_flood rss_kb $(rss_kb) hwm_kb $(hwm_kb)" >>"$work/memory.txt"

# The numbers once more, in the binary form.
driver click $ID_BINARY || fail "Binary"
play_case $position numbers
binary_id=$((position + 1))

driver click $ID_DISCONNECT || fail "Disconnect"
driver log >"$work/log.txt"
stop_dumper
cat "$work/memory.txt"
column -t -s $'\t' "$work/cases.tsv"

read -r _ _ _ _ start_hwm <<<"$(sed -n 1p "$work/memory.txt")"
read -r _ _ _ _ end_hwm <<<"$(sed -n '$p' "$work/memory.txt")"
[ $((end_hwm - start_hwm)) -le 16384 ] || fail "peak memory grew from $start_hwm kB to $end_hwm kB"

# Nothing written beside the output directory or at the root of drive C:.
[ "$(ls -A "$WINEPREFIX/drive_c")" = "$drive_c_before" ] || fail "something appeared in drive C:"
for entry in "$work"/*; do
  case $(basename "$entry") in
    out | *.out | *.err | *.tsv | *.txt) ;;
    *) fail "unexpected entry beside the output directory: $entry" ;;
  esac
done

# The files: each case's channel keeps its good blocks, in the form of its time.
# The reading examples need numpy: Debian's python3-numpy is seen by the system's interpreter,
# which a python3 of its own earlier on PATH may hide.
reader=python3
python3 -c "import numpy" 2>/dev/null || { [ -x /usr/bin/python3 ] && reader=/usr/bin/python3; }
$reader "$here/check_hostile_files.py" "$work/out" "$work/log.txt" "$binary_id" "${cases[@]}"
case $? in
  0) pass ;;
  2) exit 0 ;;  # it said SKIP and why
  *) fail "dump files" ;;
esac
