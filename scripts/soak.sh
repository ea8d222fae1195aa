#!/usr/bin/env bash
# The long reliability runs of the whole dumper under Wine, in a Wine prefix and Xvfb display of
# their own (so the normal test run may go on beside them):
#
#   scripts/soak.sh [--build DIR] [--out DIR] [--minutes N] [--kills K] [--every S]
#
#   --build DIR    the Windows build to run (default build/win32; build it first)
#   --out DIR      where the runs, their figures and their Wine prefix go (default BUILD/long-runs)
#   --minutes N    the soak: N minutes of 16 channels x 1 kHz with churn and play/pause/stop
#                  cycles (default 30; 0 skips it); a memory and handle sample every S seconds
#                  (default 30)
#   --kills K      the kill loop: K kills (kill -9 at a random moment) for each of the four forms,
#                  8 channels x 50 kHz and 100 channels x 30 kHz, text and binary (default 20;
#                  0 skips it)
#
# Results and figures: OUT/soak/summary.txt, OUT/soak/samples.tsv, OUT/kill/kills.tsv;
# docs/reliability.md keeps the last ones. Exit status 0 when every run passed.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build/win32 out="" minutes=30 kills=20 every=30
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2" && out=$(cd "$2" && pwd); shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
[ -f "$build/dialog/Dumper.exe" ] || { echo "no Dumper.exe in $build: build it first"; exit 1; }
[ -n "$out" ] || { out=$build/long-runs; mkdir -p "$out"; }

. "$top/scripts/wine-env.sh"
wine_env_init "$build"
export WINEPREFIX=$out/wineprefix
trap wine_env_stop EXIT
wine_template_ensure && wine_prefix_fresh && xvfb_start && wineserver_start || exit 1

tests=$top/tests/wine/reliability
status=0
if [ "$minutes" -gt 0 ]; then
  echo "== soak: $minutes minutes (started $(date '+%F %T'))"
  bash "$tests/soak_e2e.sh" "$build" "$out/soak" $((minutes * 60)) "$every" || status=1
fi
if [ "$kills" -gt 0 ]; then
  echo "== kill loop: $kills kills per form (started $(date '+%F %T'))"
  bash "$tests/kill_e2e.sh" "$build" "$out/kill" "$kills" || status=1
fi
[ $status -eq 0 ] && echo "Long runs passed." || echo "Long runs FAILED."
exit $status
