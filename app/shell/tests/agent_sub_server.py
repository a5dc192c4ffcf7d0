"""A loopback file server for subtitle downloads, with a few hostile answers.

Usage: agent_sub_server.py
Prints its port (127.0.0.1), then serves until killed:
  /subs/film.srt, /subs/plain   a small subtitle (the second without an extension)
  /missing.srt                   404 with an HTML error page
  /big-declared.srt              declares a body of 32 MiB + 1 bytes
  /big-stream.srt                sends 33 MiB without a length, then closes
  /silent.srt                    answers nothing
  /elsewhere.srt                 redirects to an ftp:// address
  /short.srt                     declares 1000 bytes, sends 10 and closes
  /extra.srt                     declares the subtitle's length and sends more after it
"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SUB = b"1\n00:00:01,000 --> 00:00:02,000\nHello agent\n"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path in ("/subs/film.srt", "/subs/plain"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(SUB)))
            self.end_headers()
            self.wfile.write(SUB)
        elif self.path == "/missing.srt":
            page = b"<html><body>404 Not Found</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
        elif self.path == "/big-declared.srt":
            self.send_response(200)
            self.send_header("Content-Length", str((32 << 20) + 1))
            self.end_headers()
            try:
                chunk = b"x" * 65536
                for _ in range(513):
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif self.path == "/big-stream.srt":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                chunk = b"y" * 65536
                for _ in range(33 * 16):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/short.srt":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(SUB[:10])
            self.wfile.flush()
            self.close_connection = True
        elif self.path == "/extra.srt":
            self.send_response(200)
            self.send_header("Content-Length", str(len(SUB)))
            self.end_headers()
            self.wfile.write(SUB + b"EXTRA BYTES AFTER THE BODY")
            self.close_connection = True
        elif self.path == "/silent.srt":
            time.sleep(60)
        elif self.path == "/elsewhere.srt":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/film.srt")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
