#!/usr/bin/env bash
# orvane-desktop on a virtual 1920 x 1040 display with a private session bus: with a settings
# file naming a port it shows its 1568 x 980 main window titled "OrvaneAI", not blank, while
# "/health" answers on 127.0.0.1 at that port; a second copy ends with status 1 and no second
# window; SIGTERM ends the first, which closes the port.
# Usage: desktop_check.sh <orvane-desktop>     (exit 77: skipped, the display tools are missing)
set -euo pipefail

if [ "${1:-}" != inner ]; then
  exe=$1
  for tool in xvfb-run dbus-run-session xwininfo xprop xwd curl python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  exec 3>&1
  xvfb-run -a -s "-screen 0 1920x1040x24" dbus-run-session -- bash "$0" inner "$exe" "$work"
  exit $?
fi

exe=$2
work=$3
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/TobrinAI/static/conf" "$work/cache"
mkdir -m 700 "$work/run"
printf '[sys]\nhost = 127.0.0.1\nport = %s\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n' \
  "$port" > "$work/TobrinAI/static/conf/default.ini"
export LOCALAPPDATA=$work XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run HOME=$work
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

fail() { echo "FAIL: $*"; [ -n "${first:-}" ] && kill -9 "$first" 2>/dev/null; exit 1; }

"$exe" > "$work/first.log" 2>&1 &
first=$!

# A bounded wait for a condition, polled.
wait_for() {
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$first" 2>/dev/null || { cat "$work/first.log"; fail "orvane-desktop ended while waiting for $what"; }
    sleep 0.25
  done
  cat "$work/first.log"
  fail "no $what"
}
# The pet window bears the same title; the main window is the large one.
main_windows() { xwininfo -root -tree | grep '"OrvaneAI": ("orvane-desktop"' | grep -c '1568x980' || true; }
has_main_window() { [ "$(main_windows)" -ge 1 ]; }
window_id() { xwininfo -root -tree | grep '"OrvaneAI": ("orvane-desktop"' | grep -m1 '1568x980' | awk '{print $1}'; }
not_blank() {
  local id
  id=$(window_id)
  [ -n "$id" ] || return 1
  xwd -id "$id" -silent > "$work/shot.xwd" || return 1
  python3 - "$work/shot.xwd" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
header_size, ncolors = struct.unpack(">I", data[0:4])[0], struct.unpack(">I", data[76:80])[0]
pixels = data[header_size + 12 * ncolors:]
words = {pixels[i:i + 4] for i in range(0, len(pixels) - 3, 4)}
sys.exit(0 if len(words) > 1 else 1)
EOF
}

wait_for "answer on /health" 120 curl -fsS "http://127.0.0.1:$port/health"
wait_for "main window" 120 has_main_window
[ -n "$(window_id)" ] || { xwininfo -root -tree | grep OrvaneAI; fail "the main window is not 1568x980"; }
wait_for "drawn page" 120 not_blank
[ "$(main_windows)" -eq 1 ] || fail "more than one main window"

set +e
timeout 60 "$exe" > "$work/second.log" 2>&1
second=$?
set -e
[ "$second" -eq 1 ] || { cat "$work/second.log"; fail "a second copy ended with $second, not 1"; }
[ "$(main_windows)" -eq 1 ] || fail "the second copy showed a window"

kill -TERM "$first"
for _ in $(seq 24); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$first" 2>/dev/null && fail "still running 6 s after SIGTERM"
wait "$first" || true
curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && fail "the port still answers after the end"
echo "orvane-desktop: window, health, second copy and SIGTERM as expected"
