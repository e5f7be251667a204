#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

# libpurple-dev, prosody, finch and tmux: the libpurple bridge and its tests
# over a real XMPP server (ctest entry purple_xmpp_end_to_end, about 15 s;
# the Finch smoke test below, about 10 s after a plain build of the plug-in
# and the bridge).
scripts/ensure-packages.sh cmake ninja-build g++ pkg-config libssl-dev libgtest-dev libbenchmark-dev \
  clang libclang-rt-dev libpurple-dev prosody finch tmux openssl valgrind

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

echo "== Finch with the libpurple bridge (a plain build: Finch cannot load the sanitizer runtime)"
cmake -S . -B build-finch -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHATVAULT_TESTS=OFF -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-finch -j "$jobs" --target chatvault chatvault-purple
finch_build="$(cd build-finch && pwd)"
asan_build="$(cd build-asan && pwd)"
scripts/xmpp-run.sh finch --build-dir "$finch_build" --client "$asan_build/purple/chatvault-purple-client" \
  --bridge "$finch_build/purple-plugins/chatvault-purple.so" --library "$finch_build/libchatvault.so"

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (bounded)"
  scripts/fuzz.sh
fi
