#!/usr/bin/env bash
# The main job: installs what is missing, builds, registers the client component in the project's
# Wine prefix, starts the data server with the demo source, then the dumper. With a display the
# dumper's window opens there; without one, a session is driven through the window under Xvfb and
# its dump files and a screenshot are reported. Every way it ends says why.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# stop MESSAGE...: the reason on standard error, and the end.
stop() {
  echo "run-dumper.sh: $*" >&2
  exit 1
}
# Any other command that fails ends the script, with its name.
trap 'stop "stopped: \"$BASH_COMMAND\" failed (line $LINENO)"' ERR

bash "$top/scripts/install-deps.sh" || stop "installing what the build needs failed"
out="$top/build/demo-output"
mkdir -p "$out"
# The build speaks only when it fails: its whole output is kept.
echo "Building (the output goes to $out/build.log)..."
if ! bash "$top/scripts/build.sh" >"$out/build.log" 2>&1; then
  tail -n 30 "$out/build.log" >&2
  stop "the build failed; its last lines are above, all of it is in $out/build.log"
fi

win="$top/build/win32"
. "$top/scripts/wine-env.sh"
wine_env_init "$win"
wine_template_ensure
export WINEPREFIX="$win/demo-prefix"
[ -d "$WINEPREFIX" ] || cp -a "$WINE_TEMPLATE" "$WINEPREFIX"

server_pid=""
dumper_pid=""
cleanup() {
  trap - ERR
  [ -n "$dumper_pid" ] && kill "$dumper_pid" 2>/dev/null
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  wine_env_stop
}
trap cleanup EXIT

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  xvfb_start || stop "Xvfb did not start"
  echo "No display: running under Xvfb on $DISPLAY and driving one session by itself."
fi
wineserver_start || stop "the wineserver did not start"
wine_desktop_hold
wine regsvr32 /s "$(winepath -w "$win/component/DataClient.dll")" </dev/null ||
  stop "registering DataClient.dll failed"

# The demo source: eight EEG-like channels at 256 Hz and an ECG-like one at 1 kHz.
demo_channels=()
i=0
for name in Fp1 Fp2 C3 C4 P3 P4 O1 O2; do
  demo_channels+=(--channel "$i:$name:256:mixed")
  i=$((i + 1))
done
demo_channels+=(--channel "8:ECG:1000:sine")

# start_server PORT: the demo server in the background; 0 once it listens, 1 when it has ended.
# Its first line says where it listens; what it says of a failure is in its log.
start_server() {
  "$top/build/native/server/data-server" --name "Demo Server" --port "$1" "${demo_channels[@]}" \
      --initial-state playing >"$out/data-server.log" 2>&1 &
  server_pid=$!
  local i
  for i in $(seq 1 100); do
    grep -q '^listening ' "$out/data-server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  return 1
}
# The usual port, or, when another program holds it, a free one: the server's beacons carry its
# port, so "Demo Server" appears in the server box all the same.
if ! start_server 47321; then
  grep -q 'Address already in use' "$out/data-server.log" ||
    stop "the data server did not start: $(tail -n 3 "$out/data-server.log")"
  echo "Port 47321 is taken by another program; the demo server takes a free port instead."
  start_server 0 ||
    stop "the data server did not start: $(tail -n 3 "$out/data-server.log")"
fi
echo "The demo server is $(grep -m1 '^listening ' "$out/data-server.log") (its log: $out/data-server.log)."

cd "$out"
if [ $headless -eq 0 ]; then
  echo "The dumper is starting: pick \"Demo Server\" in the server box and press Connect."
  status=0
  wine "$win/dialog/Dumper.exe" </dev/null || status=$?
  [ $status -eq 0 ] || stop "the dumper ended with exit code $status"
  echo "The dumper has closed."
  exit 0
fi

started=$(date +%s)
# Wine's own error messages go to the dumper's log, to say what happened when it does not start.
WINEDEBUG=err+all wine "$win/dialog/Dumper.exe" </dev/null >"$out/dumper.log" 2>&1 &
dumper_pid=$!
driver() { wine "$win/tools/dumper-driver/dumper-driver.exe" "$@" </dev/null; }
# step WHAT COMMAND...: one step of the session; when it fails, what it was and where the dumper
# stands.
step() {
  local what=$1
  shift
  "$@" && return 0
  if ! kill -0 "$dumper_pid" 2>/dev/null; then
    wait "$dumper_pid" 2>/dev/null && dumper_pid="" || {
      local rc=$?
      dumper_pid=""
      stop "$what: the dumper has ended (exit code $rc; its output: $out/dumper.log)"
    }
    stop "$what: the dumper has ended (its output: $out/dumper.log)"
  fi
  {
    echo "The prefix's Wine processes now:"
    wine_prefix_report
    echo "The last of Wine's messages to the dumper ($out/dumper.log):"
    tail -n 10 "$out/dumper.log"
  } >&2
  stop "$what (the dumper is still running, pid $dumper_pid; see above)"
}
step "the dumper's window did not appear within 60 s" driver find 60
server_box=$(driver wait-server 30 | tr -d '\r') ||
  stop "\"Demo Server\" did not appear in the server box within 30 s"
echo "Server box: $server_box"
step "clicking Connect failed" driver click 1001
step "no \"Playing\" in the log within 30 s of Connect" driver wait-log "Playing" 30 >/dev/null
sleep 5
shot="$out/dialog-recording.png"
import -display "$DISPLAY" -window root "$shot" || stop "the screenshot failed"
sleep 5
step "clicking Disconnect failed" driver click 1003
step "the dumper did not close within 30 s" driver close 30
wait "$dumper_pid" 2>/dev/null || true
dumper_pid=""

echo
echo "Dump files in $out (newer than this run):"
find "$out" -maxdepth 1 -name ',*.txt' -newermt "@$started" -print0 | sort -z |
  while IFS= read -r -d '' f; do
    printf '  %-48s %8d samples\n' "$(basename "$f")" "$(tr -cd '\n' <"$f" | wc -c)"
  done
find "$out" -maxdepth 1 -name 'session-*.jsonl' -newermt "@$started" -print0 | sort -z |
  while IFS= read -r -d '' f; do
    printf 'Session record (docs/session-record.md): %s, %d lines\n' "$(basename "$f")" \
      "$(tr -cd '\n' <"$f" | wc -c)"
  done
echo "Screenshot taken while recording: $shot"
