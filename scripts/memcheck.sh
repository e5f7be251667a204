#!/usr/bin/env bash
# Runs the binary-interface tests (abi_tests) under valgrind memcheck, from a
# build without sanitizers in build-vg. Fails on any memory error and on
# memory the plug-in or the host lost track of. Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh valgrind cmake ninja-build g++ pkg-config libssl-dev libgtest-dev

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

echo "== Build (no sanitizers)"
cmake -S . -B build-vg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHATVAULT_SANITIZE=OFF -DCHATVAULT_WERROR=ON >/dev/null
cmake --build build-vg -j "$jobs" --target abi_tests chatvault chatvault_testhooks

echo "== abi_tests under valgrind memcheck"
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 \
  build-vg/tests/abi/abi_tests --gtest_brief=1 "$@"
