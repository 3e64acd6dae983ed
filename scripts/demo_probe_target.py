# The demo's stand-in for the tunnel's health probe target: answers whatever it is sent (a TLS client hello) with
# a TLS alert, so the first byte comes back as from a real server.
#   demo_probe_target.py <address> <port>
import socketserver
import sys

class Answer(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        try:
            self.request.recv(4096)
            self.request.sendall(b"\x15\x03\x03\x00\x02\x02\x28")
        except OSError:
            pass

socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
with socketserver.ThreadingTCPServer((sys.argv[1], int(sys.argv[2])), Answer) as server:
    server.serve_forever()
