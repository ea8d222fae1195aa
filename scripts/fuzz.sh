#!/usr/bin/env bash
# Builds the libFuzzer targets of the protocol with clang (ASan and UBSan) in build/fuzz and runs
# each for a while, starting from the seed corpus in tests/fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS]     default 60 seconds per target
#
# New inputs go to build/fuzz/corpus-*/ (the seed corpus in the tree is not changed); a crash
# leaves its input in build/fuzz/ as crash-*. Each run ends with libFuzzer's figures, including
# exec/s.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
out="$top/build/fuzz"
cmake -S "$top/tests/fuzz" -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$(nproc)"
status=0
for pair in frame_decoder_fuzz:frame beacon_parser_fuzz:beacon; do
  target=${pair%%:*}
  seeds=${pair##*:}
  mkdir -p "$out/corpus-$seeds"
  echo "== $target, $seconds s"
  (cd "$out" && "./$target" -max_total_time="$seconds" -print_final_stats=1 \
      "corpus-$seeds" "$top/tests/fuzz/corpus/$seeds") 2>&1 | grep -E 'stat::|Done|ERROR|SUMMARY|#[0-9]+ *DONE' || status=1
done
exit $status
