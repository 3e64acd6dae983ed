#!/usr/bin/env python3
"""An HTTPS echo for both families on one socket: it answers each caller with the address it
came from as the socket gives it, so an IPv4 caller reads back in its IPv4-mapped form.
Arguments: certificate chain, key, port, a file that counts the requests."""
import http.server
import socket
import ssl
import sys

cert, key, port, counter = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]


class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(counter, "a") as f:
            f.write(self.client_address[0] + "\n")
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStack(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


srv = DualStack(("::", port), Echo)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
