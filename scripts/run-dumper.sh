#!/usr/bin/env bash
# The main job: installs what is missing, builds, registers the client component in the project's
# Wine prefix, starts the data server with the demo source, then the dumper. With a display the
# dumper's window opens there; without one, a session is driven through the window under Xvfb and
# its dump files and a screenshot are reported.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"

win="$top/build/win32"
out="$top/build/demo-output"
mkdir -p "$out"
. "$top/scripts/wine-env.sh"
wine_env_init "$win"
wine_template_ensure
export WINEPREFIX="$win/demo-prefix"
[ -d "$WINEPREFIX" ] || cp -a "$WINE_TEMPLATE" "$WINEPREFIX"

server_pid=""
dumper_pid=""
cleanup() {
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
  xvfb_start
  echo "No display: running under Xvfb on $DISPLAY and driving one session by itself."
fi
wineserver_start
wine regsvr32 /s "$(winepath -w "$win/component/DataClient.dll")" </dev/null

# The demo source: eight EEG-like channels at 256 Hz and an ECG-like one at 1 kHz.
demo_channels=()
i=0
for name in Fp1 Fp2 C3 C4 P3 P4 O1 O2; do
  demo_channels+=(--channel "$i:$name:256:mixed")
  i=$((i + 1))
done
demo_channels+=(--channel "8:ECG:1000:sine")
"$top/build/native/server/data-server" --name "Demo Server" "${demo_channels[@]}" \
    --initial-state playing >"$out/data-server.log" 2>&1 &
server_pid=$!

cd "$out"
if [ $headless -eq 0 ]; then
  echo "The dumper is starting: pick \"Demo Server\" in the server box and press Connect."
  wine "$win/dialog/Dumper.exe" </dev/null
  exit 0
fi

started=$(date +%s)
wine "$win/dialog/Dumper.exe" </dev/null >/dev/null 2>&1 &
dumper_pid=$!
driver() { wine "$win/tools/dumper-driver/dumper-driver.exe" "$@" </dev/null; }
driver find 60
echo "Server box: $(driver wait-server 30 | tr -d '\r')"
driver click 1001
driver wait-log "Playing" 30 >/dev/null
sleep 5
shot="$out/dialog-recording.png"
import -display "$DISPLAY" -window root "$shot"
sleep 5
driver click 1003
driver close 30
wait "$dumper_pid" 2>/dev/null || true
dumper_pid=""

echo
echo "Dump files in $out (newer than this run):"
find "$out" -maxdepth 1 -name ',*.txt' -newermt "@$started" -print0 | sort -z |
  while IFS= read -r -d '' f; do
    printf '  %-48s %8d samples\n' "$(basename "$f")" "$(tr -cd '\n' <"$f" | wc -c)"
  done
echo "Screenshot taken while recording: $shot"
