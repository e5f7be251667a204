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

# ---- The two-user simulation: many schedules in an optimised build --------
# The sanitizer build below runs 4 shards of 500 schedules from seed
# CHATVAULT_SIM_FIRST (default 1); a second, optimised build of sim_tests and
# the test-hooks plug-in alone runs 4 shards of CHATVAULT_SIM_SCHEDULES
# (default 2500) right after those seeds. A fresh range:
#   CHATVAULT_SIM_FIRST=1000001 bash scripts/test.sh
sim_first=${CHATVAULT_SIM_FIRST:-1}
sim_fast=${CHATVAULT_SIM_SCHEDULES:-2500}
echo "== Simulation (optimised build, seeds from $((sim_first + 2000)), 4 x $sim_fast schedules)"
cmake -S . -B build-sim -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-sim -j "$jobs" --target sim_tests chatvault_testhooks
CHATVAULT_SIM_FIRST=$((sim_first + 2000)) CHATVAULT_SIM_SCHEDULES=$sim_fast \
  ctest --test-dir build-sim -R '^Shards/Simulation' --output-on-failure -j "$jobs" --timeout 900
grep -ho 'seeds [0-9]*\.\.[0-9]*: .*' build-sim/Testing/Temporary/LastTest.log || true
export CHATVAULT_SIM_FIRST=$sim_first CHATVAULT_SIM_SCHEDULES=500
# ---- end of the simulation block -------------------------------------------

echo "== Tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (bounded)"
  scripts/fuzz.sh
fi
