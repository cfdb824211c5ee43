#!/bin/sh
# Builds the libFuzzer targets with clang (address sanitizer) in build-fuzz/
# and runs each for a fixed time budget, starting from its regression inputs
# in bench/fuzz/corpus/<target>/ (every crash found is kept there as a small
# input). Prints executions and crashes per target.
#
# usage: bench/fuzz/run_fuzz.sh [seconds per target, default 60] [target ...]
set -eu
cd "$(dirname "$0")/../.."
budget=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"rpc_envelope_fuzz rest_bodies_fuzz index_files_fuzz codecs_fuzz office_xml_fuzz pdf_pipe_fuzz"}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMENFOLD_FUZZ=ON >/dev/null
cmake --build build-fuzz -j2 --target $targets >/dev/null
for target in $targets; do
  corpus=bench/fuzz/corpus/$target
  work=build-fuzz/fuzz-work/$target
  mkdir -p "$corpus" "$work/crashes"
  log=build-fuzz/fuzz-work/$target.log
  # -rss_limit_mb bounds the memory a target may take; crashes land in
  # $work/crashes for triage, then go (minimised) into $corpus.
  build-fuzz/bench/fuzz/$target "$work" "$corpus" -max_total_time="$budget" -max_len=65536 \
    -rss_limit_mb=2048 -artifact_prefix="$work/crashes/" -print_final_stats=1 >"$log" 2>&1 || true
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  crashes=$(ls "$work/crashes" | wc -l)
  echo "$target: $runs executions in ${budget} s, $crashes crashes"
done
