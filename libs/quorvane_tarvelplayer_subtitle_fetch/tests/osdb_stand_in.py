"""A local OpenSubtitles XML-RPC stand-in for the tests.

Usage: osdb_stand_in.py <moviehash> <moviebytesize> <subtitle file>
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import base64
import gzip
import sys
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

HASH, SIZE, SUB_PATH = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TOKEN = "tok42"


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xml-rpc",)

    def log_message(self, *args):
        pass


def log_in(user, password, language, agent):
    if (user, password, language, agent) != ("", "", "", "qmzlwexn"):
        return {"status": "414 Unknown User Agent"}
    return {"status": "200 OK", "token": TOKEN}


def search_subtitles(token, queries, options):
    if token != TOKEN:
        return {"status": "401 Unauthorized"}
    q = queries[0]
    if options.get("limit") != 100 or q.get("sublanguageid") != "ger":
        return {"status": "200 OK", "data": False}
    if "moviehash" in q:
        if q["moviehash"] != HASH or int(q["moviebytesize"]) != SIZE:
            return {"status": "200 OK", "data": False}
        name, sub_id = "by-hash.srt", "1951"
    else:
        if q.get("query") != "Movie 2020.mkv":
            return {"status": "200 OK", "data": False}
        name, sub_id = "by-name.srt", "1952"
    return {"status": "200 OK",
            "data": [{"IDSubtitleFile": sub_id, "SubFileName": name, "ISO639": "de",
                      "SubLanguageID": "ger", "SubFormat": "srt"}]}


def download_subtitles(token, ids):
    if token != TOKEN:
        return {"status": "401 Unauthorized"}
    with open(SUB_PATH, "rb") as f:
        packed = base64.b64encode(gzip.compress(f.read())).decode()
    return {"status": "200 OK", "data": [{"idsubtitlefile": ids[0], "data": packed}]}


server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False, allow_none=True)
server.register_function(log_in, "LogIn")
server.register_function(search_subtitles, "SearchSubtitles")
server.register_function(download_subtitles, "DownloadSubtitles")
print(server.server_address[1], flush=True)
server.serve_forever()
