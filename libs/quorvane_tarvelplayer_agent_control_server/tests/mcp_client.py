#!/usr/bin/env python3
"""A JSON-RPC 2.0 client of the tool endpoint: initialize, list the tools, call some."""
import base64
import json
import sys
import urllib.error
import urllib.request

base, token = sys.argv[1], sys.argv[2]
next_id = 0


def post(payload):
    req = urllib.request.Request(base + "/mcp", data=json.dumps(payload).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=30) as resp:
        body = resp.read()
        return resp.status, json.loads(body) if body else None


def rpc(method, params=None):
    global next_id
    next_id += 1
    msg = {"jsonrpc": "2.0", "id": next_id, "method": method}
    if params is not None:
        msg["params"] = params
    status, reply = post(msg)
    assert status == 200, status
    assert reply["jsonrpc"] == "2.0" and reply["id"] == next_id, reply
    return reply


init = rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t"}})
assert init["result"]["protocolVersion"] == "2024-11-05", init
assert init["result"]["serverInfo"] == {"name": "tarvel-player-2027", "version": "1.0.0"}, init
status, reply = post({"jsonrpc": "2.0", "method": "notifications/initialized"})
assert status == 202 and reply is None, (status, reply)

tools = rpc("tools/list")["result"]["tools"]
names = [t["name"] for t in tools]
assert len(names) == 23 and names[0] == "player_get_state", names
for t in tools:
    schema = t["inputSchema"]
    assert schema["type"] == "object" and set(schema["required"]) <= set(schema["properties"]), t

state = rpc("tools/call", {"name": "player_get_state", "arguments": {}})["result"]
assert "isError" not in state, state
assert json.loads(state["content"][0]["text"])["volume"] == 80, state

seek = rpc("tools/call", {"name": "player_seek", "arguments": {"seconds": 123.25}})["result"]
assert json.loads(seek["content"][0]["text"])["position_sec"] == 123.25, seek

bad = rpc("tools/call", {"name": "player_set_rate", "arguments": {"rate": 10}})
assert bad["error"] == {"code": -32602, "message": "'rate' must be a number from 0.25 to 4"}, bad

img = rpc("tools/call", {"name": "player_capture_ui"})["result"]["content"][0]
assert img["type"] == "image" and img["mimeType"] == "image/png", img
assert base64.b64decode(img["data"])[:8] == b"\x89PNG\r\n\x1a\n"

err = rpc("tools/call", {"name": "player_seek", "arguments": {"seconds": "1"}})
assert err["error"]["code"] == -32602, err

try:
    urllib.request.urlopen(urllib.request.Request(base + "/mcp", data=b"{}", method="POST"), timeout=30)
    raise AssertionError("no token accepted")
except urllib.error.HTTPError as e:
    assert e.code == 401, e.code
print("mcp client ok")
