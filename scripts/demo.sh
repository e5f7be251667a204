#!/usr/bin/env bash
# Shows chatVault at work: installs what the build needs when it is missing,
# builds the plug-in and the terminal chat program, then runs a scripted
# conversation between three users, each a chatvault-chat process on
# loopback, and prints what each of them saw and what crossed the wire; then
# a man in the middle between two more users, noticed by their codes.
# Exits 0 when everything happened as expected.
#
# Usage: scripts/demo.sh        (BUILD_DIR=... picks another build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"

scripts/ensure-packages.sh cmake ninja-build g++ libssl-dev libgtest-dev libbenchmark-dev pkg-config

echo "== Building in $build_dir/"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target chatvault chatvault-chat chatvault-demo

echo "== The demo: alice, bob and carol chat on 127.0.0.1"
exec "$build_dir/chat/chatvault-demo" --chat "$build_dir/chat/chatvault-chat" --plugin "$build_dir/libchatvault.so"
