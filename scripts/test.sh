#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh cmake ninja-build g++ pkg-config libssl-dev libgtest-dev libbenchmark-dev \
  clang libclang-rt-dev

jobs=$(nproc 2>/dev/null || echo 2)

echo "== Layers"
scripts/check-layers.sh

echo "== Build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHATVAULT_SANITIZE=ON -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"

echo "== Tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (bounded)"
  scripts/fuzz.sh
fi

# ---------------------------------------------------------------------------
# Windows x64: chatvault.dll built with mingw-w64 on Windows' own interfaces,
# its exports and imports checked, and the unit, host, binary-interface and
# simulation tests run under Wine (scripts/windows.sh; about 10 minutes on 2
# cores from a fresh clone, the one-time OpenSSL build for the target
# included).
echo "== Windows x64 under Wine"
scripts/windows.sh build-win
