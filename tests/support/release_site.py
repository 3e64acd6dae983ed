# A release site over HTTPS for tests: serves the files of a folder, and misbehaves on request
# through a prefix of the path:
#   /__status/<code>/...    answers that status with an HTML page
#   /__silent/...           sends the headers, then nothing
#   /__trickle/<secs>/...   sends the file one byte every <secs> seconds
#   /__nolength/...         sends the file without a Content-Length
# and, for one file only, through a file beside it named <file>.how holding one line:
#   trickle <secs>          the file one byte every <secs> seconds
#   zeros <count> [<length>] <count> zero bytes (-1: without end) in place of the file, with
#                           <length> as its Content-Length (none when -1; <count> when left out)
# Listens on the address given last (127.0.0.1 unless given); prints the port, then serves
# until killed.
import http.server
import os
import ssl
import sys
import time

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.headers.get("User-Agent", "-"), fmt % args))

    def do_GET(self):
        parts = self.path.split("?")[0].lstrip("/").split("/")
        mode, arg = "", ""
        if parts and parts[0].startswith("__"):
            mode = parts.pop(0)[2:]
            if mode in ("status", "trickle"):
                arg = parts.pop(0)
        if mode == "status":
            body = b"<html><body><h1>%s</h1></body></html>\n" % arg.encode()
            self.send_response(int(arg))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = os.path.join(root, *parts)
        if ".." not in parts and not mode and os.path.isfile(path + ".how"):
            how = open(path + ".how").read().split()
            if how[0] == "trickle":
                mode, arg = "trickle", how[1]
            elif how[0] == "zeros":
                self.zeros(int(how[1]), int(how[2]) if len(how) > 2 else int(how[1]))
                return
        if ".." in parts or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        if mode == "silent":
            time.sleep(600)
        elif mode == "trickle":
            for b in data:
                time.sleep(float(arg))
                self.wfile.write(bytes([b]))
                self.wfile.flush()
        else:
            self.wfile.write(data)

    def zeros(self, count, length):
        self.send_response(200)
        if length >= 0:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        chunk = bytes(1 << 20)
        sent = 0
        try:
            while count < 0 or sent < count:
                n = len(chunk) if count < 0 else min(len(chunk), count - sent)
                self.wfile.write(chunk[:n])
                sent += n
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer((host, 0), Handler)
server.daemon_threads = True
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
