"""A loopback subvault hub: name searches and downloads, and a provider failure.

Usage: subvault_hub.py <request log> <subtitle file>
Prints its port (127.0.0.1), then serves until killed. Each request is logged as
"METHOD path?query" so the test can see what was asked.
"""
import base64
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG, SUB = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def note(self):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def answer(self, status, body):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path != "/api/hub":
            return self.answer(404, "")
        name = q.get("name", [""])[0]
        if name == "boom":
            return self.answer(500, "{}")
        if name == "Holiday.Trip.2019":
            sel = {"selection": {"id": "sv1", "fileName": "Holiday.Trip.2019.srt", "language": "eng"}}
            return self.answer(200, json.dumps([sel]))
        return self.answer(200, "[]")

    def do_POST(self):
        self.note()
        n = int(self.headers.get("Content-Length", "0"))
        sel = json.loads(self.rfile.read(n) or b"{}")
        if sel.get("selection", {}).get("id") != "sv1":
            return self.answer(404, "")
        with open(SUB, "rb") as f:
            packed = base64.b64encode(f.read()).decode()
        self.answer(200, json.dumps([{"base64String": packed, "extension": "srt"}]))


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
