#!/usr/bin/env bash
# Closing the dumper while its folder browser is open: the browser is cancelled, the normal
# teardown runs, and the process ends within two seconds of the close; every dump file is then
# closed and whole (the channel's samples from the first on, no partial sample at the end) and
# holds what the server sent up to the close. Once in each form. While it is open, the browser
# has no owner and the dialog stays usable.
#
#   browser_close_e2e.sh BUILD_DIR WORKDIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rel_init "$1" "$2"
rate=1000 channels=8
ID_SET_DIR=1010
# The end of a file may miss what was still on its way when the close came: the server's blocks
# of 100 ms and a margin for a busy machine. A dumper that went on recording with its window
# hidden would fail on the two seconds first.
bound_ms=1000

for form in text binary; do
  out=$work/$form
  mkdir -p "$out"
  seed=$([ $form = text ] && echo 31 || echo 32)
  printf 'wait-clients 1\nplay\n' >"$work/play.scn"
  : >"$work/server.err"
  start_server Browser --no-beacon --initial-state stopped --channels $channels --rate $rate \
      --waveform mixed --seed $seed --block-ms 100 --scenario "$(winepath -w "$work/play.scn")"
  start_dumper "$out"
  driver set-text $ID_OUTPUT_DIR "$(winepath -w "$out")" || fail "output directory"
  [ $form = binary ] && { driver click $ID_BINARY || fail "Binary"; }
  driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
  driver click $ID_CONNECT || fail "Connect"
  driver wait-log "Playing" 30 >/dev/null || fail "$form: no Playing"
  driver press $ID_SET_DIR || fail "$form: Set"
  shown=$(driver wait-window 20) || fail "$form: the folder browser did not open"
  [ "$shown" = "owner=0 dialog_enabled=1" ] || fail "$form: browser and dialog: $shown"
  sleep 1

  closed=$(now_ms)
  driver close 10 >/dev/null || fail "$form: the dialog is still there 10 s after the close"
  while kill -0 "$dumper_pid" 2>/dev/null; do
    [ $(($(now_ms) - closed)) -gt 2000 ] && fail "$form: the process still runs 2 s after the close"
    sleep 0.02
  done
  ended_ms=$(($(now_ms) - closed))
  wait "$dumper_pid" 2>/dev/null
  dumper_pid=""
  # The server logs the end of the connection: "closed by the client", or a reset when the
  # component closed its socket with bytes still unread.
  gone='client [0-9]+ \(.*\): '
  for _ in $(seq 1 40); do
    grep -Eq "$gone" "$work/server.err" && break
    sleep 0.05
  done
  stop_server
  played_ms=$(awk -F'[][]' -v gone="$gone" '/\] playing/ { p = $2 } $0 ~ gone { c = $2 }
      END { if (p != "" && c != "") printf "%d", (c - p) * 1000 }' "$work/server.err")
  [ -n "$played_ms" ] || fail "$form: the server did not see the dumper go"

  files=("$out"/,*.txt)
  [ ${#files[@]} -eq $channels ] || fail "$form: ${#files[@]} files, expected $channels"
  for id in $(seq 0 $((channels - 1))); do
    f=("$out"/,"$id-Channel $((id + 1))-1000.0-"*.txt)
    verdict=$(wine "$verify_exe" "$(winepath -w "${f[0]}")" $seed "$id" $rate mixed $form \
        </dev/null 2>&1 | tr -d '\r') || fail "$form, channel $id: $verdict"
    read -r _ samples _ nruns _ tail _ <<<"$verdict"
    [ "$nruns" -eq 1 ] || fail "$form, channel $id: $nruns runs of samples"
    [ "$tail" -eq 0 ] || fail "$form, channel $id: ends in a partial sample of $tail bytes"
    lost_ms=$((played_ms / 100 * 100 - samples * 1000 / rate))
    [ "$lost_ms" -le $bound_ms ] ||
        fail "$form, channel $id: misses ${lost_ms} ms of the ${played_ms} ms sent"
  done
  echo "$form: the process ended ${ended_ms} ms after the close; ${played_ms} ms played, every file whole"
done
pass
