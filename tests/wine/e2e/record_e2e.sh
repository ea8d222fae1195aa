#!/usr/bin/env bash
# One recording session end to end, under Wine: the data server plays record.scn, the dumper is
# driven through its window (Connect, Binary after the first blocks, Disconnect, close), and every
# dump file is checked byte for byte against the server's deterministic source.
#
#   record_e2e.sh DUMPER DLL SERVER DRIVER DUMP_CHECK SCENARIO WORKDIR
#
# Runs inside the test environment of scripts/run-tests.sh (WINEPREFIX, DISPLAY, a warm
# wineserver).
set -uo pipefail
dumper=$1 dll=$2 server=$3 driver_exe=$4 dump_check=$5 scenario=$6 work=$7
seed=7

. "$(dirname "${BASH_SOURCE[0]}")/session.sh"
session_begin
free_discovery_port

wine regsvr32 /s "$(winepath -w "$dll")" </dev/null || fail "regsvr32"

# Channels: two recorded ones of different rates and waveforms, one whose name cannot be a file
# name, one without a dump slot.
wine "$server" --name "E2E Server" --port 0 --beacon-to 127.0.0.1:$discovery_port \
    --beacon-interval-ms 200 --initial-state stopped --seed $seed --block-ms 100 \
    --channel 0:EEG1:256 --channel 1:EEG2:512:noise --channel 2:Bad/Name:100 \
    --channel 100:Aux:100 --scenario "$(winepath -w "$scenario")" \
    >"$work/server.out" 2>"$work/server.err" </dev/null &
server_started $!

start_dumper "$work"
connect_to "E2E Server"
driver wait-log "Paused" 30 >/dev/null || fail "no Paused after the first blocks"
driver click 1009 || fail "Binary"
driver wait-log "Stopped" 30 2 >/dev/null || fail "no second Stopped after the last blocks"
disconnect_and_close

# The log, line by line where nothing varies.
dir=$(winepath -w "$work")
for line in "Attempting connection to E2E Server..." "Connected" \
    "Channel Added: 0  EEG1  256.0" "Channel Added: 1  EEG2  512.0" \
    "Channel Added: 2  Bad/Name  100.0" "Channel Added: 100  Aux  100.0" \
    "Error opening file: $dir\\,2-Bad/Name-100.0-" "Stopped" "Paused" "Disconnecting..." \
    "Disconnected"; do
  grep -qF -- "$line" "$work/log.txt" || fail "log line missing: $line"
done
[ "$(grep -c '^Opened file: ' "$work/log.txt")" -eq 2 ] || fail "expected two Opened file lines"

# The files: blocks of round(rate x 0.1) samples, three in the text form, then two raw.
files=("$work"/,*.txt)
[ ${#files[@]} -eq 2 ] || fail "expected two dump files, found ${#files[@]}"
check() {  # id name rate waveform block
  local f=("$work"/,"$1-$2-$3"-????????_??????.txt)
  [ -f "${f[0]}" ] || fail "no dump file for channel $1"
  grep -qF "Opened file: $dir\\$(basename "${f[0]}")" "$work/log.txt" || fail "no Opened line for ${f[0]}"
  wine "$dump_check" "$(winepath -w "${f[0]}")" $seed "$1" "$3" "$4" "text:$((3 * $5))" \
      "binary:$((2 * $5))" </dev/null || fail "content of channel $1"
}
check 0 EEG1 256.0 sine 26
check 1 EEG2 512.0 noise 51
echo "PASS"
