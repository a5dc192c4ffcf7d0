"""Two origins on 127.0.0.1 for the key rules of paged listings.

The first (home) sends /M/ to the other origin and /S/ to its own /T/; /M/ on the
other origin and /T/ at home answer three JSON pages through a cursor. Every request
is logged with its Authorization header; GET /log on either origin returns the log.
Prints "<home port> <other port>", then serves until killed.
"""
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

seen = []
NEXT = {None: "c1", "c1": "c2", "c2": None}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        me = self.server.server_address[1]
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/log":
            return self.send(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        seen.append({"port": me, "path": self.path, "auth": self.headers.get("Authorization")})
        if me == home.server_address[1] and url.path == "/M/":
            where = "http://127.0.0.1:%d/M/?%s" % (other.server_address[1], url.query)
            return self.send(302, headers=[("Location", where)])
        if me == home.server_address[1] and url.path == "/S/":
            return self.send(302, headers=[("Location", "/T/?" + url.query)])
        if url.path in ("/M/", "/T/"):
            cursor = urllib.parse.parse_qs(url.query).get("cursor", [None])[0]
            if cursor not in NEXT:
                return self.send(404)
            page = {"items": [{"name": "f-%s.mkv" % (cursor or "c0"), "kind": "file", "size": 1}]}
            if NEXT[cursor]:
                page["next"] = NEXT[cursor]
            return self.send(200, json.dumps(page).encode(), [("Content-Type", "application/json")])
        self.send(404)


home = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
other = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=other.serve_forever, daemon=True).start()
print(home.server_address[1], other.server_address[1], flush=True)
home.serve_forever()
