#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build-fuzz
# and runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when a target finds a crash, a leak, undefined
# behaviour or a broken property; the input that did it is kept in
# build-fuzz/artifacts/ (replay: build-fuzz/fuzz/<target> <file>).
#
# Environment: CHATVAULT_FUZZ_SECONDS per target (default 25).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh clang libclang-rt-dev cmake ninja-build pkg-config libssl-dev

seconds=${CHATVAULT_FUZZ_SECONDS:-25}
targets=(incoming_fuzzer key_offer_fuzzer envelope_fuzzer base64_fuzzer wide_format_fuzzer)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

echo "== Build the fuzz targets (clang)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHATVAULT_FUZZ=ON -DCHATVAULT_TESTS=OFF -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzzer}
  # New inputs go to the first directory; the seeds in the repository stay as they are.
  mkdir -p "build-fuzz/corpus/$name"
  echo "== $target, ${seconds} s"
  if ! build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
      >"build-fuzz/artifacts/$name.log" 2>&1; then
    failed+=("$target")
    tail -n 40 "build-fuzz/artifacts/$name.log"
  else
    grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/artifacts/$name.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]} (inputs in build-fuzz/artifacts/)"
  exit 1
fi
echo "Fuzzing: ${#targets[@]} targets, no problem found"
