#!/usr/bin/env bash
# A long fuzzing run of one target: fuzz/run-long.sh TARGET [SECONDS]  (default 600 s).
# TARGET is text_line, banner, config, zip or settings; the fuzzer is taken from build/fuzz (or
# the build folder in KELVO_FUZZ_BUILD), built first. The run works in fuzz-runs/TARGET-<time>/
# under the build folder: corpus/ gathers the inputs found, crashes/ keeps every input that
# failed, fuzz-<n>.log holds each worker's log and fuzz.log them all. KELVO_FUZZ_WORKERS
# sets the number of workers (default: half the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
target=${1:?usage: fuzz/run-long.sh TARGET [SECONDS]}
seconds=${2:-600}
build=$(realpath -m "${KELVO_FUZZ_BUILD:-build/fuzz}")
workers=${KELVO_FUZZ_WORKERS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
case $target in
  text_line | banner) max_len=9000 ;;
  config) max_len=7000 ;;
  zip) max_len=12000 ;;
  settings) max_len=4096 ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DKELVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "fuzz_$target" >/dev/null
run="$build/fuzz-runs/$target-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run/corpus" "$run/crashes" "$run/tmp"
echo "fuzzing $target for $seconds s with $workers workers in $run" >&2
cd "$run"
status=0
TMPDIR="$run/tmp" "$build/bin/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" \
  -timeout=10 -rss_limit_mb=2048 -jobs="$workers" -workers="$workers" \
  -artifact_prefix="$run/crashes/" "$run/corpus" "$repo/fuzz/corpus/$target" \
  >"$run/fuzz.log" 2>&1 || status=$?
grep -h "^Done" "$run"/fuzz-*.log >&2 || true
rm -rf "$run/tmp"
found=$(find "$run/crashes" -type f | wc -l)
echo "$found failing input(s) in $run/crashes" >&2
[ "$status" -eq 0 ] && [ "$found" -eq 0 ]
