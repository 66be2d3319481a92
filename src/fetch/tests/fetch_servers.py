"""Web servers on 127.0.0.1 for the fetch tests: nginx from Debian serving a
folder, with its access log read back, and a small server of our own that
misbehaves on purpose."""
import http.server
import os
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import time

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, process=None, seconds: float = 10) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError("the server exited at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class Nginx:
    """nginx serving `root`, with its own prefix, configuration and logs
    in `prefix`; each access log line is "STATUS BODY_BYTES RANGE"."""

    def __init__(self, root: pathlib.Path, prefix: pathlib.Path):
        self.root, self.prefix = root, prefix
        self.log = prefix / "access.log"
        for attempt in range(3):
            self.port = free_port()
            (prefix / "nginx.conf").write_text(self._config())
            # Not under the sanitizers' runtime that a sanitized run preloads.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            self.process = subprocess.Popen([NGINX, "-p", str(prefix), "-c", str(prefix / "nginx.conf"),
                                             "-e", str(prefix / "error.log")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            try:
                wait_for_port(self.port, self.process)
                return
            except RuntimeError:
                self.stop()
        raise RuntimeError("nginx did not start: " + (prefix / "error.log").read_text(errors="replace"))

    def _config(self) -> str:
        p = self.prefix
        # As root the workers would run as nobody, who cannot read a test's
        # private temporary folder.
        user = "user root;\n" if os.geteuid() == 0 else ""
        return f"""{user}daemon off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format bytes '$status $body_bytes_sent "$http_range"';
  access_log {p}/access.log bytes;
  client_body_temp_path {p}/body; proxy_temp_path {p}/proxy; fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi; scgi_temp_path {p}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    location /moved/ {{ rewrite ^/moved/(.*)$ /$1 redirect; }}
  }}
}}
"""

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def requests(self):
        """(status, body bytes, range) of each request logged so far."""
        # nginx writes a request's line when it is done with it.
        time.sleep(0.05)
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            status, sent, rest = line.split(" ", 2)
            out.append((int(status), int(sent), rest.strip('"')))
        return out

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def parse_ranges(header: str, size: int):
    """[(first, last)] of a Range header, None when it is not one we take."""
    match = re.fullmatch(r"bytes=([0-9,\- ]+)", header or "")
    if not match:
        return None
    out = []
    for part in match.group(1).split(","):
        first, _, last = part.strip().partition("-")
        out.append((int(first), min(int(last), size - 1)))
    return out


class FaultyServer:
    """A server of the tests' own for what nginx does not do: `mode` says how
    it misbehaves, `times` how many answers it spoils before it behaves (None:
    all). The files it serves are in `files` (name -> bytes)."""

    def __init__(self):
        self.files = {}
        self.mode = "good"
        self.times = None
        self.spoiled = 0
        self.requests = []
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.handle(self)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def spoil(self) -> bool:
        with self.lock:
            if self.times is not None and self.spoiled >= self.times:
                return False
            self.spoiled += 1
            return True

    def handle(self, request):
        name = request.path.lstrip("/")
        with self.lock:
            self.requests.append((name, request.headers.get("Range")))
        if name.startswith("status/"):
            request.send_response(int(name.split("/")[1]))
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        if name.startswith("redirect/"):
            request.send_response(302)
            request.send_header("Location", "/" + name[len("redirect/"):])
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        if name not in self.files:
            request.send_response(404)
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        data = self.files[name]
        ranges = parse_ranges(request.headers.get("Range"), len(data))
        signature = name.endswith(".vsig")
        mode = "good" if signature else self.mode
        spoil = mode != "good" and self.spoil()
        if ranges is None or (spoil and mode == "ignore-range"):
            return self.send(request, 200, [("Content-Length", str(len(data)))], data, spoil and mode)
        if mode == "single-range" and spoil or len(ranges) == 1:
            first, last = ranges[0]
            return self.send(request, 206, [("Content-Range", f"bytes {first}-{last}/{len(data)}"),
                                            ("Content-Length", str(last - first + 1))],
                             data[first:last + 1], spoil and mode)
        body = b""
        for first, last in ranges:
            body += (b"\r\n--B0UND\r\nContent-Type: application/octet-stream\r\n"
                     + f"Content-Range: bytes {first}-{last}/{len(data)}\r\n\r\n".encode() + data[first:last + 1])
        body += b"\r\n--B0UND--\r\n"
        self.send(request, 206, [("Content-Type", "multipart/byteranges; boundary=B0UND"),
                                 ("Content-Length", str(len(body)))], body, spoil and mode)

    def send(self, request, status, headers, body, spoil):
        request.send_response(status)
        if spoil != "long":
            for name, value in headers:
                request.send_header(name, value)
        if spoil == "drop" or spoil == "short":
            # Headers promise the whole body; half of it comes, then the
            # connection closes.
            request.end_headers()
            request.wfile.write(body[:len(body) // 2])
            request.wfile.flush()
            request.close_connection = True
            request.connection.shutdown(socket.SHUT_RDWR)
            return
        if spoil == "long":
            # Ten bytes more than the Content-Range says, Content-Length
            # agreeing with the longer body.
            body += b"x" * 10
            headers = [(n, str(len(body)) if n == "Content-Length" else v) for n, v in headers]
            for name, value in headers:
                request.send_header(name, value)
            request.end_headers()
            request.wfile.write(body)
            return
        if spoil == "stall":
            request.end_headers()
            request.wfile.write(body[:len(body) // 2])
            request.wfile.flush()
            time.sleep(30)
            request.close_connection = True
            return
        request.end_headers()
        request.wfile.write(body)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
