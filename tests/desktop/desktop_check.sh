#!/usr/bin/env bash
# orvane-desktop on a virtual 1920 x 1040 display with a private session bus: with a settings
# file naming a port it shows its 1568 x 980 main window titled "OrvaneAI", not blank, while
# "/health" answers on 127.0.0.1 at that port; a second copy ends with status 1 and no second
# window, naming the first's process and port; with the pet switched on, closing the main window shows the 176 x 202 pet at 196 and
# 290 from the work area's bottom-right corner; a private LAN message from a peer server shows the
# new-message preview 360 x 150 at 8 from the work area's top-right corner, and with messages from
# three peers it is 250 high; SIGTERM ends the first, which closes the port.
# Usage: desktop_check.sh <orvane-desktop> <orvane-server>
#        (exit 77: skipped, the display tools are missing)
set -euo pipefail

if [ "${1:-}" != inner ]; then
  exe=$1 server=$2
  for tool in xvfb-run dbus-run-session xwininfo xprop xwd curl python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  exec 3>&1
  xvfb-run -a -s "-screen 0 1920x1040x24" dbus-run-session -- bash "$0" inner "$exe" "$server" "$work"
  exit $?
fi

exe=$2
server=$3
work=$4
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A server's settings in <data folder>/TobrinAI/static/conf/default.ini.
write_settings() {
  mkdir -p "$1/TobrinAI/static/conf"
  printf '[sys]\nhost = 127.0.0.1\nport = %s\nadmin_initial_password = Adm1nSecret\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n' \
    "$2" > "$1/TobrinAI/static/conf/default.ini"
}
port=$(free_port)
write_settings "$work" "$port"
mkdir -p "$work/cache"
mkdir -m 700 "$work/run"
printf '{"visible": true}\n' > "$work/TobrinAI/static/conf/desktop_pet.json"
# The same-machine registry of LAN nodes lives in the shared cache folder.
export LOCALAPPDATA=$work XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run HOME=$work
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

peers=()
peer_ports=()
fail() {
  echo "FAIL: $*"
  for pid in ${first:-} "${peers[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  exit 1
}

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
grep -q "is in use by another OrvaneAI server (process $first, port $port;" "$work/second.log" ||
  { cat "$work/second.log"; fail "a second copy does not name the first's process $first and port $port"; }
[ "$(main_windows)" -eq 1 ] || fail "the second copy showed a window"

# A window's WxH+X+Y while it is on screen; nothing while it is not.
viewable_geometry() {
  xwininfo -id "$1" | awk '/Map State: IsViewable/ {on = 1} /Absolute upper-left X/ {x = $4}
    /Absolute upper-left Y/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2}
    END {if (on) printf "%sx%s+%s+%s\n", w, h, x, y}'
}
# The pet: the window of that title other than the main one, once it is on screen.
pet_geometry() {
  local id
  for id in $(xwininfo -root -tree | grep '"OrvaneAI": ("orvane-desktop"' | grep -v '1568x980' | awk '{print $1}'); do
    viewable_geometry "$id"
  done
}
pet_shown() { [ -n "$(pet_geometry)" ]; }
# Closing the main window as a window manager asks it to (WM_DELETE_WINDOW).
python3 - "$(window_id)" <<'EOF'
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x11.XOpenDisplay(None)
window = int(sys.argv[1], 16)
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
EOF
wait_for "pet window" 120 pet_shown
[ "$(pet_geometry)" = "176x202+1724+750" ] || fail "the pet window is $(pet_geometry), not 176x202+1724+750"

# The preview: the window of the app's class with another title, while it is on screen. It goes
# 5 s after it opens unless the pointer visits it, and comes back with the next message.
preview_geometry() {
  local id
  for id in $(xwininfo -root -tree | grep '("orvane-desktop"' | grep -v '"OrvaneAI":' | awk '{print $1}'); do
    viewable_geometry "$id"
  done
}
# Waits for the preview at a geometry; a failure names the ones it had meanwhile.
expect_preview() {
  local seen="" now
  for _ in $(seq 120); do
    now=$(preview_geometry)
    [ "$now" = "$1" ] && return 0
    case " $seen " in *" $now "*) ;; *) seen="$seen $now" ;; esac
    sleep 0.25
  done
  fail "$2: the preview was not ${1}; seen:${seen:- nothing}"
}
for n in 1 2 3; do
  peer_ports+=("$(free_port)")
  write_settings "$work/peer$n" "${peer_ports[-1]}"
  LOCALAPPDATA=$work/peer$n "$server" > "$work/peer$n.log" 2>&1 &
  peers+=($!)
done
for n in 1 2 3; do wait_for "answer of peer $n" 120 curl -fsS "http://127.0.0.1:${peer_ports[n - 1]}/health"; done
message_from() {
  python3 "$(dirname "$0")/lan_private_message.py" "$port" "${peer_ports[$1 - 1]}" "hello from peer $1" \
    || { cat "$work/first.log" "$work/peer$1.log"; fail "no private message from peer $1"; }
}
# One entry asks for 58 + 76 px, below the least height of 150.
message_from 1
expect_preview 360x150+1552+8 "one entry"
# Three entries: 3 x 58 + 76.
message_from 2
message_from 3
expect_preview 360x250+1552+8 "three entries"
kill -TERM "${peers[@]}"
wait "${peers[@]}" || true

kill -TERM "$first"
for _ in $(seq 24); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$first" 2>/dev/null && fail "still running 6 s after SIGTERM"
wait "$first" || true
curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && fail "the port still answers after the end"
echo "orvane-desktop: window, health, second copy, pet, preview and SIGTERM as expected"
