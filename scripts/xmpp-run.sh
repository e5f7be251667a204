#!/usr/bin/env bash
# Runs chatVault's libpurple clients against a prosody server of their own on
# 127.0.0.1, started here and stopped by its pid when this script ends, also
# on failure. What the test command (ctest) and scripts/xmpp-demo.sh call.
#
#   scripts/xmpp-run.sh scenario --build-dir DIR --client FILE --bridge FILE --library FILE --scenario FILE
#       the end-to-end scenario (purple/tests/xmpp_scenario.cpp)
#   scripts/xmpp-run.sh finch --build-dir DIR --client FILE --bridge FILE --library FILE
#       Finch with the bridge installed in ~/.purple/plugins shows a message
#       a headless client sent it encrypted
#
# Clients get HOME and XDG_CACHE_HOME under DIR/xmpp-<mode>/, so nothing is
# written outside the build tree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"
shift
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2" ;;
    --client) client="$2" ;;
    --bridge) bridge="$2" ;;
    --library) library="$2" ;;
    --scenario) scenario="$2" ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

"$here/ensure-packages.sh" prosody openssl libpurple-dev finch tmux

work="$build_dir/xmpp-$mode"
. "$here/xmpp-server.sh"
trap xmpp_server_stop EXIT
trap 'exit 1' INT TERM
xmpp_server_start "$work/server" alice bob carol
export XMPP_PORT XMPP_CERT XMPP_PASSWORD

export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$XDG_CACHE_HOME"
# libpurple and glib keep what they allocate until exit; leak reports about
# them would drown the bridge's own.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

case "$mode" in
  scenario)
    "$scenario" --client "$client" --bridge "$bridge" --library "$library" --cert "$XMPP_CERT" \
      --password "$XMPP_PASSWORD" --port "$XMPP_PORT" --dir "$work/clients"
    ;;
  finch)
    "$here/finch-smoke.sh" "$work" "$client" "$bridge" "$library"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
