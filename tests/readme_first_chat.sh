#!/usr/bin/env bash
# Runs the README's "A first chat" as a newcomer would: a fresh data folder, fake-openai and
# orvane-server started as the README says, then the shell blocks between the README's
# first-chat markers, word for word, with only the two ports and the data folder put in.
# Passes when the chat streamed the fake's "Hello world" and a tool result was stored after the
# command was approved, and when the same blocks stop with a message of their own on a wrong
# password, and on a run that fails (the model endpoint gone) without waiting for long.
#   readme_first_chat.sh ORVANE_SERVER FAKE_OPENAI README
set -euo pipefail
server_bin=$1 fake_bin=$2 readme=$3

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The fake endpoint, on a port of its choosing.
"$fake_bin" --port 0 >"$work/fake.out" &
pids+=($!)
for _ in $(seq 100); do grep -q 'http://' "$work/fake.out" && break; sleep 0.1; done
fake_port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/v1.*|\1|p' "$work/fake.out")
[ -n "$fake_port" ] || { echo "fake-openai did not start"; exit 1; }

# The server on a fresh data folder; only its port is set (a newcomer's takes the default).
data="$work/appdata"
api_port=$(free_port)
mkdir -p "$data/TobrinAI/static/conf"
printf '[sys]\nhost = 127.0.0.1\nport = %s\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n' "$api_port" >"$data/TobrinAI/static/conf/default.ini"
LOCALAPPDATA="$data" XDG_CACHE_HOME="$data/cache" "$server_bin" >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q 'listening on' "$work/server.out" && break; sleep 0.1; done
grep -q 'listening on' "$work/server.out" || { cat "$work/server.out"; echo "the server did not start"; exit 1; }

# The README's blocks, with the ports and the data folder of this run. The server's port is
# set once, in PORT, and every command of the README reads it from there: a reader whose
# settings file moved the server changes one line. Only the fake's port is written out.
sh_blocks() { awk '/^ *```sh/{code=1; next} /^ *```/{code=0; next} code'; }
if sh_blocks <"$readme" | grep '127\.0\.0\.1:[0-9]\|localhost:[0-9]' | grep -v '127\.0\.0\.1:9100'; then
  echo "a command of the README names the server's port itself instead of reading PORT"; exit 1
fi
blocks=$(awk '/<!-- first-chat:begin -->/{on=1; next} /<!-- first-chat:end -->/{on=0} on' "$readme" | sh_blocks)
[ -n "$blocks" ] || { echo "no first-chat blocks in $readme"; exit 1; }
[ "$(grep -c '^ *PORT=8006$' <<<"$blocks")" = 1 ] || { echo "the first-chat blocks do not set PORT=8006 once"; exit 1; }
script=$(sed -e "s|^\( *\)PORT=8006\$|\1PORT=$api_port|" -e "s|127.0.0.1:9100|127.0.0.1:$fake_port|g" \
             -e "s|/tmp/orvane-first-chat|$data|g" <<<"$blocks")
cd "$work"
out=$(bash -euo pipefail -c "$script" 2>&1) || { echo "$out"; echo "the walk-through failed"; exit 1; }
echo "$out"

fail=0
grep -q '"delta":"Hello world"' <<<"$out" || { echo "FAIL: the stream did not carry the fake's \"Hello world\""; fail=1; }
grep -q '"type":"tool_approval_required"' <<<"$out" || { echo "FAIL: the command did not wait for approval"; fail=1; }
# The last line is the listing of the stored messages.
tail -n 1 <<<"$out" | grep -q '"tool_result":"[^"]*hi from the tool' ||
  { echo "FAIL: no stored tool result of the approved command"; fail=1; }

# The blocks again with a wrong password: they stop at the sign-in and say so.
password_file="$data/TobrinAI/static/conf/admin_initial_password.txt"
cp "$password_file" "$work/password"
echo "not-the-password" >"$password_file"
if wrong=$(bash -euo pipefail -c "$script" 2>&1); then
  echo "FAIL: the blocks went on after a wrong password"; fail=1
fi
echo "$wrong" | tail -n 3
grep -q '^sign-in failed: {"detail":' <<<"$wrong" || { echo "FAIL: no sign-in message on a wrong password"; fail=1; }
grep -q 'the provider was not created\|Missing bearer token' <<<"$wrong" && { echo "FAIL: a block ran after the failed sign-in"; fail=1; }
cp "$work/password" "$password_file"

# And with the model endpoint gone: the run fails, and the wait of step 7 ends with the run's
# output instead of waiting for an approval that never comes.
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
start=$(date +%s)
if failed=$(bash -euo pipefail -c "$script" 2>&1); then
  echo "FAIL: the blocks went on after the run failed"; fail=1
fi
echo "$failed" | tail -n 4
grep -q '^no tool call waits for an answer; the run streamed:' <<<"$failed" ||
  { echo "FAIL: no message when the run failed"; fail=1; }
grep -q '"type":"error"' <<<"$failed" || { echo "FAIL: the run's output was not shown"; fail=1; }
[ $(( $(date +%s) - start )) -lt 30 ] || { echo "FAIL: the failed run was waited for until the time-out"; fail=1; }

[ $fail -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
