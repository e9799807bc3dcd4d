"""An HTTP file server on loopback for the firmware download tests: serves one body under any
path ending in .img (404 elsewhere), honours "Range: bytes=N-" with 206, and misbehaves on
demand. It keeps its port across an outage, so run it in a network namespace of its own (the
test does) where no one else can take the port meanwhile."""

import http.server
import re
import threading
import time


class FileServer:
    """Modes, set before the request they should act on:
    - cuts: this many of the next responses stop after `cut_after` bytes of their body and
      close the connection;
    - outage: seconds; the next response stops after `cut_after` bytes, the server stops
      listening (connections are refused) for that long, then listens again on the same port;
    - ignore_ranges: every request is answered 200 with the whole body;
    - extra: bytes sent after the body; with `hold`, the server then keeps the connection open
      until `release` is set (a body that never ends; `held` is set as it starts);
    - declare_length: False sends no Content-Length (the body ends when the connection does).
    Paths under /slow/ send half the body, then wait for `release`.
    `requests` lists (path, Range header or None, status) of every request answered."""

    def __init__(self, body, host="127.0.0.1"):
        self.body = body
        self.cuts = 0
        self.cut_after = len(body) // 3
        self.outage = 0
        self.ignore_ranges = False
        self.extra = b""
        self.hold = False
        self.declare_length = True
        self.requests = []
        self.slow_started = threading.Event()
        self.held = threading.Event()
        self.back = threading.Event()  # set when the server listens again after an outage
        self.release = threading.Event()
        self._lock = threading.Lock()
        self._timers = []
        self._stopped = False
        self.httpd = self._listen((host, 0))
        self.address = self.httpd.server_address

    def url(self, path):
        return "http://%s:%d%s" % (self.address[0], self.address[1], path)

    def _listen(self, address):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer._answer(self)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(address, Handler)
        httpd.daemon_threads = True
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        httpd.thread = thread
        return httpd

    def _answer(self, h):
        try:
            self._serve(h)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client went away, as a bounded download does

    def _serve(self, h):
        path = h.path.split("?")[0]
        rng = h.headers.get("Range")
        if not path.endswith(".img"):
            self._note(path, rng, 404)
            h.send_error(404)
            return
        start = 0
        m = re.fullmatch(r"bytes=(\d+)-", rng or "")
        if m and not self.ignore_ranges and int(m.group(1)) < len(self.body):
            start = int(m.group(1))
        self._note(path, rng, 206 if start else 200)
        h.send_response(206 if start else 200)
        h.send_header("Content-Type", "application/octet-stream")
        if self.declare_length:
            h.send_header("Content-Length", str(len(self.body) - start + len(self.extra)))
        if start:
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(self.body) - 1,
                                                                len(self.body)))
        h.end_headers()
        rest = self.body[start:]
        if path.startswith("/slow/"):
            h.wfile.write(rest[:len(rest) // 2])
            h.wfile.flush()
            self.slow_started.set()
            self.release.wait(30)
            h.wfile.write(rest[len(rest) // 2:])
            return
        with self._lock:
            cut = self.cuts > 0 or self.outage > 0
            outage, self.outage = self.outage, 0
            self.cuts = max(0, self.cuts - 1) if not outage else self.cuts
        if cut:
            h.wfile.write(rest[:self.cut_after])
            h.wfile.flush()
            if outage:
                self._go_away(outage)
            h.close_connection = True
            return
        if self.hold:
            self.held.set()
        h.wfile.write(rest + self.extra)
        h.wfile.flush()
        if self.hold:
            self.release.wait(30)

    def _note(self, path, rng, status):
        with self._lock:
            self.requests.append((path, rng, status))

    def _go_away(self, seconds):
        """Stops listening now and listens again on the same port after `seconds`."""
        old = self.httpd
        old.shutdown()
        old.server_close()

        def come_back():
            with self._lock:
                if self._stopped:
                    return
                self.httpd = self._listen(self.address)
            self.back.set()

        timer = threading.Timer(seconds, come_back)
        timer.daemon = True
        self._timers.append(timer)
        timer.start()

    def stop(self):
        self.release.set()
        with self._lock:
            self._stopped = True
        for timer in self._timers:
            timer.cancel()
            timer.join(10)
        self.httpd.shutdown()
        self.httpd.server_close()
        self.httpd.thread.join(10)
