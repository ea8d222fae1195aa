# shellcheck shell=bash
# Sourced by the discovery tests on top of ../reliability/lib.sh: several dumpers and servers at
# once, each process started here and ended by its own pid.
#
#   start_dumper_n K DIR       the K-th dumper (1, 2, ...), DIR its current directory; sets
#                              wpid[K], its Windows process id, which dk uses to drive it
#   dk K STEP ARGS...          one step of dumper-driver for the K-th dumper
#   close_dumper_n K           closes the K-th dumper's dialog and waits for its process
#   start_server_named VAR NAME ARGS...  a Windows data server; VAR gets its port, and
#                              VAR_pid its wine process
#   verify_dump DIR CHANNEL SEED RATE   "samples N runs R tail T longest L" of the channel's
#                              one text dump file in DIR (nothing when there is not one file)

declare -A wpid=() upid=()

start_dumper_n() {
  local k=$1 dir=$2 before after p i
  before=$(driver pids 2>/dev/null | tr '\n' ' ')
  (cd "$dir" && exec wine "$dumper_exe" </dev/null >/dev/null 2>&1) &
  upid[$k]=$!
  extra_pids+=($!)
  for i in $(seq 1 600); do
    after=$(driver pids 2>/dev/null | tr -d '\r')
    for p in $after; do
      case " $before " in *" $p "*) ;; *) wpid[$k]=$p; return 0 ;; esac
    done
    sleep 0.1
  done
  fail "dumper $k: no window"
}

dk() {
  local k=$1
  shift
  DUMPER_PID=${wpid[$k]} wine "$driver_exe" "$@" </dev/null | tr -d '\r'
}

close_dumper_n() {
  dk "$1" close 30 || fail "dumper $1 did not close"
  wait "${upid[$1]}" 2>/dev/null
}

start_server_named() {
  local var=$1 name=$2 out i port
  shift 2
  out="$work/server-$var.out"
  wine "$server_exe" --name "$name" --port 0 "$@" >"$out" 2>>"$work/server.err" </dev/null &
  printf -v "${var}_pid" %s $!
  server_pids+=($!)
  for i in $(seq 1 200); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -n 1)
    if [ -n "$port" ]; then
      printf -v "$var" %s "$port"
      return 0
    fi
    sleep 0.05
  done
  fail "the data server $name did not start: $(cat "$work/server.err")"
}

verify_dump() {
  local files=("$1"/,"$2"-*.txt)
  [ "${#files[@]}" -eq 1 ] && [ -f "${files[0]}" ] || return 0
  wine "$verify_exe" "$(winepath -w "${files[0]}")" "$3" "$2" "$4" noise text </dev/null 2>&1 |
      tr -d '\r'
}
