#!/usr/bin/env bash
# A short fuzzing run for the tests: FUZZER CORPUS SECONDS MAX_LEN CRASH_DIR. The seeds are
# copied to a scratch folder, which also takes every temporary file of the run; an input
# that fails is kept in CRASH_DIR.
set -euo pipefail
fuzzer=$(realpath "$1") corpus=$2 seconds=$3 max_len=$4
mkdir -p "$5"
crash_dir=$(realpath "$5")
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-smoke-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/tmp"
cp "$corpus"/* "$work/corpus/"
cd "$work"
TMPDIR="$work/tmp" "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crash_dir/" "$work/corpus" 2>&1 |
  sed "/^#[0-9]/d"
