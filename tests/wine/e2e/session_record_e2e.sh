#!/usr/bin/env bash
# The session record end to end, under Wine: the data server plays a scenario with events, three
# rates, a rename, a pause, a rate change and a drop of its clients (a server-side cut-off); the
# real dumper records it (switched to Binary during the pause), and a second client of the same
# server (session_tap.py) notes what the server sent. The record read back must hold every item,
# place every block within 1 ms of the server's time for it (first samples included), and agree
# with the dump files. Then the same once more, with the dumper killed (kill -9) after the second
# Playing: every line whole, everything up to that Playing there. The user guide's reader places
# the samples and prints the record.
#
#   session_record_e2e.sh DUMPER DLL SERVER DRIVER USER_GUIDE WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (WINEPREFIX, DISPLAY, a warm
# wineserver).
set -uo pipefail
dumper=$1 dll=$2 server=$3 driver_exe=$4 guide=$5 work=$6
here=$(dirname "${BASH_SOURCE[0]}")

. "$here/session.sh"
session_begin
free_discovery_port
wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"

reader="$work/read_record.py"
awk '/^### Reading the record in Python/ {s = 1} s && /^```python/ {i = 1; next}
     i && /^```/ {exit} i {print}' "$guide" >"$reader"
grep -q "def sample_time_ns" "$reader" || fail "no reader in $guide"

# The scenario; after_play_ms: how long the second stretch of play lasts before the rate change.
write_scenario() {  # FILE AFTER_PLAY_MS
  cat >"$1" <<SCN
wait-clients 2
sleep 300
play
sleep 1200
event "Stimulus \"A\""
event 1 "R peak"
sleep 400
rename 0 "EEG \"left\""
sleep 400
pause
sleep 1500
play
sleep $2
rate 2 100
sleep 800
event "Eyes closed \\\\ µV"
sleep 600
drop
SCN
}

run_session() {  # NAME full|killed
  local out=$work/$1 mode=$2 port="" tap_pid
  mkdir -p "$out"
  write_scenario "$out/session.scn" "$([ "$mode" = full ] && echo 800 || echo 5000)"
  wine "$server" --name "Record Server" --port 0 --beacon-to 127.0.0.1:$discovery_port \
      --beacon-interval-ms 200 --initial-state stopped --block-ms 100 \
      --channel 0:EEG:256 --channel 1:ECG:1000 --channel 2:Resp:50:noise \
      --scenario "$(winepath -w "$out/session.scn")" \
      >"$out/server.out" 2>"$out/server.err" </dev/null &
  server_started $!
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out/server.out" 2>/dev/null | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "$1: the data server did not start: $(cat "$out/server.err")"
  python3 "$here/session_tap.py" "127.0.0.1:$port" "$out/tap.json" >"$out/tap.out" 2>&1 &
  tap_pid=$!

  start_dumper "$out"
  connect_to "Record Server"
  driver wait-log "Paused" 30 >/dev/null || fail "$1: no Paused"
  driver click 1009 || fail "$1: Binary"
  driver wait-log "Playing" 30 2 >/dev/null || fail "$1: no second Playing"
  if [ "$mode" = killed ]; then
    # Well after the resume points were composed: the record's lines wait at most a second.
    sleep 2.5
    kill -9 "$session_dumper_pid"
    wait "$session_dumper_pid" 2>/dev/null
    session_dumper_pid=""
  else
    driver wait-log "Disconnected" 30 >/dev/null || fail "$1: no Disconnected after the drop"
    driver log | tr -d '\r' >"$out/log.txt"
    driver close 30 || fail "$1: the dumper did not close"
    wait "$session_dumper_pid"
    session_dumper_pid=""
  fi
  wait "$tap_pid" || fail "$1: the tap failed: $(cat "$out/tap.out")"
  kill "$session_server_pid" 2>/dev/null
  wait "$session_server_pid" 2>/dev/null
  session_server_pid=""

  local records=("$out"/session-*.jsonl)
  [ ${#records[@]} -eq 1 ] && [ -f "${records[0]}" ] || fail "$1: expected one record"
  [ "$(ls "$out"/,*.txt | wc -l)" -eq 3 ] || fail "$1: expected three dump files"
  local stamp=${records[0]##*session-}
  stamp=${stamp%.jsonl}
  ls "$out"/,0-EEG-256.0-"$stamp".txt >/dev/null || fail "$1: the record's stamp is not the files'"
  python3 "$here/check_session_record.py" "${records[0]}" "$out/tap.json" "$reader" "$mode" ||
    fail "$1: the record differs from what the server sent"
  PYTHONIOENCODING=utf-8 python3 "$reader" "${records[0]}" >"$out/reader.out" ||
    fail "$1: the guide's reader failed"
  cat "$out/reader.out"
  grep -q '^event at .*: Stimulus "A"$' "$out/reader.out" || fail "$1: the reader's events"
  [ "$(grep -c '^channel .*first sample 20' "$out/reader.out")" -eq 3 ] ||
    fail "$1: the reader's channel starts"
}

run_session full full
run_session killed killed
echo "PASS"
