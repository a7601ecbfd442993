#pragma once
// A small stdio MCP server for tests: a python3 script written into a test folder. Run it as
//   python3 <script> <mode> [extra arguments...]
// Modes:
//   ok           answers initialize, tools/list (one tool "echo") and tools/call: "echo" gives
//                its "text" argument back as text content, "whoami" gives the extra arguments
//                and the variables A and B, "environment" its whole environment, "spawn" starts a child in its group and gives its pid
//   banner       as ok, after a banner line, a framing header, a lone "{", a line that is no
//                JSON object and a log notification
//   own-request  as ok, but sends its own requests (and a text-id answer) with the awaited ids
//                before each answer
//   error        as ok, but answers tools/call with a JSON-RPC error
//   flood        as ok, but after the tools/call answer writes many notifications and stays
//   hang         reads its input and never answers
//   exit         reads the first request, writes "boom" to standard error and exits with status 3
#include <string>

#include "support/test_support.h"

namespace orv::test {

inline constexpr const char* kStdioMcpServerScript = R"PY(
import json, os, sys

mode = sys.argv[1]
extra = sys.argv[2:]

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()

def answer(mid, result):
    send({"jsonrpc": "2.0", "id": mid, "result": result})

if mode == "exit":
    sys.stdin.readline()
    sys.stderr.write("boom\n")
    sys.stderr.flush()
    sys.exit(3)

if mode == "banner":
    sys.stdout.write("Fake MCP server 1.0 ready\nContent-Length: 42\n{\n[1, 2]\nnot json at all\n")
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hello"}})

def call_result(params):
    name = params.get("name")
    args = params.get("arguments", {})
    if name == "echo":
        return {"content": [{"type": "text", "text": args.get("text", "")}], "isError": False}
    if name == "whoami":
        return {"argv": extra, "A": os.environ.get("A"), "B": os.environ.get("B")}
    if name == "environment":
        return dict(os.environ)
    if name == "huge":
        # One answer line past the client's 2 MiB cap; the server stays up afterwards.
        return {"content": [{"type": "text", "text": "x" * (3 * 1024 * 1024)}], "isError": False}
    if name == "spawn":
        import subprocess
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return {"pid": child.pid}
    return {"content": [], "isError": True}

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    message = json.loads(line)
    method = message.get("method")
    mid = message.get("id")
    if mode == "hang" or mid is None:
        continue
    if mode == "own-request":
        send({"jsonrpc": "2.0", "id": mid, "method": "roots/list", "params": {}})
        send({"jsonrpc": "2.0", "id": str(mid), "result": {"wrong": True}})
        send({"jsonrpc": "2.0", "id": mid})
    if method == "initialize":
        answer(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                     "serverInfo": {"name": "fake", "version": "1"}})
    elif method == "tools/list":
        answer(mid, {"tools": [{"name": "echo", "description": "Echo", "inputSchema": {"type": "object"}}]})
    elif method == "tools/call":
        if mode == "error":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no such tool"}})
        else:
            answer(mid, call_result(message.get("params", {})))
        if mode == "flood":
            for i in range(200):
                send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"i": i}})
)PY";

// Writes the script into dir and returns its path.
inline std::string WriteStdioMcpServer(const TempDir& dir) {
  dir.Write("fake_mcp_server.py", kStdioMcpServerScript);
  return dir.Join("fake_mcp_server.py");
}

}  // namespace orv::test
