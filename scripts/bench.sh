#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench), runs them and writes the table
# of figures, goals and verdicts to bench/RESULTS.md. Installs missing Debian
# packages first. Extra arguments go to the benchmark program, for example
# --benchmark_filter=message (the table then lists only what ran).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh cmake ninja-build g++ pkg-config libssl-dev libbenchmark-dev

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

echo "== Build (Release, build-bench)"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHATVAULT_BENCH=ON -DCHATVAULT_TESTS=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target chatvault_bench

echo "== Benchmarks"
build-bench/bench/chatvault_bench --results=bench/RESULTS.md "$@"
echo "== Written: bench/RESULTS.md"
