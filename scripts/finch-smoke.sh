#!/usr/bin/env bash
# Finch, a real libpurple client, with the chatVault bridge installed the way
# the README says (~/.purple/plugins), logged in as alice; bob, a headless
# client with the bridge, switches encryption on and writes to her. Passes
# when Finch's window shows bob's message decrypted and only a key offer and
# an envelope crossed the server. Called by scripts/xmpp-run.sh, which starts
# the server and exports XMPP_PORT, XMPP_CERT, XMPP_PASSWORD and HOME.
#
# Usage: finch-smoke.sh WORK CLIENT BRIDGE LIBRARY
set -euo pipefail
work="$1" client="$2" bridge="$3" library="$4"

purple_dir="$HOME/.purple"
mkdir -p "$purple_dir/plugins/chatvault" "$purple_dir/certificates/x509/tls_peers"
cp "$bridge" "$purple_dir/plugins/chatvault-purple.so"
cp "$library" "$purple_dir/plugins/chatvault/libchatvault.so"
cp "$XMPP_CERT" "$purple_dir/certificates/x509/tls_peers/127.0.0.1"
cat >"$purple_dir/accounts.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<account version='1.0'>
 <account>
  <protocol>prpl-jabber</protocol>
  <name>alice@localhost/finch</name>
  <password>$XMPP_PASSWORD</password>
  <settings>
   <setting name='connect_server' type='string'>127.0.0.1</setting>
   <setting name='port' type='int'>$XMPP_PORT</setting>
   <setting name='connection_security' type='string'>require_tls</setting>
  </settings>
  <settings ui='gnt-purple'>
   <setting name='auto-login' type='bool'>1</setting>
  </settings>
 </account>
</account>
XML
cat >"$purple_dir/prefs.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<pref version='1' name='/'>
 <pref name='finch'>
  <pref name='plugins'>
   <pref name='loaded' type='pathlist'>
    <item value='$purple_dir/plugins/chatvault-purple.so'/>
   </pref>
  </pref>
 </pref>
</pref>
XML

# Finch is not built with the sanitizers, and with their runtime preloaded it
# hangs at start (a lock in glibc's bindtextdomain). A sanitizer build of the
# bridge is therefore not tried in Finch: scripts/test.sh runs this test
# with a plain build of the bridge instead.
if ldd "$bridge" | grep "libasan" >/dev/null; then  # not -q: ldd must not die of SIGPIPE under pipefail
  echo "skipped: $bridge is built with AddressSanitizer, which Finch cannot load (see scripts/test.sh)"
  exit 77
fi

finch_session="chatvault-finch-$$"
stop_all() {
  tmux -L "$finch_session" kill-server 2>/dev/null || true
  [ -n "${BOB_PID:-}" ] && kill "$BOB_PID" 2>/dev/null || true
}
trap stop_all EXIT
tmux -L "$finch_session" new-session -d -s finch -x 160 -y 45 \
  "env LANG=C.UTF-8 HOME='$HOME' XDG_CACHE_HOME='$XDG_CACHE_HOME' ASAN_OPTIONS='$ASAN_OPTIONS' finch 2>'$work/finch.stderr'"

log="$work/bob.log"
coproc BOB { "$client" --account bob@localhost --password "$XMPP_PASSWORD" --port "$XMPP_PORT" --cert "$XMPP_CERT" \
  --dir "$work/bob" --peer alice@localhost --bridge "$bridge" --library "$library" --stream 2>&1; }
: >"$log"

# Reads bob's output until a line starts with $1, for at most $2 seconds.
bob_says() {
  local line deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if IFS= read -r -t 1 line <&"${BOB[0]}"; then
      echo "$line" >>"$log"
      case "$line" in "$1"*) return 0 ;; esac
    fi
  done
  echo "finch smoke test: bob never printed \"$1\"; his output:" >&2
  cat "$log" >&2
  echo "Finch's screen:" >&2
  tmux -L "$finch_session" capture-pane -p -t finch >&2 || true
  return 1
}

started=$SECONDS
bob_says "[info] signed on" 20
bob_says "[presence alice@localhost] online" 30
echo "Finch signed on as alice with the bridge loaded ($((SECONDS - started)) s)"
echo "/menu" >&"${BOB[1]}"
bob_says "[menu alice@localhost] 1. Szyfruj" 10
echo "/menu 1" >&"${BOB[1]}"
text="Finch czyta szyfrowane: zażółć <gęślą> & jaźń"
echo "$text" >&"${BOB[1]}"
bob_says "[stream > alice@localhost] DH1-" 10
bob_says "[stream < alice@localhost] DH1-" 15
bob_says "[stream > alice@localhost] B64-" 10
echo "bob's and Finch's bridges agreed on a key; the envelope went out"

for _ in $(seq 1 50); do
  if tmux -L "$finch_session" capture-pane -p -t finch | grep -qF "zażółć <gęślą> & jaźń"; then
    echo "Finch's window shows the message decrypted:"
    tmux -L "$finch_session" capture-pane -p -t finch | grep -F "jaźń" | sed 's/^/  | /'
    exit 0
  fi
  sleep 0.2
done
echo "finch smoke test: Finch's window does not show the message; the screen:" >&2
tmux -L "$finch_session" capture-pane -p -t finch >&2
exit 1
