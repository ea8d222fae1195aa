#!/usr/bin/env bash
# Disk faults under the whole dumper, one connection to the data server per case, in one dumper
# process, 4 channels of 1 kHz in the text form:
#
#   full_device   every dump file is Linux's /dev/full (Z:\dev\full): each write fails
#   tmpfs_filled  the output directory is a tmpfs with 64 KB free that fills during the run;
#                 once every file has failed, space is freed (a filler file removed): they must
#                 not take up writing again, which would leave a gap in their samples and,
#                 in the text form, a cut line joined to a later one
#   full_kept_N   two channels of text on a small tmpfs that fills (192 KiB free, 30 kHz in 10 ms
#                 blocks, three trials; 64 KiB free, 10 kHz in 100 ms blocks): the files must
#                 keep at least 90 % of the space that was free, in whole lines, where the disk
#                 fills against a file's 128 KiB buffer deciding nothing (a failed write goes out
#                 again in smaller pieces of whole lines)
#   reannounced_text, reannounced_binary
#                 one channel of 10 kHz on a tmpfs with 192 KB free: a write fails part-way, space
#                 is freed, and the server removes the channel and announces it again under the
#                 same name, so the same path is opened again for appending: the file must hold
#                 the first run's samples cut back to a whole line or sample, then the second
#                 run's from the first on, and one "Error writing file:" line
#   readonly      the output directory is read-only from the start: no file opens (a file
#                 system cannot be made read-only while files on it are open for writing:
#                 remount answers "busy"; and root ignores a directory's mode bits)
#   removed       the output directory is removed while its files are open, then the dumper
#                 connects again
#
# In every case the dumper must keep answering (four times a second during the fault its server
# box must read back right, each time within 3 s), log "Error writing file:" exactly once for each
# file whose writes failed and for no other (also when the failure comes at Disconnect's close),
# and keep on disk only the samples from the first on, ending on a whole line: a failed write is
# cut back to the end of the last one that went out whole.
# Afterwards it must record into a sound directory as if nothing had happened. tmpfs needs mount
# (root); without it those cases are left out and said so.
#
#   disk_faults_e2e.sh BUILD_DIR WORKDIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# A run cut off by its timeout leaves its tmpfs mounted, and the work folder could not be made
# afresh.
while read -r _ m _; do
  case $m in "$2"/*) umount "$m" 2>/dev/null ;; esac
done </proc/mounts
rel_init "$1" "$2"
rate=1000 seed=31 channels=4 block_ms=100
mounts=()
cleanup_mounts() {
  local m
  rel_cleanup  # the dumper's open files would keep the mounts busy
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
}
trap cleanup_mounts EXIT
echo -e "case\topened\twrite_errors\topen_errors\tmax_answer_ms\tbytes_kept" >"$work/cases.tsv"

scn=$work/play.scn form=text
printf 'wait-clients 1\nplay\n' >"$scn"
start_dumper "$work"
connections=0

# mount_tmpfs DIR SIZE [ro]: 0 when mounted.
mount_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2${3:+,$3}" tmpfs "$1" 2>/dev/null || return 1
  mounts+=("$1")
}

# record DIR SECONDS [ACTION [AT]]: one connection to a server of its own (so the samples start
# at the first) recording into DIR; ACTION runs AT seconds in (default 1); the dialog's answer
# time is sampled throughout. Sets max_answer_ms.
# The server's channels, rate, block length and scenario are those of the variables channels,
# rate, block_ms and scn.
record() {
  local dir=$1 seconds=$2 action=${3:-} at=${4:-1}
  start_server Disk --no-beacon --initial-state stopped --channels $channels --rate $rate \
      --waveform noise --seed $seed --block-ms $block_ms --scenario "$(winepath -w "$scn")"
  driver set-text $ID_OUTPUT_DIR "$(winepath -w "$dir")" || fail "output directory"
  driver set-text $ID_SERVER "127.0.0.1:$server_port" || fail "server box"
  driver click $ID_CONNECT || fail "Connect"
  connections=$((connections + 1))
  wait_log_count "Connected" $connections 20 || fail "no connection"
  max_answer_ms=0
  local t before answer text
  for t in $(seq 1 $((seconds * 4))); do
    [ "$t" -eq $((at * 4)) ] && [ -n "$action" ] && { $action || fail "could not $action"; }
    before=$(now_ms)
    # The driver gives up after 5 s on a dialog that does not answer, and prints nothing.
    text=$(driver text $ID_SERVER)
    answer=$(($(now_ms) - before))
    [ "$text" = "127.0.0.1:$server_port" ] || fail "the dialog did not answer (server box: '$text')"
    [ "$answer" -gt "$max_answer_ms" ] && max_answer_ms=$answer
    sleep 0.25
  done
  [ "$max_answer_ms" -le 3000 ] || fail "the dialog took $max_answer_ms ms to answer"
  driver click $ID_DISCONNECT || fail "Disconnect"
  wait_log_count "Disconnected" $connections 10 || fail "no Disconnected"
  kill -0 "$dumper_pid" || fail "the dumper died"
  stop_server
}

# paths_of KIND DIR: the sorted paths of the log's lines "KIND file: DIR\...", one a line.
paths_of() { grep -F "$1 file: $2\\" "$work/log.txt" | sed "s/^$1 file: //" | sort; }

# check CASE DIR some|once|none [RUNS]: the log lines and files of the case's directory.
# "some": every file opened there must have failed, each reported once; "once": one report for
# each path, however often it was opened; "none": no write may have failed. Every file must hold the source's samples in the form of the variable form, in at most
# RUNS runs from the first sample (default 1), and end on a whole line or sample. Sets opened,
# write_errors, open_errors, samples_kept, runs_seen and kept (the files' bytes).
check() {
  local name=$1 dir=$2 expect_errors=$3 max_runs=${4:-1}
  local wdir
  kept=0
  wdir=$(winepath -w "$dir")
  driver log >"$work/log.txt"
  opened=$(paths_of Opened "$wdir" | wc -l)
  write_errors=$(paths_of "Error writing" "$wdir" | wc -l)
  open_errors=$(paths_of "Error opening" "$wdir" | wc -l)
  # Once per file, never more.
  [ -z "$(paths_of "Error writing" "$wdir" | uniq -d)" ] ||
      fail "$name: more than one write error for $(paths_of "Error writing" "$wdir" | uniq -d)"
  if [ "$expect_errors" = some ]; then
    [ "$(paths_of "Error writing" "$wdir")" = "$(paths_of Opened "$wdir")" ] ||
        fail "$name: the write errors ($write_errors) are not one for each open file ($opened)"
  elif [ "$expect_errors" = once ]; then
    [ "$(paths_of "Error writing" "$wdir")" = "$(paths_of Opened "$wdir" | uniq)" ] ||
        fail "$name: the write errors ($write_errors) are not one for each path"
  else
    [ "$write_errors" -eq 0 ] || fail "$name: $write_errors unexpected write errors"
  fi
  local f id verdict samples nruns tail
  samples_kept=0 runs_seen=0
  for f in "$dir"/,*.txt; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    id=$(basename "$f" | sed 's/^,\([0-9]*\)-.*/\1/')
    verdict=$(wine "$verify_exe" "$(winepath -w "$f")" $seed "$id" $rate noise $form </dev/null \
        2>&1 | tr -d '\r') || fail "$name: $(basename "$f"): $verdict"
    # Runs from the source's first sample, nothing from elsewhere, no cut at the end.
    read -r _ samples _ nruns _ tail _ <<<"$verdict"
    [ "$nruns" -le "$max_runs" ] || fail "$name: $(basename "$f"): $verdict"
    [ "$tail" -eq 0 ] || fail "$name: $(basename "$f") ends inside a line or sample: $verdict"
    [ "$nruns" -gt "$runs_seen" ] && runs_seen=$nruns
    samples_kept=$((samples_kept + samples))
    kept=$((kept + $(stat -c %s "$f")))
  done
  echo -e "$name\t$opened\t$write_errors\t$open_errors\t$max_answer_ms\t$kept" >>"$work/cases.tsv"
}

