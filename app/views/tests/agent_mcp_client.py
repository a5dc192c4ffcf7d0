"""A JSON-RPC agent over the player's "/mcp" endpoint with a bearer token.

Usage: agent_mcp_client.py <port> <pairing code> <png out>
Pairs with the code, lists the tools, runs player_menu_invoke and player_capture_ui, and
prints one JSON summary line. Exits non-zero on any protocol failure.
"""
import base64
import json
import sys
import urllib.request

PORT, CODE, PNG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
BASE = "http://127.0.0.1:%d" % PORT


def post(path, body, token=None):
    req = urllib.request.Request(BASE + path, data=json.dumps(body).encode(), method="POST")
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=20) as r:
        return r.status, json.loads(r.read())


def rpc(token, n, method, params=None):
    status, reply = post("/mcp", {"jsonrpc": "2.0", "id": n, "method": method, "params": params or {}}, token)
    if status != 200 or reply.get("id") != n or "result" not in reply:
        raise SystemExit("bad reply to %s: %s %r" % (method, status, reply))
    return reply["result"]


# Without a token the endpoint refuses.
try:
    post("/mcp", {"jsonrpc": "2.0", "id": 0, "method": "tools/list"})
    raise SystemExit("unauthenticated call accepted")
except urllib.error.HTTPError as e:
    unauthorized = e.code

_, paired = post("/api/v1/pair/verify", {"code": CODE, "client": "mcp-test"})
token = paired["token"]
rpc(token, 1, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {}})
tools = [t["name"] for t in rpc(token, 2, "tools/list")["tools"]]
menu = rpc(token, 3, "tools/call", {"name": "player_menu_invoke",
                                     "arguments": {"handler": "NoSuchCommand", "args": {"param": "x"}}})
menu_reply = {"is_error": menu.get("isError", False), "text": menu["content"][0]["text"]}
ui = rpc(token, 4, "tools/call", {"name": "player_capture_ui", "arguments": {}})
image = ui["content"][0]
with open(PNG, "wb") as f:
    f.write(base64.b64decode(image["data"]))
print(json.dumps({"unauthorized": unauthorized, "tools": tools, "menu": menu_reply,
                  "image_type": image["type"], "mime": image.get("mimeType")}), flush=True)
