"""Local stand-ins of the Shooter API, the subvault hub and the lyrics service.

Usage: http_stand_in.py <shooter hash> <subtitle file>
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import base64
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

SHOOTER_HASH, SUB_PATH = sys.argv[1], sys.argv[2]


def subtitle():
    with open(SUB_PATH, "rb") as f:
        return f.read()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def form(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n).decode()
        return raw, urllib.parse.parse_qs(raw)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        raw, form = self.form()
        ctype = self.headers.get("Content-Type", "")
        if path == "/api/subapi.php":
            ok = (ctype == "application/x-www-form-urlencoded" and form.get("filehash") == [SHOOTER_HASH]
                  and form.get("format") == ["json"] and form.get("lang") == ["eng"])
            if not ok:
                return self.answer(200, b"\xff")
            port = self.server.server_address[1]
            link = "http://127.0.0.1:%d/files/movie.srt" % port
            return self.answer(200, json.dumps([{"Desc": "Movie", "Files": [{"Ext": "srt", "Link": link}]}]))
        if path == "/api/hub":
            sel = json.loads(raw)
            if ctype != "application/json" or sel.get("selection", {}).get("id") != "sv1":
                return self.answer(404, "")
            packed = base64.b64encode(subtitle()).decode()
            return self.answer(200, json.dumps([{"base64String": packed, "extension": "srt"}]))
        if path == "/api/search/get/":
            if form.get("s") != ["Yesterday The Beatles"]:
                return self.answer(200, json.dumps({"code": 200, "result": {}}))
            songs = [{"name": "Yesterday", "id": 42, "artists": [{"name": "The Beatles"}]}]
            return self.answer(200, json.dumps({"code": 200, "result": {"songs": songs}}))
        self.answer(404, "")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/files/movie.srt":
            return self.answer(200, subtitle(), "application/x-subrip")
        if url.path == "/api/hub":
            if query.get("method") != ["2"] or query.get("name") != ["Movie 2020.mkv"] or query.get("lang") != ["ger"]:
                return self.answer(200, "[]")
            return self.answer(200, json.dumps([{"selection": {"id": "sv1", "fileName": "Movie.srt",
                                                               "language": "ger"}}]))
        if url.path == "/api/song/lyric" and query.get("id") == ["42"]:
            return self.answer(200, json.dumps({"lrc": {"lyric": "[00:01.00]Yesterday\n[00:04.50]all my troubles"}}))
        self.answer(404, "")


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
