#!/usr/bin/env python3
"""A stand-in media server for the plug-in tests, written from the wire
descriptions the plug-ins speak. It answers on 127.0.0.1 only and appends
every request line and its headers, as one JSON object a line, to the log.

usage: standin_server.py PORT LOGFILE MEDIAFILE [FOLDER_ITEMS]
PORT 0 takes a free port; the first line written, "ready PORT", names it.
"""
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PORT, LOG, MEDIA = int(sys.argv[1]), sys.argv[2], sys.argv[3]
FOLDER_ITEMS = int(sys.argv[4]) if len(sys.argv) > 4 else 1234
USER, PASSWORD, TOKEN, KEY, UID = "alice", "wonder-pw", "standintoken42", "standinkey77", "4242"
FOLDER, BIG, BROKEN, MOVIE = "2000", "9999", "8888", "7777"
TRICKLE, REDIRECT, EXTRA = "5555", "4444", "3333"
SPECIAL = (FOLDER, BIG, BROKEN, TRICKLE, REDIRECT, EXTRA)
lock = threading.Lock()


def item(i, parent, folder=False):
    return {"Id": str(i), "Name": "item %d" % i, "ParentId": parent, "IsFolder": folder,
            "Type": "Folder" if folder else "Movie", "ProductionYear": 2000 + i % 20}


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"line": self.requestline, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": body}) + "\n")

    def token(self, q):
        a = self.headers.get("Authorization", "")
        m = re.search(r'Token="([^"]*)"', a)
        if m:
            return m.group(1)
        if self.headers.get("X-Emby-Token"):
            return self.headers["X-Emby-Token"]
        return q.get("api_key", [""])[0]

    def send(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode() if not isinstance(body, str) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        self.record(body)
        u = urlsplit(self.path)
        if u.path == "/Users/AuthenticateByName":
            try:
                b = json.loads(body)
            except ValueError:
                return self.send(400, "bad json", "text/plain")
            if b.get("Username") == USER and b.get("Pw") == PASSWORD:
                return self.send(200, {"AccessToken": TOKEN, "User": {"Id": UID, "Name": USER}})
            return self.send(401, "Invalid user or password", "text/plain")
        if re.fullmatch(r"/Items/\d+/PlaybackInfo", u.path):
            if self.token(parse_qs(u.query)) not in (TOKEN, KEY):
                return self.send(401, "Unauthorized", "text/plain")
            return self.send(200, {"MediaSources": [{"Id": "1" + MOVIE, "Size": len(open(MEDIA, "rb").read()),
                                                     "Container": "wav"}]})
        self.send(404, "Not Found", "text/plain")

    def do_GET(self):
        self.record("")
        u = urlsplit(self.path)
        q = parse_qs(u.query)
        p = u.path
        if p == "/System/Info/Public":
            return self.send(200, {"Id": "standin1", "ServerName": "Stand-in", "Version": "10.9.0",
                                   "ProductName": "Stand-in Media Server"})
        if self.token(q) not in (TOKEN, KEY):
            return self.send(401, "Unauthorized", "text/plain")
        if p == "/System/Info":
            return self.send(200, {"Id": "standin1"})
        if p == "/UserViews":
            return self.send(200, {"Items": [item(int(FOLDER), "1", True)], "TotalRecordCount": 1})
        m = re.fullmatch(r"/Users/(\d+)/Items/(\d+)", p)
        if m:
            i = m.group(2)
            if i in SPECIAL:
                return self.send(200, item(int(i), "1", True))
            if i == MOVIE or 100000 <= int(i) < 100000 + FOLDER_ITEMS:  # the items of FOLDER
                return self.send(200, item(int(i), FOLDER))
            return self.send(404, "Not Found", "text/plain")
        if re.fullmatch(r"/Items/\d+/PlaybackInfo", p):
            return self.send(405, "Method Not Allowed", "text/plain")
        if p == "/Items":
            if "Ids" in q:
                i = q["Ids"][0]
                listed = i.isdigit() and 100000 <= int(i) < 100000 + FOLDER_ITEMS
                found = [item(int(i), "1", i in SPECIAL)] if i in SPECIAL + (MOVIE,) or listed else []
                if i == MOVIE or listed:
                    found[0]["ParentId"] = FOLDER
                return self.send(200, {"Items": found, "TotalRecordCount": len(found)})
            parent = q.get("ParentId", [""])[0]
            if parent == BIG:
                return self.send(200, b"{" + b" " * (32 * 1024 * 1024 - 1) + b"}")
            if parent == BROKEN:
                self.send_response(200)
                self.send_header("Content-Length", "5000")
                self.end_headers()
                self.wfile.write(b'{"Items":[')
                self.wfile.flush()
                self.close_connection = True
                return
            if parent == TRICKLE:
                data = json.dumps({"Items": [item(1, TRICKLE)], "TotalRecordCount": 1}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for k in range(0, len(data), 7):
                    self.wfile.write(data[k:k + 7])
                    self.wfile.flush()
                    time.sleep(0.002)
                return
            if parent == REDIRECT:
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:9/elsewhere?api_key=" + TOKEN)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if parent == EXTRA:
                data = json.dumps({"Items": [item(2, EXTRA)], "TotalRecordCount": 1}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data + b"garbage after the body")
                self.close_connection = True
                return
            start, limit = int(q.get("StartIndex", ["0"])[0]), int(q.get("Limit", ["100"])[0])
            if parent in ("", FOLDER):
                n = FOLDER_ITEMS if parent == FOLDER else 1
                items = [item(int(FOLDER), "1", True)] if parent == "" else \
                    [item(100000 + k, FOLDER) for k in range(start, min(n, start + limit))]
                return self.send(200, {"Items": items, "TotalRecordCount": n})
            return self.send(200, {"Items": [], "TotalRecordCount": 0})
        m = re.fullmatch(r"/videos/(\d+)/stream", p)
        if m:
            if q.get("api_key"):
                return self.send(400, "api_key in URL", "text/plain")
            data = open(MEDIA, "rb").read()
            rng = self.headers.get("Range")
            if rng:
                m2 = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
                a = int(m2.group(1))
                b = int(m2.group(2)) if m2.group(2) else len(data) - 1
                b = min(b, len(data) - 1)
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))
                self.send_header("Content-Length", str(b - a + 1))
                self.send_header("Content-Type", "audio/wav")
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()
                self.wfile.write(data[a:b + 1])
                return
            return self.send(200, data, "audio/wav")
        self.send(404, "Not Found", "text/plain")


srv = ThreadingHTTPServer(("127.0.0.1", PORT), H)
print("ready %d" % srv.server_address[1], flush=True)
srv.serve_forever()
