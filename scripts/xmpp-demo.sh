#!/usr/bin/env bash
# chatVault in libpurple over a real XMPP server: installs what is missing,
# builds the plug-in, the libpurple bridge and a headless libpurple client,
# starts prosody on 127.0.0.1 (under the build folder, stopped at the end),
# and runs alice and bob (with the bridge) and carol (without) as three
# client processes. Prints both conversation windows and what the server
# carried; exits 0 when everything happened as expected.
#
# Usage: scripts/xmpp-demo.sh        (BUILD_DIR=... picks another build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"

scripts/ensure-packages.sh cmake ninja-build g++ pkg-config libssl-dev libgtest-dev libpurple-dev prosody openssl

echo "== Building in $build_dir/"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" \
  --target chatvault chatvault-purple chatvault-purple-client chatvault-xmpp-scenario
build="$(cd "$build_dir" && pwd)"

echo "== prosody on 127.0.0.1; alice, bob and carol log in"
exec scripts/xmpp-run.sh scenario --build-dir "$build" \
  --client "$build/purple/chatvault-purple-client" \
  --bridge "$build/purple-plugins/chatvault-purple.so" \
  --library "$build/libchatvault.so" \
  --scenario "$build/purple/tests/chatvault-xmpp-scenario"
