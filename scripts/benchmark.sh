#!/usr/bin/env bash
# The performance benchmark, one command: builds what it needs (the native data server without
# sanitizers in build/bench-native, the Windows programs and bench/ in build/bench-win32), makes
# its own Wine prefix, Xvfb display and wineserver, runs every measurement in one go and prints
# each figure and each ratio against its target. About twenty minutes. See docs/performance.md.
# Installs what is missing first (scripts/install-deps.sh; linux-perf for --profile).
#
#   scripts/benchmark.sh [--quick] [--profile] [--only 'N ...']
#       --quick    shorter runs, fewer repetitions and rates, a 10 s sustained load (a smoke run
#                  of the benchmark itself; its figures are not the ones to quote)
#       --profile  also samples the two end-to-end cases (binary and text, 10 ms blocks) with perf
#                  and prints where the dumper's process spends its time, by module and function
#                  (bench/profile_report.py)
#       --only 'N ...'  only the measurements with these numbers (1 to 10); 2 and 4 also run 1,
#                  whose binary figures they compare with
#
# Ratios against a baseline: the baseline and the dumper run by turns, several times; the best of
# each makes the ratio, and the spread of each (worst against best) is printed. A ratio whose
# margin over its target is narrower than the baseline's own spread says "unreliable" instead of
# PASS or MISS: on a shared machine the baseline can starve in one run and flatter the dumper.
#
# The flood source is the native data server: its speed is not what is measured. Everything
# measured runs under Wine as the dumper does. The flood runs write into a directory on tmpfs
# (/dev/shm) when there is memory for it, so that the disk's write-back does not decide the
# figures; one pair is also run on the disk.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native="$top/build/bench-native"
win="$top/build/bench-win32"
quick=0 profile=0 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --profile) profile=1 ;;
    --only) only=" $2 "; shift ;;
    *) echo "usage: $0 [--quick] [--profile] [--only 'N ...']" >&2; exit 2 ;;
  esac
  shift
done

warmup=1 measure=3 reps=3 sustained_ms=61000
# Section 1's turns of baseline and dumper; the lossless ceiling's rates (frames a second of 100
# channels), trials a rate, seconds of play a trial and the most a trial may write (GB); the busy
# spell's trials.
turns=5 ceiling_rates="100000 200000 300000 500000 700000 900000 1000000 1200000 1500000"
ceiling_trials=3
ceiling_play_s=4 ceiling_max_gb=2 busy_trials=3
[ $quick -eq 1 ] && { warmup=0.5 measure=1 reps=1 sustained_ms=10000 turns=2
                      ceiling_rates="100000 300000 1000000" ceiling_trials=1 ceiling_play_s=2 busy_trials=1; }
rate=30000  # every channel's sample rate
seed=1

bash "$top/scripts/install-deps.sh" || exit 1
# The profile's sampler; Debian's package of it, installed only when asked for.
if [ $profile -eq 1 ] && ! command -v perf >/dev/null; then
  echo "Installing: linux-perf"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends linux-perf \
    >/dev/null || { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    $sudo apt-get install -y -qq --no-install-recommends linux-perf >/dev/null; } || exit 1
fi

echo "== Building (native data server; Windows programs)"
cmake -S "$top" -B "$native" -DCMAKE_BUILD_TYPE=Release -DDUMPER_SANITIZE=OFF >/dev/null &&
  cmake --build "$native" -j "$(nproc)" --target data-server lsl-test-outlet lsl-bench-client \
        >/dev/null || exit 1
cmake -S "$top" -B "$win" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" >/dev/null &&
  cmake --build "$win" -j "$(nproc)" --target Dumper DataClient dumper-driver bench_host \
        bench_baseline bench_text bench_probe bench_check bench_files bench_announce >/dev/null ||
  exit 1
server_exe="$native/server/data-server"
bench="$win/bench"
dumper_exe="$win/dialog/Dumper.exe"
driver_exe="$win/tools/dumper-driver/dumper-driver.exe"

