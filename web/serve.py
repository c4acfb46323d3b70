#!/usr/bin/env python3
"""Serves the browser build on 127.0.0.1 with the headers it needs.

The program's threads share memory, which a browser allows only to a page
that is cross-origin isolated: every response carries the two headers that
make it so. The files the page names with a version (`?v=`, a hash of their
contents) may be kept by the browser for good; the page itself is asked
again each time. Usage: serve.py DIR [PORT]; port 0 picks a free one. The
first line printed is the address served.
"""
import errno
import functools
import http.server
import sys
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        '.wasm': 'application/wasm',
        '.js': 'text/javascript',
        '.SMD': 'application/octet-stream',
    }

    def end_headers(self):
        self.send_header('Cross-Origin-Opener-Policy', 'same-origin')
        self.send_header('Cross-Origin-Embedder-Policy', 'require-corp')
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if 'v' in query:
            self.send_header('Cache-Control', 'public, max-age=31536000, immutable')
        else:
            self.send_header('Cache-Control', 'no-cache')
        super().end_headers()

    def log_message(self, format, *args):
        pass

    def handle(self):
        # A browser that drops its connection mid-answer is no failure of ours.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit('usage: serve.py DIR [PORT]')
    try:
        port = int(sys.argv[2]) if len(sys.argv) == 3 else 8080
    except ValueError:
        sys.exit(f'serve.py: the port must be a number, not "{sys.argv[2]}"')
    handler = functools.partial(Handler, directory=sys.argv[1])
    try:
        server = http.server.ThreadingHTTPServer(('127.0.0.1', port), handler)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            sys.exit(f'serve.py: port {port} is in use; pick another with PORT=NUMBER, '
                     f'or PORT=0 for a free one (make serve-web PORT=0)')
        sys.exit(f'serve.py: cannot listen on 127.0.0.1:{port}: {e.strerror}')
    with server:
        print(f'http://127.0.0.1:{server.server_address[1]}/', flush=True)
        print('Ctrl-C to stop', flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == '__main__':
    main()
