# A prosody XMPP server on 127.0.0.1 for the libpurple tests and the XMPP
# demo, everything under one folder of the build tree. Sourced, not run:
#
#   . scripts/xmpp-server.sh
#   xmpp_server_start DIR alice bob carol   # sets XMPP_PORT, XMPP_CERT, XMPP_PASSWORD, XMPP_PID
#   trap xmpp_server_stop EXIT
#
# The server runs as the prosody user (runuser, when root) from a config of ours, with
# TLS required and a self-signed certificate for "localhost" (clients trust
# it ahead of time), no s2s, no HTTP, no pid file; accounts are made with
# prosodyctl, and all of them are in one shared roster group, so they see
# each other's presence without asking. It is stopped by its pid.

xmpp_server_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

xmpp_server_start() {
  local dir="$1"
  shift
  rm -rf "$dir"
  mkdir -p "$dir/data"
  dir="$(cd "$dir" && pwd)"
  XMPP_DIR="$dir"
  XMPP_PORT="$(xmpp_server_free_port)"
  XMPP_PASSWORD="chatvault-test"
  XMPP_CERT="$dir/cert.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  {
    echo "[chatVault]"
    for user in "$@"; do echo "$user@localhost=$user"; done
  } >"$dir/groups.txt"
  cat >"$dir/prosody.cfg.lua" <<CFG
data_path = "$dir/data"
certificates = "$dir"
interfaces = { "127.0.0.1" }
c2s_ports = { $XMPP_PORT }
s2s_ports = {}
http_ports = {}
https_ports = {}
c2s_direct_tls_ports = {}
modules_enabled = { "disco"; "roster"; "saslauth"; "tls"; "ping"; "groups" }
modules_disabled = { "s2s"; "posix" }
groups_file = "$dir/groups.txt"
authentication = "internal_hashed"
storage = "internal"
c2s_require_encryption = true
log = { { levels = { min = "info" }, to = "file", filename = "$dir/prosody.log" } }
VirtualHost "localhost"
  ssl = { certificate = "$dir/cert.pem"; key = "$dir/key.pem" }
CFG
  # As the prosody user when we are root; otherwise as ourselves.
  local as_prosody=()
  if [ "$(id -u)" -eq 0 ]; then
    as_prosody=(runuser -u prosody --)
    chown -R prosody:prosody "$dir"
  fi
  chmod 600 "$dir/key.pem"
  chmod 644 "$dir/cert.pem"
  local user
  for user in "$@"; do
    "${as_prosody[@]}" prosodyctl --config "$dir/prosody.cfg.lua" register "$user" localhost "$XMPP_PASSWORD" \
      >>"$dir/prosodyctl.log" 2>&1 || { cat "$dir/prosodyctl.log" >&2; return 1; }
  done
  local started
  started=$(date +%s%N)
  "${as_prosody[@]}" prosody -F --config "$dir/prosody.cfg.lua" >"$dir/stdout.log" 2>&1 &
  XMPP_PID=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$XMPP_PORT") 2>/dev/null; then
      echo "prosody (pid $XMPP_PID) listens on 127.0.0.1:$XMPP_PORT after $(( ($(date +%s%N) - started) / 1000000 )) ms"
      return 0
    fi
    if ! kill -0 "$XMPP_PID" 2>/dev/null; then
      break
    fi
    sleep 0.02
  done
  echo "prosody did not start; its log:" >&2
  cat "$dir/stdout.log" "$dir/prosody.log" >&2 2>/dev/null || true
  xmpp_server_stop
  return 1
}

# Stops the server started above by its pid (runuser passes the signal on to
# prosody) and waits for it.
xmpp_server_stop() {
  if [ -n "${XMPP_PID:-}" ]; then
    local server
    server=$(pgrep -P "$XMPP_PID" 2>/dev/null || true)
    kill "$XMPP_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$XMPP_PID" 2>/dev/null || break
      sleep 0.02
    done
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
      kill "$server" 2>/dev/null || true
    fi
    wait "$XMPP_PID" 2>/dev/null || true
    XMPP_PID=""
  fi
}
