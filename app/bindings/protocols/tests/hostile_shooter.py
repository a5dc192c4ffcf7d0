"""A Shooter API stand-in whose answers point elsewhere: links of other schemes, a
redirect to a local file, and an extension that is not a plain word.

Usage: hostile_shooter.py
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import json
from http.server import BaseHTTPRequestHandler, HTTPServer

SUB = b"1\r\n00:00:01,000 --> 00:00:02,000\r\nHallo\r\n"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        files = [
            {"Ext": "srt", "Link": "file:///etc/hostname"},
            {"Ext": "srt", "Link": "ftp://127.0.0.1/x.srt"},
            {"Ext": "srt", "Link": base + "/moved"},
            {"Ext": "../../x", "Link": base + "/files/ok"},
        ]
        self.answer(200, json.dumps([{"Desc": "../../evil", "Files": files}]).encode())

    def do_GET(self):
        if self.path == "/moved":
            return self.answer(302, b"", [("Location", "file:///etc/hostname")])
        if self.path == "/files/ok":
            return self.answer(200, SUB)
        self.answer(404, b"")


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
