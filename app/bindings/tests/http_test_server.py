# A local HTTP server for the transport tests: echoes requests, redirects,
# and misbehaves on purpose. Prints its port on the first line of stdout.
import gzip
import http.server
import json
import socketserver
import sys
import threading
import time
import urllib.parse


LOCK = threading.Lock()
IN_FLIGHT = [0, 0]  # now, most seen


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        if p == "/echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.hex(),
            }
            self.send_body(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p == "/redirect":
            self.send_body(int(q.get("code", "302")), b"moved", [("Location", q["to"])])
        elif p == "/setcookie":
            self.send_body(int(q.get("code", "200")), b"ok",
                           [("Set-Cookie", "sid=s3cret; Path=/")] + ([("Location", q["to"])] if "to" in q else []))
        elif p.startswith("/status/"):
            code = int(p[len("/status/"):])
            self.send_body(code, b"" if code in (204, 304) else ("status %d" % code).encode())
        elif p == "/bin":
            self.send_body(200, b"a\x00b\x00\xff\xfe" * 1000 + b"\x00end", [("Content-Type", "application/octet-stream")])
        elif p == "/gzip":
            self.send_body(200, gzip.compress(b"hello gzip"), [("Content-Encoding", "gzip")])
        elif p == "/headers":
            self.send_body(200, b"h", [("X-One", "1"), ("X-Two", "  two  ")])
        elif p == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        elif p == "/silent":
            time.sleep(30)
        elif p == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * 50)
            self.wfile.flush()
            self.close_connection = True
        elif p == "/extra":
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"hellothere-and-more")
            self.wfile.flush()
            self.close_connection = True
        elif p == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "20")
            self.end_headers()
            for i in range(20):
                self.wfile.write(b"%c" % (65 + i))
                self.wfile.flush()
                time.sleep(0.02)
        elif p == "/slow":
            with LOCK:
                IN_FLIGHT[0] += 1
                IN_FLIGHT[1] = max(IN_FLIGHT[1], IN_FLIGHT[0])
            time.sleep(0.3)
            with LOCK:
                IN_FLIGHT[0] -= 1
            self.send_body(200, b"slow")
        elif p == "/most-in-flight":
            self.send_body(200, str(IN_FLIGHT[1]).encode())
        else:
            self.send_body(404, b"no such path")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PROPFIND = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
