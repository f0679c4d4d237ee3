#!/usr/bin/env python3
"""A static HTTPS server for the tests: serves DIRECTORY on https://127.0.0.1:PORT/ with the
certificate chain CERT and its key KEY (PEM files)."""
import functools
import http.server
import ssl
import sys


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        # The handshake runs in the request's thread: a client that refuses the certificate
        # (or never speaks) holds up no one else.
        connection, address = self.socket.accept()
        return self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # A client that refused the certificate: expected here, nothing to report.
        pass


class Handler(http.server.SimpleHTTPRequestHandler):
    def setup(self):
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def log_message(self, *args):
        pass


def main():
    port, directory, cert, key = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", int(port)), functools.partial(Handler, directory=directory))
    server.context = context
    server.serve_forever()


if __name__ == "__main__":
    main()
