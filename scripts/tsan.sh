#!/usr/bin/env bash
# Builds the full-text engine with ThreadSanitizer in build-tsan/ and runs its
# unit tests there (the end-to-end test, which needs the whole service, is
# left out). Only the engine, the base layer and the test sources are
# compiled with -fsanitize=thread, so the run takes minutes, not a full
# build; it is not part of CI.
#
#   scripts/tsan.sh [gtest filter]    (default: every engine unit test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-tsan"
filter="${1:-*}"
flags="-fsanitize=thread -g -O1"

mkdir -p "$out"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" > "$out/configure.log"
cmake --build "$out" -j2 --target lf_text_search lf_base

tests=()
for source in "$root"/tests/text_search/*_test.cpp; do
  [[ "$source" == *_e2e_test.cpp ]] || tests+=("$source")
done
# shellcheck disable=SC2046,SC2086
g++ -std=c++20 $flags -I"$root" $(pkg-config --cflags spdlog) -o "$out/text_search_tsan_tests" \
  "${tests[@]}" "$root/tests/support/temp_dir.cpp" \
  "$out/text_search/liblf_text_search.a" "$out/base/liblf_base.a" \
  -lgtest -lgtest_main $(pkg-config --libs spdlog icu-uc icu-i18n libzstd) -pthread

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$out/text_search_tsan_tests" --gtest_filter="$filter"
