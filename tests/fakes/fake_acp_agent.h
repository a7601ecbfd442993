#pragma once
// A fake external coding agent speaking ACP over its standard input and output: a python3
// script driven by a JSON scenario, behind a shim named after a profile's command that the
// test puts alone on PATH. No installed agent is ever started.
//
// The scenario:
//   "log":         file that gets one JSON line {"pid", "msg"} per line the agent reads
//   "initialize":  the result of "initialize" (agentCapabilities, agentInfo, _meta ...)
//   "methods":     per method {"result": ...}, {"error": {"code", "message"}} or {"silent": true};
//                  "session/new" answers {"sessionId": "acp-<n>"} unless given
//   "prompts":     a list of step lists, one per "session/prompt" in turn (the last repeats):
//                  {"update": {...}}          a "session/update" for the prompt's session
//                  {"request": method, "params": {...}}
//                                             a request of the agent; waits for the reply
//                  {"wait_cancel": true}      reads until "session/cancel" arrives
//                  {"sleep": seconds}
//                  {"stop": reason}           answers the prompt {"stopReason": reason}
//                  {"error": {...}}           answers the prompt with an error
//                  {"never": true}            never answers, reads on (ignores cancels)
//                  {"exit": status}           exits at once
//   "replay":      "session/update" notifications sent (for the requested session) before the
//                  answer to "session/load", as an agent replays a stored history
//   "pages":       the answers of "session/list" by the request's "cursor" ("" for none)
//   "stderr":      text written to standard error at start
//   "child":       true: leaves "sleep 300" running in its group, its pid in "<log>.child"
#include <sys/stat.h>

#include <string>

#include "platform/json/json.h"
#include "support/test_support.h"

namespace orv::test {

inline constexpr const char* kFakeAcpAgentScript = R"PY(
import json, os, subprocess, sys, time

scenario = json.load(open(sys.argv[1]))
log_path = scenario.get("log")
if len(sys.argv) > 2 and sys.argv[2] == "--version":
    print("fake-agent 1.0")
    sys.exit(0)

def log(msg):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "msg": msg}) + "\n")

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()

if scenario.get("stderr"):
    sys.stderr.write(scenario["stderr"])
    sys.stderr.flush()
if scenario.get("child"):
    child = subprocess.Popen(["/bin/sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(log_path + ".child", "w") as f:
        f.write(str(child.pid))

def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    line = line.strip()
    if not line:
        return None
    msg = json.loads(line)
    log(msg)
    return msg

queued = []
next_id = [1000]
sessions = [0]
prompts = [0]
cancelled = [False]

def next_message():
    if queued:
        return queued.pop(0)
    return read()

def wait_reply(rid):
    while True:
        msg = read()
        if msg is None:
            continue
        if msg.get("id") == rid and "method" not in msg:
            return msg
        if msg.get("method") == "session/cancel":
            cancelled[0] = True
            continue
        queued.append(msg)

def run_prompt(mid, params):
    steps = scenario.get("prompts", [[{"stop": "end_turn"}]])
    index = min(prompts[0], len(steps) - 1)
    prompts[0] += 1
    sid = params.get("sessionId")
    for step in steps[index]:
        if "update" in step:
            send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": step["update"]}})
        elif "request" in step:
            next_id[0] += 1
            send({"jsonrpc": "2.0", "id": next_id[0], "method": step["request"], "params": step.get("params", {})})
            wait_reply(next_id[0])
        elif "wait_cancel" in step:
            while not cancelled[0]:
                msg = read()
                if msg is not None and msg.get("method") == "session/cancel":
                    cancelled[0] = True
                elif msg is not None:
                    queued.append(msg)
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "stop" in step:
            send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": step["stop"]}})
            return
        elif "error" in step:
            send({"jsonrpc": "2.0", "id": mid, "error": step["error"]})
            return
        elif "never" in step:
            while True:
                read()
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])
    send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})

while True:
    msg = next_message()
    if msg is None:
        continue
    method = msg.get("method")
    mid = msg.get("id")
    if mid is None:
        continue
    if method == "session/load" and scenario.get("replay"):
        sid = msg.get("params", {}).get("sessionId")
        for update in scenario["replay"]:
            send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": update}})
    if method == "session/list" and "pages" in scenario:
        cursor = msg.get("params", {}).get("cursor", "")
        send({"jsonrpc": "2.0", "id": mid, "result": scenario["pages"].get(cursor, {"sessions": []})})
        continue
    spec = scenario.get("methods", {}).get(method)
    if spec is not None:
        if spec.get("silent"):
            continue
        if "error" in spec:
            send({"jsonrpc": "2.0", "id": mid, "error": spec["error"]})
            continue
        if "result" in spec:
            send({"jsonrpc": "2.0", "id": mid, "result": spec["result"]})
            continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": scenario.get("initialize", {"protocolVersion": 1,
              "agentInfo": {"name": "fake", "version": "1.0"}, "agentCapabilities": {}})})
    elif method == "session/new":
        sessions[0] += 1
        send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "acp-%d-%d" % (os.getpid(), sessions[0])}})
    elif method in ("session/resume", "session/load"):
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method == "session/prompt":
        cancelled[0] = False
        run_prompt(mid, msg.get("params", {}))
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}})
)PY";

// Writes the script, the scenario and a shim named `command` into dir; put dir alone on PATH.
inline void WriteFakeAcpAgent(const TempDir& dir, const std::string& command, const Json& scenario) {
  dir.Write("fake_acp_agent.py", kFakeAcpAgentScript);
  dir.Write("scenario.json", json::Dump(scenario));
  dir.Write(command, "#!/bin/sh\nexec /usr/bin/python3 '" + dir.Join("fake_acp_agent.py") + "' '" +
                         dir.Join("scenario.json") + "' \"$@\"\n");
  ::chmod(dir.Join(command).c_str(), 0755);
}

}  // namespace orv::test