. "$top/scripts/wine-env.sh"
wine_env_init "$win"
server_pid="" dumper_pid="" sampler_pid="" fast_dir=""
cleanup() {
  # By pid only, and waiting only for those: Xvfb is a child too, stopped by wine_env_stop.
  local p
  for p in $sampler_pid $dumper_pid $server_pid; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  [ -n "$fast_dir" ] && rm -rf "$fast_dir"
  wine_env_stop
}
trap cleanup EXIT
wine_template_ensure && wine_prefix_fresh && xvfb_start && wineserver_start || exit 1
# Every trial starts a dialog right after the last one closed (see wine_desktop_hold).
wine_desktop_hold
wine regsvr32 /s "$(winepath -w "$win/component/DataClient.dll")" </dev/null || exit 1
# Our wineserver (the one whose environment names our prefix), for its share of the CPU.
for p in /proc/[0-9]*; do
  case "$(cat "$p/comm" 2>/dev/null)" in
    wineserver*) { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
                 export BENCH_WINESERVER_PID=${p#/proc/} ;;
  esac
done
# Our own discovery port: other programs on this machine may be beaconing to the default one.
export DATACLIENT_DISCOVERY_PORT=$((47400 + $$ % 500))

work="$win/bench-run"
rm -rf "$work" && mkdir -p "$work" || exit 1
disk_dir="$work/out"
mkdir -p "$disk_dir"
out_dir="$disk_dir" out_place="disk"
if [ "$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)" -ge 8 ] && [ -d /dev/shm ]; then
  fast_dir=$(mktemp -d /dev/shm/dumper-bench.XXXXXX) && out_dir="$fast_dir" out_place="tmpfs"
fi
win_path() { winepath -w "$1" 2>/dev/null; }

cores=$(nproc)
# What else runs on the machine: its load, and the Wine sessions of other prefixes (other tests).
others() {
  local p n=0
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in
      wineserver*) { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" ||
                   n=$((n + 1)) ;;
    esac
  done
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $n other Wine sessions running"
}
echo "Conditions: $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1))," \
     "$(wine --version), flood output on $out_place; $(others)"

# ---- helpers

# field NAME LINE: the value of NAME=... in a result line.
field() { tr -d '\r' <<<"$2" | sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
# median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
millions() { awk -v a="$1" 'BEGIN {printf "%.1f M", a / 1e6}'; }
# best / worst of the numbers given (the highest and the lowest rate).
best() { printf '%s\n' "$@" | sort -g | tail -1; }
worst() { printf '%s\n' "$@" | sort -g | head -1; }
# spread NUMBERS...: (best - worst) / best, the relative width of a set of rates.
spread() { awk -v b="$(best "$@")" -v w="$(worst "$@")" 'BEGIN {printf "%.3f", (b > 0) ? (b - w) / b : 0}'; }
percent() { awk -v a="$1" 'BEGIN {printf "%.0f %%", a * 100}'; }
# verdict MEASURED OP TARGET [SPREAD]: PASS or MISS; "unreliable" when the measured figure's
# relative margin over (or under) the target is narrower than SPREAD, the spread of its baseline.
verdict() {
  awk -v m="$1" -v t="$3" -v op="$2" -v s="${4:-0}" 'BEGIN {
    ok = (op == ">=") ? m >= t : m <= t
    margin = (t != 0) ? (m - t) / t : 0
    if (margin < 0) margin = -margin
    print (s > margin) ? "unreliable" : ok ? "PASS" : "MISS"}'
}
target_line() {  # what, measured, op, target [baseline spread]
  printf '  %-62s %8.2f  (target %s %s)  %s\n' "$1" "$2" "$3" "$4" "$(verdict "$2" "$3" "$4" "${5:-0}")"
}

# One step of dumper-driver against the running dumper.
driver() { wine "$driver_exe" "$@" </dev/null; }

# start_server ARGS...: the native data server on a free port; sets server_pid and server_port.
start_server() {
  "$server_exe" --port 0 "$@" >"$work/server.out" 2>"$work/server.err" </dev/null &
  server_pid=$!
  local i
  for i in $(seq 1 100); do
    server_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out")
    [ -n "$server_port" ] && return 0
    sleep 0.05
  done
  echo "the data server did not start: $(cat "$work/server.err")" >&2
  return 1
}
stop_server() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  server_pid=""
}

# flood CHANNELS BLOCK_MS PROGRAM ARGS...: runs a bench program against a flooding server
# (PORT in the arguments becomes its port) and prints its result line.
flood() {
  local channels=$1 block_ms=$2
  shift 2
  start_server --no-beacon --flood --channels "$channels" --rate $rate --block-ms "$block_ms" \
               --duration 120 || return 1
  local args=("${@//PORT/$server_port}")
  wine "${args[@]}" </dev/null 2>>"$work/bench.err" | grep '^result'
  stop_server
  rm -rf "${out_dir:?}"/* 2>/dev/null
}
baseline() {  # BLOCK_MS [DIR]
  local dir=${2:-$out_dir}
  flood 100 "$1" "$bench/bench_baseline.exe" 127.0.0.1:PORT "$(win_path "$dir")\\baseline.bin" \
        $((rate * $1 / 1000)) $warmup $measure
  rm -f "$dir/baseline.bin"
}
dialog() {  # CHANNELS BLOCK_MS FORM METERS [DIR]
  local dir=${5:-$out_dir}
  flood "$1" "$2" "$bench/bench_host.exe" dialog 127.0.0.1:PORT "$(win_path "$dir")" "$3" "$4" \
        $warmup $measure
  rm -f "$dir"/,*.txt
}

# The dialog's cost of 100 channels announced at once and of one meter draw (bench_announce).
announce=""
announce_figures() {
  if [ -z "$announce" ]; then
    announce=$(wine "$bench/bench_announce.exe" "$(win_path "$out_dir")" 100 </dev/null \
               2>>"$work/bench.err" | grep '^result')
    rm -f "$out_dir"/,*.txt
  fi
  echo "$announce"
}

# ---- 1 and 4: binary end to end, against the baseline, with and without the meters
section_1() {

  echo
  echo "== 1. Binary end to end: 100 channels at 30 kHz, flood, samples/s: baseline and dumper by"
  echo "   turns, $turns times; the best of each, and its spread (worst against best)"
  declare -gA bin_on bin_off base base_spread text_rate meter_gap
  for block_ms in 10 100; do
    b=() on=() off=() draws=() gaps=()
    for turn in $(seq 1 $turns); do
      r=$(baseline $block_ms); b+=("$(field samples_per_s "$r")")
      r=$(dialog 100 $block_ms binary on); on+=("$(field samples_per_s "$r")")
      draws+=("$(awk -v a="$(field meter_draws_per_s "$r")" 'BEGIN {printf "%.0f", a}')")
      gaps+=("$(field meter_max_gap_ms "$r")")
      r=$(dialog 100 $block_ms binary off); off+=("$(field samples_per_s "$r")")
    done
    base[$block_ms]=$(best "${b[@]}") bin_on[$block_ms]=$(best "${on[@]}")
    bin_off[$block_ms]=$(best "${off[@]}") base_spread[$block_ms]=$(spread "${b[@]}")
    meter_gap[$block_ms]=$(best "${gaps[@]}")
    echo "  blocks of $block_ms ms: baseline $(millions "${base[$block_ms]}") (spread $(percent "${base_spread[$block_ms]}")," \
         "worst $(millions "$(worst "${b[@]}")")), dumper $(millions "${bin_on[$block_ms]}") (spread $(percent "$(spread "${on[@]}")"))," \
         "without meters $(millions "${bin_off[$block_ms]}") (spread $(percent "$(spread "${off[@]}")"))"
    echo "    meter draws a second ${draws[*]}; largest gap between two draws (ms) ${gaps[*]}"
  done
  for block_ms in 10 100; do
    target_line "binary, $block_ms ms blocks: dumper / baseline" \
                "$(ratio "${bin_on[$block_ms]}" "${base[$block_ms]}")" ">=" 0.80 "${base_spread[$block_ms]}"
  done
  for block_ms in 10 100; do
    target_line "under the flood, $block_ms ms blocks: largest gap between meter draws, ms" \
                "${meter_gap[$block_ms]}" "<=" 100
  done
  if [ "$out_place" = tmpfs ]; then
    r_base=$(baseline 10 "$disk_dir") r_dlg=$(dialog 100 10 binary on "$disk_dir")
    echo "  on the disk, 10 ms blocks, one run each: baseline $(millions "$(field samples_per_s "$r_base")")," \
         "dumper $(millions "$(field samples_per_s "$r_dlg")"), ratio" \
         "$(ratio "$(field samples_per_s "$r_dlg")" "$(field samples_per_s "$r_base")")"
  fi
  r=$(flood 100 10 "$bench/bench_host.exe" component 127.0.0.1:PORT $warmup $measure)
  component_rate=$(field samples_per_s "$r")
  echo "  the component alone into a counting sink, 10 ms blocks: $(millions "$component_rate")," \
       "$(awk -v a="$(field cpu_ns_per_sample "$r")" 'BEGIN {printf "%.2f", a}') ns CPU per sample"
  r=$(wine "$bench/bench_files.exe" "$(win_path "$out_dir")" $([ $quick -eq 1 ] && echo 256 || echo 1024) 2400 </dev/null | grep '^result')
  echo "  writing alone, 2400-byte blocks into 100 files (MB/s): $(sed 's/^result files block_bytes=[0-9]* //' <<<"$r" | tr -d '\r')"
  # The parts, one after the other on one thread: receiving and decoding, then writing. The dumper
  # must split the stream into 100 files (64 KiB stream buffers, one write per block); the
  # baseline writes what it received into one file in 2 MiB pieces.
  awk -v c="$component_rate" -v w100="$(field ab_64k_mb_per_s "$r")" -v w1="$(field one_file_2m_mb_per_s "$r")" 'BEGIN {
    if (c <= 0 || w100 <= 0 || w1 <= 0) exit
    d = 1 / (1 / c + 8 / (w100 * 1e6)); b = 1 / (1 / c + 8 / (w1 * 1e6))
    printf "  from the parts (no meters): receiving then writing 100 files %.1f M samples/s, then one file\n", d / 1e6
    printf "  in 2 MiB writes %.1f M: the split into 100 files alone allows %.2f of the baseline\n", b / 1e6, d / b
  }'
}

# ---- 2: the text form
section_2() {

  echo
  echo "== 2. Text form"
  r=$(wine "$bench/bench_text.exe" $([ $quick -eq 1 ] && echo 1 || echo 4) </dev/null | grep '^result')
  echo "  samples/s: to_chars loop $(millions "$(field to_chars_per_s "$r")"), ours $(millions "$(field ours_per_s "$r")")," \
       "ours with fwrite $(millions "$(field ours_file_per_s "$r")"), fprintf mingw $(millions "$(field fprintf_mingw_per_s "$r")")," \
       "fprintf msvcrt $(millions "$(field fprintf_msvcrt_per_s "$r")")"
  text_format_rate=$(field ours_per_s "$r")
  echo "  every line the same as to_chars' (the flood's samples and a million more):" \
       "$([ "$(field same_as_to_chars "$r")" = 1 ] && echo yes || echo "NO ($(field lines_differing "$r") differ)")"
  for block_ms in 10 100; do
    t=()
    for rep in $(seq 1 $reps); do
      rr=$(dialog 100 $block_ms text on); t+=("$(field samples_per_s "$rr")")
    done
    text_rate[$block_ms]=$(best "${t[@]}")
    echo "  end to end, $block_ms ms blocks: text $(millions "${text_rate[$block_ms]}"), binary $(millions "${bin_on[$block_ms]}")"
  done
  target_line "formatting: ours / to_chars" "$(field ours_vs_to_chars "$r")" ">=" 0.70
  target_line "formatting and writing: ours / fastest fprintf (x)" "$(field ours_file_vs_fprintf "$r")" ">=" 2
  for block_ms in 10 100; do
    target_line "end to end, $block_ms ms blocks: text / binary" \
                "$(ratio "${text_rate[$block_ms]}" "${bin_on[$block_ms]}")" ">=" 0.50
  done
  # Where the text form's time goes, per sample at 10 ms blocks. A text line is 14 or 15 bytes
  # (these samples: half of them negative), a binary sample 8: writing alone, the same way into
  # 100 files, in blocks of 300 samples of each form.
  local text_block=4350 wr wt
  wr=$(wine "$bench/bench_files.exe" "$(win_path "$out_dir")" $([ $quick -eq 1 ] && echo 256 || echo 1024) 2400 dump </dev/null | grep '^result')
  wt=$(wine "$bench/bench_files.exe" "$(win_path "$out_dir")" $([ $quick -eq 1 ] && echo 256 || echo 1024) $text_block dump </dev/null | grep '^result')
  awk -v t="${text_rate[10]}" -v f="$text_format_rate" -v b="${bin_on[10]}" \
      -v wb="$(field ab_64k_mb_per_s "$wr")" -v wt="$(field ab_64k_mb_per_s "$wt")" -v tb=$text_block 'BEGIN {
    if (t <= 0 || f <= 0 || b <= 0 || wb <= 0 || wt <= 0) exit
    nb = 8000 / wb; nt = tb / 300 * 1000 / wt
    printf "  per sample, 10 ms blocks: text end to end %.1f ns, of which formatting %.1f ns; binary %.1f ns\n", 1e9 / t, 1e9 / f, 1e9 / b
    printf "  writing alone into 100 files: binary %.1f ns, text (%.1f bytes) %.1f ns a sample\n", nb, tb / 300, nt
    printf "  so with formatting free, text would cost binary + %.1f ns: at most %.2f of binary; half of\n", nt - nb, (1e9 / b) / (1e9 / b + nt - nb)
    printf "  binary would leave the formatting %.1f ns a sample\n", 2e9 / b - (1e9 / b + nt - nb)
  }'
}

# ---- 4: the meters
section_4() {

  echo
  echo "== 4. Meters"
  # Linux CPU seconds (user + system) of a process.
  cpu_of() { awk '{sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / 100}' "/proc/$1/stat" 2>/dev/null; }
  mkdir -p "$work/idle" && cd "$work/idle" || exit 1
  start_server --name Idle --no-beacon --channels 100 --rate $rate --initial-state paused --duration 300
  wine "$dumper_exe" </dev/null >/dev/null 2>&1 &
  dumper_pid=$!
  driver find 60 >/dev/null && driver set-text 1004 "127.0.0.1:$server_port" >/dev/null &&
    driver click 1001 >/dev/null && driver wait-log "Paused" 30 >/dev/null || echo "  (the idle dumper did not connect)"
  idle_s=$([ $quick -eq 1 ] && echo 4 || echo 20)
  sleep 2
  c0=$(cpu_of $dumper_pid) s0=$(cpu_of "$BENCH_WINESERVER_PID") x0=$(cpu_of "$XVFB_PID")
  sleep $idle_s
  c1=$(cpu_of $dumper_pid) s1=$(cpu_of "$BENCH_WINESERVER_PID") x1=$(cpu_of "$XVFB_PID")
  idle_pct=$(awk -v a="$c0" -v b="$c1" -v t=$idle_s 'BEGIN {printf "%.2f", (b - a) / t * 100}')
  echo "  idle, 100 channels, paused: dumper $idle_pct % of a core; wineserver" \
       "$(awk -v a="$s0" -v b="$s1" -v t=$idle_s 'BEGIN {printf "%.2f", (b - a) / t * 100}') %, Xvfb" \
       "$(awk -v a="$x0" -v b="$x1" -v t=$idle_s 'BEGIN {printf "%.2f", (b - a) / t * 100}') % (over $idle_s s)"
  driver close 30 >/dev/null
  wait $dumper_pid 2>/dev/null
  dumper_pid=""
  stop_server
  cd "$top"
  r=$(wine "$bench/bench_probe.exe" idle $idle_s </dev/null | grep '^result')
  echo "  a bare Wine program with the same two timers doing nothing: $(awk -v a="$(field cpu_pct "$r")" 'BEGIN {printf "%.2f", (a > 0 ? a : 0)}') %" \
       "of a core, wineserver $(awk -v a="$(field wineserver_pct "$r")" 'BEGIN {printf "%.2f", a}') % ($(awk -v a="$(field ticks_per_s "$r")" 'BEGIN {printf "%.0f", a}') ticks a second)"
  [ -z "$announce" ] && announce=$(announce_figures)
  r=$announce
  echo "  a full meter draw of 100 channels (bars, frames, names; WM_PAINT): $(field draw_ms "$r") ms;" \
       "a tick (the bars alone): $(field bars_ms "$r") ms, at the 30 ms tick" \
       "$(awk -v a="$(field bars_ms "$r")" 'BEGIN {printf "%.1f", a / 30 * 100}') % of the thread"
  echo "  so on a busy thread the meters leave at most $(awk -v a="$(field bars_ms "$r")" 'BEGIN {printf "%.2f", 1 - a / 30}') of the rate without them"
  target_line "idle CPU of the dumper, % of a core" "$idle_pct" "<=" 1
  for block_ms in 10 100; do
    target_line "busy, $block_ms ms blocks: with meters / without (best of each)" \
                "$(ratio "${bin_on[$block_ms]}" "${bin_off[$block_ms]}")" ">=" 0.95
  done
}

# ---- where the time goes (with --profile)
section_profile() {

  # profile FORM: perf samples the dumper's process (bench_host, meters on) in the middle of a
  # flood of 100 channels in 10 ms blocks; bench/profile_report.py names the code of each sample
  # (the Windows modules from the list bench_host writes) and prints the largest shares.
  profile_dialog() {
    start_server --no-beacon --flood --channels 100 --rate $rate --block-ms 10 --duration 120 || return 1
    BENCH_MODULES_FILE="$(win_path "$work/modules-$1.txt")" \
      wine "$bench/bench_host.exe" dialog "127.0.0.1:$server_port" "$(win_path "$out_dir")" "$1" on 2 6 \
           </dev/null >"$work/profile-$1.out" 2>>"$work/bench.err" &
    local host_pid=$!
    sleep 4
    perf record -q -F 2000 -o "$work/perf-$1.data" -p $host_pid -- sleep 3 >/dev/null 2>&1
    wait $host_pid
    stop_server
    rm -f "$out_dir"/,*.txt
    echo "  $1, 10 ms blocks ($(millions "$(field samples_per_s "$(grep '^result' "$work/profile-$1.out")")") samples/s while sampled):"
    python3 "$top/bench/profile_report.py" "$work/perf-$1.data" "$work/modules-$1.txt" 14
  }
  if [ $profile -eq 1 ]; then
    echo
    echo "== Profile (perf, the dumper's process)"
    profile_dialog binary
    profile_dialog text
  fi
}

# ---- 5: cost as the work grows
section_5() {
  echo
  echo "== 5. Cost per sample: binary, flood, meters on (and off, last column); CPU of the"
  echo "   dumper's process and the wineserver, the least of $reps runs"
  printf '  %-9s %-8s %12s %10s %14s %12s %14s %16s\n' channels block samples/s "ns/sample" \
         "wineserver ns" "us/block" "M samples/s/core" "no meters: ns"
  declare -gA cost per_block cost_off
  local channels block_ms rep r ns best best_r
  # Shorter runs than elsewhere: nine configurations, each run $reps times.
  local warmup=0.5 measure=2
  [ $quick -eq 1 ] && measure=1
  for channels in 1 10 100; do
    for block_ms in 1 10 100; do
      best="" best_r=""
      for rep in $(seq 1 $reps); do
        r=$(dialog $channels $block_ms binary on)
        ns=$(awk -v a="$(field cpu_ns_per_sample "$r")" -v b="$(field wineserver_ns_per_sample "$r")" \
             'BEGIN {print a + (b > 0 ? b : 0)}')
        if [ -z "$best" ] || awk -v a="$ns" -v b="$best" 'BEGIN {exit !(a < b)}'; then
          best=$ns best_r=$r
        fi
      done
      r=$best_r
      cost[$channels,$block_ms]=$best
      # The same data path without the meters (the least of $reps runs too).
      local off="" rr
      for rep in $(seq 1 $reps); do
        rr=$(dialog $channels $block_ms binary off)
        ns=$(awk -v a="$(field cpu_ns_per_sample "$rr")" -v b="$(field wineserver_ns_per_sample "$rr")" \
             'BEGIN {print a + (b > 0 ? b : 0)}')
        if [ -z "$off" ] || awk -v a="$ns" -v b="$off" 'BEGIN {exit !(a < b)}'; then off=$ns; fi
      done
      cost_off[$channels,$block_ms]=$off
      per_block[$channels,$block_ms]="$(field samples_per_block "$r") $(awk -v n="$best" -v s="$(field samples_per_block "$r")" 'BEGIN {print n * s / 1000}')"
      printf '  %-9s %-8s %12s %10.2f %14.2f %12.2f %14.1f %16.2f\n' $channels "$block_ms ms" \
             "$(millions "$(field samples_per_s "$r")")" "$(field cpu_ns_per_sample "$r")" \
             "$(field wineserver_ns_per_sample "$r")" "$(field cpu_us_per_block "$r")" \
             "$(awk -v n="$best" 'BEGIN {print (n > 0) ? 1000 / n : 0}')" "$off"
    done
  done
  for block_ms in 1 10 100; do
    target_line "$block_ms ms blocks: cost per sample, 100 channels / 1 channel" \
                "$(ratio "${cost[100,$block_ms]}" "${cost[1,$block_ms]}")" "<=" 1.20
  done
  for block_ms in 1 10 100; do
    echo "  without the meters, $block_ms ms blocks: 100 channels / 1 channel" \
         "$(ratio "${cost_off[100,$block_ms]}" "${cost_off[1,$block_ms]}")"
  done
  # The fixed cost per block: the intercept of CPU per block against samples per block.
  local fixed
  for channels in 1 10 100; do
    fixed=$(printf '%s\n' "${per_block[$channels,1]}" "${per_block[$channels,10]}" "${per_block[$channels,100]}" |
      awk '{n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2}
           END {b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
                printf "%.2f us per block + %.2f ns per sample", (sy - b * sx) / n, b * 1000}')
    echo "  $channels channels: fixed cost $fixed (CPU of the process and the wineserver)"
  done
}

# ---- 6: start-up
section_6() {

  echo
  echo "== 6. Start-up (the dumper started by a probe, a server beaconing to it)"
  mkdir -p "$work/startup"
  local runs interval
  runs=$([ $quick -eq 1 ] && echo 2 || echo 5)
  # With the server's usual beacon interval (what a user sees: up to a second waiting for the
  # next beacon), then with a beacon every 20 ms (what the dumper itself takes).
  for interval in 1000 20; do
    start_server --name Startup --beacon-to "127.0.0.1:$DATACLIENT_DISCOVERY_PORT" \
                 --beacon-interval-ms $interval --channels 4 --duration 300
    r=$(wine "$bench/bench_probe.exe" startup "$(win_path "$dumper_exe")" "$(win_path "$work/startup")" \
        $runs </dev/null | grep '^result')
    stop_server
    echo "  beacons every $interval ms, $runs starts: launch to dialog shown median $(field shown_median_ms "$r") ms" \
         "(least $(field shown_min_ms "$r")); to the server in the box median $(field server_median_ms "$r") ms" \
         "(least $(field server_min_ms "$r"))"
  done
}

# ---- 3: sustained load, exact
section_3() {

  echo
  echo "== 3. Sustained: 100 channels at 30 kHz in 10 ms blocks, $((sustained_ms / 1000)) s of play, text form, real time"
  [ -z "$announce" ] && announce=$(announce_figures)
  echo "  announcing 100 channels to the dialog: $(field announce_ms "$announce") ms, of which 200 log lines" \
       "$(field append_ms "$announce") ms ($(field append_quiet_ms "$announce") ms with the log's redraw off)"
  # Connecting to a server that already plays: the server holds 64 MiB for a client that falls
  # behind, 2.8 s of this stream.
  mkdir -p "$work/live" && cd "$work/live" || exit 1
  start_server --name Live --no-beacon --channels 100 --rate $rate --block-ms 10 --duration 300
  wine "$dumper_exe" </dev/null >/dev/null 2>&1 &
  dumper_pid=$!
  driver find 60 >/dev/null && driver set-text 1004 "127.0.0.1:$server_port" >/dev/null
  t0=$(date +%s.%N)
  driver click 1001 >/dev/null
  driver wait-log "Playing" 60 >/dev/null
  t1=$(date +%s.%N)
  sleep $([ $quick -eq 1 ] && echo 3 || echo 8)
  live_cut=$(grep -c "cut off" "$work/server.err")
  driver close 30 >/dev/null
  wait $dumper_pid 2>/dev/null
  dumper_pid=""
  stop_server
  cd "$top"
  rm -rf "$work/live"
  echo "  connecting to a server already playing this stream: \"Playing\" in the log after" \
       "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s; the server cut the dumper off:" \
       "$([ "$live_cut" -gt 0 ] && echo yes || echo no)"

  # The recorded run: the server starts playing once the announcements are handled.
  sus="$work/sustained"
  mkdir -p "$sus" && cd "$sus" || exit 1
  printf 'wait-clients 1\nsleep 8000\nplay\nsleep %d\npause\nlist\n' $sustained_ms >"$work/sustained.scn"
  start_server --name Sustained --no-beacon --channels 100 --rate $rate --block-ms 10 --seed $seed \
               --initial-state stopped --scenario "$work/sustained.scn" --duration 600
  wine "$dumper_exe" </dev/null >/dev/null 2>&1 &
  dumper_pid=$!
  driver find 60 >/dev/null && driver set-text 1004 "127.0.0.1:$server_port" >/dev/null &&
    driver click 1001 >/dev/null && driver wait-log "Stopped" 30 >/dev/null ||
    echo "  (the dumper did not get the channels)"
  wine "$bench/bench_probe.exe" latency $((sustained_ms / 1000 + 40)) </dev/null >"$work/probe.out" 2>&1 &
  probe_pid=$!
  driver wait-log "Playing" 30 >/dev/null || echo "  (the dumper did not start playing)"
  ( while kill -0 $dumper_pid 2>/dev/null; do
      echo "$(date +%s.%N) $(awk '/VmRSS/ {print $2}' /proc/$dumper_pid/status 2>/dev/null)"
      sleep 1
    done ) >"$work/rss.txt" &
  sampler_pid=$!
  driver wait-log "Paused" $((sustained_ms / 1000 + 60)) >/dev/null || echo "  (no Paused in the log)"
  driver click 1003 >/dev/null
  driver log >"$work/sustained-log.txt"
  driver close 60 >/dev/null
  wait $dumper_pid 2>/dev/null
  dumper_pid=""
  wait $probe_pid 2>/dev/null
  kill $sampler_pid 2>/dev/null; wait $sampler_pid 2>/dev/null; sampler_pid=""
  play_s=$(sed -n 's/^paused, play time \([0-9.]*\) s/\1/p' "$work/server.out")
  grep -q "cut off" "$work/server.err" && echo "  the server cut the dumper off: $(grep "cut off" "$work/server.err")"
  stop_server
  cd "$top"
  check=$(wine "$bench/bench_check.exe" "$(win_path "$sus")" $seed $rate sine text 300 100 "${play_s:-0}" \
          </dev/null 2>"$work/check.err" | grep '^result')
  check_ok=$([ "$(field problems "$check")" = 0 ] && echo 1 || echo 0)
  head -3 "$work/check.err" | sed 's/^/  /'
  rm -rf "$sus"
  lat=$(grep '^result' "$work/probe.out")
  echo "  files: $(field files "$check"), each $(field samples_per_file "$check") samples" \
       "($(field samples_due "$check") due in ${play_s:-?} s of play), every byte as the source predicts:" \
       "$([ $check_ok = 1 ] && echo yes || echo NO)"
  echo "  UI thread answers: $(field probes "$lat") probes, median $(field median_ms "$lat") ms," \
       "99th percentile $(field p99_ms "$lat") ms, largest $(field max_ms "$lat") ms, over 100 ms: $(field over_100ms "$lat")"
  # Memory: from 5 s into the play to its end.
  rss=$(awk 'NR == 1 {t0 = $1} $2 != "" && $1 - t0 >= 5 {n++; v = $2 / 1024; if (n == 1) first = v;
               if (v > max) max = v; if (min == 0 || v < min) min = v; last = v}
             END {printf "%.1f %.1f %.1f %.1f", first, min, max, last}' "$work/rss.txt")
  read -r rss_first rss_min rss_max rss_last <<<"$rss"
  echo "  resident memory (MB): at 5 s $rss_first, least $rss_min, most $rss_max, at the end $rss_last"
  target_line "files exact (1 = every file holds exactly the samples sent)" "$check_ok" ">=" 1
  target_line "largest UI answer time, ms" "$(field max_ms "$lat")" "<=" 100
  target_line "memory growth from 5 s to the end, MB" \
              "$(awk -v a="$rss_first" -v b="$rss_max" 'BEGIN {printf "%.1f", b - a}')" "<=" 5
}

# ---- 7 and 8: recordings checked sample for sample

# record_trial RATE PLAY_S [BUSY_AFTER_S BUSY_S]: the real dialog (bench_host record, binary,
# meters on) connects to a server with 100 channels at RATE that starts playing as soon as the
# dialog is connected, so the 100 announcements and the first blocks come at once; after PLAY_S
# seconds of play the server pauses. Every file is then checked against the source from its first
# sample (bench_check, counted against the server's play time). Prints "exact", or what went
# wrong, then the figures.
ms_of() { awk -v a="$(field "$1" "$2")" 'BEGIN {printf "%.0f ms", a}'; }
record_trial() {
  local trial_rate=$1 play_s=$2 busy=("${@:3}") dir="$out_dir/record" r play cut check cut_at
  mkdir -p "$dir"
  printf 'wait-clients 1\nplay\nsleep %d\npause\nlist\n' $((play_s * 1000)) >"$work/record.scn"
  start_server --name Record --no-beacon --channels 100 --rate "$trial_rate" --block-ms 10 --seed $seed \
               --initial-state stopped --scenario "$work/record.scn" --duration 600 || return 1
  r=$(wine "$bench/bench_host.exe" record "127.0.0.1:$server_port" "$(win_path "$dir")" binary \
      "${busy[@]}" </dev/null 2>>"$work/bench.err" | grep '^result')
  for _ in $(seq 1 100); do
    grep -q '^paused, play time' "$work/server.out" && break
    grep -q 'cut off' "$work/server.err" && break
    sleep 0.1
  done
  play=$(sed -n 's/^paused, play time \([0-9.]*\) s/\1/p' "$work/server.out")
  cut=$(grep -c "cut off" "$work/server.err")
  # When, after play began, and with how much queued.
  cut_at=$(awk -F'[][]' '/\] playing/ { p = $2 } /cut off/ { if (p != "") printf "%.2f s after play began, ", $2 - p;
             sub(/.*cut off: /, ""); print; exit }' "$work/server.err")
  stop_server
  check=$(wine "$bench/bench_check.exe" "$(win_path "$dir")" $seed "$trial_rate" sine binary \
          $((trial_rate / 100)) 100 "${play:-0}" </dev/null 2>"$work/check.err" | grep '^result')
  rm -rf "$dir"
  local what="exact"
  if [ "$cut" -gt 0 ]; then what="cut off by the server, $cut_at"
  elif [ "$(field paused "$r")" != 1 ]; then what="no pause reached the dialog"
  elif [ "$(field problems "$check")" != 0 ]; then what="files not exact: $(head -1 "$work/check.err" | tr -d '\r')"
  fi
  echo "$what|after Connect: connected $(ms_of connected_ms "$r"), channels $(ms_of first_channel_ms "$r") to" \
       "$(ms_of last_channel_ms "$r"), first block $(ms_of first_block_delivered_ms "$r")" \
       "($(field announce_paints "$r") paints in between, $(ms_of announce_paint_ms "$r"));" \
       "$(field files "$check") files of $(field samples_per_file "$check") samples ($(field samples_due "$check") due" \
       "in ${play:-?} s)$([ -n "${busy[*]}" ] && echo ", thread held $(awk -v a="$(field busy_ms "$r")" 'BEGIN {printf "%.0f", a}') ms")"
}

section_7() {
  echo
  echo "== 7. Lossless real-time ceiling: 100 channels of doubles announced at once, playing from"
  echo "   the connection on, $ceiling_play_s s of play (at most ${ceiling_max_gb} GB of files), $ceiling_trials trials a rate, binary;"
  echo "   every file checked"
  echo "  the output directory written natively, MB/s for each of 4 GB in turn: $(python3 "$top/bench/output_speed.py" "$out_dir")"
  local frames t out ceiling=0 all play
  for frames in $ceiling_rates; do
    all=1
    # A trial writes no more than the machine takes at its full speed (see output_speed_by_gigabyte).
    play=$(awk -v f="$frames" -v p="$ceiling_play_s" -v g="$ceiling_max_gb" \
           'BEGIN {s = int(g * 1e9 / (f * 800)); print (s < p) ? s : p}')
    for t in $(seq 1 $ceiling_trials); do
      out=$(record_trial "$frames" "$play")
      echo "  $frames frames/s ($(awk -v f="$frames" 'BEGIN {printf "%.0f", f * 800 / 1e6}') MB/s, $play s), trial $t: ${out%%|*}; ${out#*|}"
      [ "${out%%|*}" = exact ] || { all=0; break; }
    done
    [ $all -eq 1 ] || break
    ceiling=$frames
  done
  echo "  ceiling: $ceiling frames a second (every trial exact from the first block)"
  target_line "lossless ceiling, M frames/s of 100 doubles" \
              "$(awk -v c="$ceiling" 'BEGIN {printf "%.2f", c / 1e6}')" ">=" 1.0
}

section_8() {
  echo
  echo "== 8. The dialog's thread held for 2 s, 3 s into a recording of 100 channels at 30 kHz"
  echo "   (8 s of play, binary, $busy_trials trials): every sample in the files"
  local t out exact=1
  for t in $(seq 1 $busy_trials); do
    out=$(record_trial $rate 8 3 2)
    echo "  trial $t: ${out%%|*}; ${out#*|}"
    [ "${out%%|*}" = exact ] || exact=0
  done
  target_line "thread held 2 s: every trial exact (1 = yes)" "$exact" ">=" 1
}

# ---- 9 and 10: one LSL outlet of 100 channels of doubles through the data server, measured and
# checked by bench/lsl_bench.py (into a checking client, then into the dumper), with the LSL
# tests' builds of liblsl (DUMPER_TEST_LIBLSL, else the folder the native build found)
lsl_bench() {
  python3 "$top/bench/lsl_bench.py" "$server_exe" "$native/tests/native/server/lsl-test-outlet" \
    "${DUMPER_TEST_LIBLSL:-$(sed -n 's/^DUMPER_TEST_LIBLSL:PATH=//p' "$native/CMakeCache.txt")}" \
    "$@" --trials $ceiling_trials --sustained-s $((sustained_ms / 1000)) 2>&1 | sed -u 's/^/  /'
}
section_9() {
  echo
  echo "== 9. One LSL outlet of 100 channels of doubles through the data server into a checking"
  echo "   client: the lossless rates, the server's CPU and memory at 30 kHz for ${sustained_ms%000} s"
  lsl_bench --client "$native/tests/native/server/lsl-bench-client"
}
section_10() {
  echo
  echo "== 10. The same outlet through the data server into the dumper (bench_host record, binary):"
  echo "   the lossless rates, every file checked; CPU and memory at 30 kHz for ${sustained_ms%000} s"
  lsl_bench --dumper "$win" "$out_dir" --max-gb $ceiling_max_gb
}

# In the order that lets the later ones use the earlier figures; the sustained load last.
wanted() { [ -z "$only" ] || [[ "$only" == *" $1 "* ]]; }
# 2 and 4 compare with the binary figures of 1, so they bring it along.
{ wanted 1 || wanted 2 || wanted 4; } && section_1
wanted 2 && section_2
wanted 4 && section_4
[ $profile -eq 1 ] && section_profile
wanted 5 && section_5
wanted 6 && section_6
wanted 7 && section_7
wanted 8 && section_8
wanted 9 && section_9
wanted 10 && section_10
wanted 3 && section_3
echo
echo "At the end: $(others)"
exit 0
