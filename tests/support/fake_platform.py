#!/usr/bin/env python3
"""A scripted HTTPS server that stands in for GitHub and GitLab in tests.

It listens on 127.0.0.1 (a free port unless --port is given), prints "READY <port>" on stdout
once it accepts connections, and exits when its standard input closes, so it never outlives the
test that started it. Requests are answered with the response scripted for their path and
recorded; the control paths below /__control/ script and read it:

  POST /__control/respond   {"path": "/x?y", "response": {...}}  script the answer for a path
  GET  /__control/requests?min=N&timeout_ms=T   the recorded requests, waiting for N of them
  POST /__control/clear     forget the recorded requests
  POST /__control/reset     forget the requests and the scripted responses

A scripted path with a query matches only that exact target; one without a query matches
every query. A response is a JSON object:

  status        int, default 200
  headers       [[name, value], ...] sent in this order
  body_b64      the body bytes, base64
  delay_ms      wait this long before answering
  never_answer  read the request, then hold the connection without answering
  content_length  the Content-Length to declare when it must differ from the body's length
  chunked       send the body with chunked transfer coding
  unterminated  with chunked: leave out the last chunk and close the connection

Header lines are recorded as sent (decoded as Latin-1, leading blanks of the value removed).
"""

import argparse
import base64
import json
import os
import socketserver
import ssl
import sys
import threading
import urllib.parse
from http import HTTPStatus

CONTROL = "/__control/"
MAX_LINE = 65536
HANDSHAKE_TIMEOUT_S = 10
IDLE_TIMEOUT_S = 60
HOLD_LIMIT_S = 600


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.responses = {}
        self.requests = []
        self.stopping = threading.Event()


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        # The handshake runs here, on the connection's own thread, so a client that never
        # completes it cannot hold up the accepting loop.
        self.request.settimeout(HANDSHAKE_TIMEOUT_S)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        self.request.settimeout(self.server.idle_timeout)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.request.close()

    def handle(self):
        while not self.server.state.stopping.is_set():
            request = self.read_request()
            if request is None:
                return
            if request["target"].startswith(CONTROL):
                keep_open = self.control(request)
            else:
                keep_open = self.scripted(request)
            if not keep_open or request["close"]:
                return

    def read_request(self):
        line = self.rfile.readline(MAX_LINE)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return None
        method, target, _ = parts
        headers = []
        while True:
            raw = self.rfile.readline(MAX_LINE)
            if not raw or raw in (b"\r\n", b"\n"):
                break
            text = raw.decode("latin-1")
            text = text[:-2] if text.endswith("\r\n") else text.rstrip("\n")
            name, _, value = text.partition(":")
            headers.append([name, value.lstrip(" \t")])
        length = 0
        close = False
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value.strip())
            if name.lower() == "connection" and value.strip().lower() == "close":
                close = True
        body = self.rfile.read(length) if length > 0 else b""
        return {"method": method, "target": target, "headers": headers, "body": body,
                "close": close}

    def control(self, request):
        state = self.server.state
        url = urllib.parse.urlsplit(request["target"])
        command = url.path[len(CONTROL):]
        if command == "respond" and request["method"] == "POST":
            order = json.loads(request["body"])
            with state.lock:
                state.responses[order["path"]] = order["response"]
            return self.send_json(200, {})
        if command == "requests" and request["method"] == "GET":
            query = urllib.parse.parse_qs(url.query)
            wanted = int(query.get("min", ["0"])[0])
            timeout = int(query.get("timeout_ms", ["0"])[0]) / 1000
            with state.lock:
                state.lock.wait_for(lambda: len(state.requests) >= wanted, timeout)
                recorded = list(state.requests)
            return self.send_json(200, recorded)
        if command == "clear" and request["method"] == "POST":
            with state.lock:
                state.requests.clear()
            return self.send_json(200, {})
        if command == "reset" and request["method"] == "POST":
            with state.lock:
                state.requests.clear()
                state.responses.clear()
            return self.send_json(200, {})
        return self.send_json(404, {"error": "unknown control command " + command})

    def scripted(self, request):
        state = self.server.state
        target = request["target"]
        path = urllib.parse.urlsplit(target).path
        with state.lock:
            state.requests.append({
                "method": request["method"],
                "target": target,
                "headers": request["headers"],
                "body_b64": base64.b64encode(request["body"]).decode("ascii"),
            })
            state.lock.notify_all()
            response = state.responses.get(target, state.responses.get(path))
        if response is None:
            response = {"status": 404, "headers": [["Content-Type", "text/plain"]],
                        "body_b64": base64.b64encode(
                            ("no scripted response for " + target).encode()).decode("ascii")}
        if response.get("never_answer"):
            state.stopping.wait(HOLD_LIMIT_S)
            return False
        delay = response.get("delay_ms", 0)
        if delay and state.stopping.wait(delay / 1000):
            return False
        return self.send(response)

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        return self.send({"status": status,
                          "headers": [["Content-Type", "application/json"]],
                          "body_b64": base64.b64encode(body).decode("ascii")})

    def send(self, response):
        status = int(response.get("status", 200))
        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = "Unknown"
        headers = [list(h) for h in response.get("headers", [])]
        body = base64.b64decode(response.get("body_b64", ""))
        chunked = bool(response.get("chunked"))
        declared = response.get("content_length")
        names = {name.lower() for name, _ in headers}
        close = bool(response.get("unterminated")) or (
            declared is not None and declared != len(body))
        if chunked:
            headers.append(["Transfer-Encoding", "chunked"])
        elif "content-length" not in names:
            headers.append(["Content-Length", str(len(body) if declared is None else declared)])
        if close:
            headers.append(["Connection", "close"])
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % (name, value) for name, value in headers) + "\r\n"
        out = head.encode("latin-1")
        if chunked:
            if body:
                out += b"%x\r\n" % len(body) + body + b"\r\n"
            if not response.get("unterminated"):
                out += b"0\r\n\r\n"
        else:
            out += body
        self.wfile.write(out)
        self.wfile.flush()
        return not close


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or hang up are part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT_S,
                        help="seconds a kept connection may stay idle before it is closed")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server = Server((args.host, args.port), Handler)
    server.tls = tls
    server.idle_timeout = args.idle_timeout
    server.state = State()

    def exit_when_stdin_closes():
        sys.stdin.buffer.read()
        server.state.stopping.set()
        os._exit(0)

    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