# Every dump file of the next minute leads to /dev/full: the stamp is the connection's second.
full=$work/full_device
mkdir -p "$full"
now=$(date +%s)
for s in $(seq 0 60); do
  stamp=$(date -d "@$((now + s))" +%Y%m%d_%H%M%S)
  for id in $(seq 0 $((channels - 1))); do
    ln -s /dev/full "$full/,$id-Channel $((id + 1))-1000.0-$stamp.txt"
  done
done
record "$full" 3
check full_device "$full" some
[ "$opened" -eq $channels ] || fail "full_device: $opened files opened"

# 4 channels of text take about 58 KB a second: the tmpfs is full within about two seconds. The
# space comes back once every file has failed.
free_space() {
  driver wait-log "Error writing file: $(winepath -w "$work/tmpfs_filled")" 10 $channels \
      >/dev/null || return 1
  rm -f "$work/tmpfs_filled/filler"
}
if mount_tmpfs "$work/tmpfs_filled" 128k; then
  head -c 65536 /dev/zero >"$work/tmpfs_filled/filler" || fail "filler"
  record "$work/tmpfs_filled" 6 free_space 3
  check tmpfs_filled "$work/tmpfs_filled" some
  [ "$write_errors" -ge 1 ] || fail "tmpfs_filled: the tmpfs never filled"

  # Two channels on a tmpfs that fills and stays full: what the files keep against what was free.
  # The tmpfs counts whole pages of 4 KiB, so each file's last page is partly lost.
  trial=0
  for t in "192k 30000 10" "192k 30000 10" "192k 30000 10" "64k 10000 100"; do
    read -r size rate block_ms <<<"$t"
    trial=$((trial + 1)) channels=2
    dir=$work/full_kept_$trial
    mount_tmpfs "$dir" "$size" || fail "tmpfs of $size"
    free=$(df --output=avail -B1 "$dir" | tail -n 1)
    record "$dir" 3
    check "full_kept_$trial" "$dir" some
    [ "$write_errors" -ge 1 ] || fail "full_kept_$trial: the tmpfs never filled"
    [ "$kept" -ge $((free * 9 / 10)) ] ||
        fail "full_kept_$trial: the files kept $kept bytes of the $free that were free"
    echo "full_kept_$trial: $channels channels of $rate Hz in $block_ms ms blocks kept $kept of" \
        "$free free bytes ($((kept * 100 / free)) %)"
  done
  channels=4 rate=1000 block_ms=100

  # One channel of 10 kHz: about 145 KB a second in text, 80 KB in binary. A file's buffer is
  # 128 KB, and it goes out when full or after a second: the first write or two fit the 192 KB
  # left, and a later one fails part-way (text after about 2 s, binary after 3). The server
  # removes the channel and announces it again (the same name, so the same path) once space is
  # back.
  reannounce() {
    local dir=$work/reannounced_$form
    # Room for the second run however long the driver makes the recording: once the filler goes,
    # about 3.8 MB, 25 s of this channel's text.
    mount_tmpfs "$dir" 4m || fail "tmpfs for $form"
    head -c $((4 * 1024 * 1024 - 192 * 1024)) /dev/zero >"$dir/filler" 2>/dev/null
    [ "$(df --output=avail -B1 "$dir" | tail -n 1)" -le $((196 * 1024)) ] || fail "filler"
    scn=$work/reannounce.scn
    printf 'wait-clients 1\nplay\nsleep 5500\nremove 0\nsleep 200\nadd 0 "Channel 1" 10000 noise\n' \
        >"$scn"
    free_one() {
      driver wait-log "Error writing file: $(winepath -w "$work/reannounced_$form")" 10 \
          >/dev/null || return 1
      rm -f "$work/reannounced_$form/filler"
    }
    [ $form = binary ] && { driver click $ID_BINARY || fail "Binary"; }
    channels=1 rate=10000
    record "$dir" 8 free_one 1
    check "reannounced_$form" "$dir" once 2
    channels=4 rate=1000 scn=$work/play.scn
    driver click $ID_TEXT || fail "Text"
    # One path, opened twice; the old data cut back whole, then the new from the first sample.
    [ "$opened" -eq 2 ] && [ "$(paths_of Opened "$(winepath -w "$dir")" | uniq | wc -l)" -eq 1 ] ||
        fail "reannounced_$form: $opened opens, expected two of one path"
    [ "$write_errors" -eq 1 ] || fail "reannounced_$form: $write_errors write errors"
    [ "$runs_seen" -eq 2 ] || fail "reannounced_$form: $runs_seen runs, expected the old and the new"
    form=text
  }
  form=text
  reannounce
  form=binary
  reannounce

  mount_tmpfs "$work/readonly" 1m ro || fail "read-only tmpfs"
  record "$work/readonly" 2
  check readonly "$work/readonly" none
  [ "$open_errors" -eq $channels ] || fail "readonly: $open_errors open errors"
  [ -z "$(ls -A "$work/readonly")" ] || fail "readonly: files appeared: $(ls -A "$work/readonly")"
else
  echo "mount is not permitted here: the tmpfs cases (tmpfs_filled, readonly) are left out"
fi

# Under Linux the open files of a removed directory stay writable, so no write fails; the next
# connection's files cannot be opened.
remove_dir() { rm -rf "$work/removed"; }
mkdir -p "$work/removed"
record "$work/removed" 3 remove_dir
check removed "$work/removed" none
record "$work/removed" 2
check removed_reopened "$work/removed" none
[ "$open_errors" -eq $channels ] || fail "removed: $open_errors open errors after removal"

# After every fault, a sound directory: the same dumper records as if nothing had happened.
mkdir -p "$work/sound"
record "$work/sound" 2
check sound_after_faults "$work/sound" none
[ "$opened" -eq $channels ] && [ "$open_errors" -eq 0 ] ||
    fail "sound_after_faults: $opened opened, $open_errors open errors"
# About two seconds of 1 kHz on each channel, all written out at Disconnect: at least one.
[ "$samples_kept" -ge $((channels * rate)) ] ||
    fail "sound_after_faults: only $samples_kept samples in $channels files"

stop_dumper
column -t -s $'\t' "$work/cases.tsv"
pass
