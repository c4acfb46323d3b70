#!/usr/bin/env python3
"""Serves the browser build on 127.0.0.1 with the headers it needs.

The program's threads share memory, which a browser allows only to a page
that is cross-origin isolated: every response carries the two headers that
make it so. The files the page names with a version (`?v=`, a hash of their
contents) may be kept by the browser for good; the page itself is asked
again each time. Usage: serve.py [--log] DIR [PORT]; port 0 picks a free
one. The first line printed is the address served; --log then prints each
request's path and status, one a line.
"""
import errno
import functools
import http.server
import sys
import threading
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

    log = False
    log_lock = threading.Lock()

    def log_request(self, code='-', size='-'):
        if self.log:
            with self.log_lock:  # one whole line at a time, whichever thread answers
                sys.stdout.write(f'{self.path} {code}\n')
                sys.stdout.flush()

    def log_message(self, format, *args):
        pass

    def handle(self):
        # A browser that drops its connection mid-answer is no failure of ours.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    args = sys.argv[1:]
    if args[:1] == ['--log']:
        Handler.log = True
        args = args[1:]
    if len(args) not in (1, 2):
        sys.exit('usage: serve.py [--log] DIR [PORT]')
    try:
        port = int(args[1]) if len(args) == 2 else 8080
    except ValueError:
        sys.exit(f'serve.py: the port must be a number, not "{args[1]}"')
    handler = functools.partial(Handler, directory=args[0])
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
