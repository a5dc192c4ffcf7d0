#!/usr/bin/env python3
"""A stub template server on 127.0.0.1 for the fetcher tests.

usage: stub_server.py DIR
The n-th POST is answered with DIR/answer-<n>.json (status 200), or 404 when
that file is missing; zip=true answers are zlib streams. Every request is
appended to DIR/requests.jsonl. The chosen port is printed on the first line.
"""
import json
import os
import sys
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, HTTPServer

DIR = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    count = 0

    def do_POST(self):
        Handler.count += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        with open(os.path.join(DIR, "requests.jsonl"), "a") as log:
            log.write(json.dumps({
                "path": url.path,
                "query": url.query,
                "content_type": self.headers.get("Content-Type", ""),
                "body": body.decode("utf-8"),
            }) + "\n")
        path = os.path.join(DIR, "answer-%d.json" % Handler.count)
        if url.path != "/api/AAA/RuntimeTemplates" or not os.path.exists(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        if "zip=true" in url.query:
            data = zlib.compress(data)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
