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

# ---- The two-user simulation: many schedules in an optimised build --------
# The sanitizer build below runs 4 shards of 500 schedules from seed
# CHATVAULT_SIM_FIRST (default 1); a second, optimised build of sim_tests and
# the test-hooks plug-in alone runs 4 shards of CHATVAULT_SIM_SCHEDULES
# (default 2500) right after those seeds. A fresh range:
#   CHATVAULT_SIM_FIRST=1000001 bash scripts/test.sh
sim_first=${CHATVAULT_SIM_FIRST:-1}
sim_fast=${CHATVAULT_SIM_SCHEDULES:-2500}
echo "== Simulation (optimised build, seeds from $((sim_first + 2000)), 4 x $sim_fast schedules)"
# The same plain build serves the Finch check below.
cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-plain -j "$jobs" --target sim_tests chatvault_testhooks chatvault chatvault-purple
CHATVAULT_SIM_FIRST=$((sim_first + 2000)) CHATVAULT_SIM_SCHEDULES=$sim_fast \
  ctest --test-dir build-plain -R '^Shards/Simulation' --output-on-failure -j "$jobs" --timeout 900
grep -ho 'seeds [0-9]*\.\.[0-9]*: .*' build-plain/Testing/Temporary/LastTest.log || true
export CHATVAULT_SIM_FIRST=$sim_first CHATVAULT_SIM_SCHEDULES=500
# ---- end of the simulation block -------------------------------------------

echo "== Tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== Finch with the libpurple bridge (a plain build: Finch cannot load the sanitizer runtime)"
finch_build="$(cd build-plain && pwd)"
asan_build="$(cd build-asan && pwd)"
scripts/xmpp-run.sh finch --build-dir "$finch_build" --client "$asan_build/purple/chatvault-purple-client" \
  --bridge "$finch_build/purple-plugins/chatvault-purple.so" --library "$finch_build/libchatvault.so"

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
