"""The gateway double on loopback: plays the application gateway's part of
the road of one logon, and hands every logon to the authentication module
loaded by a gateway_host process, which decides.

  GET  {junction}/scripts/wgate/tarvolinauth/!      sets the "~session" cookie
                                                     and sends the browser back
                                                     to the CGI
  POST {junction}/scripts/wgate/tarvolinauth/~====  ~login and ~password go to
                                                     XGDKExtSubmit; answers with
                                                     the logged-on page or a
                                                     refusal
"""
import argparse
import html
import http.server
import os
import secrets
import subprocess
import sys
import threading
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
import runner  # noqa: E402


def escape_for_host(text):
    """ASCII text for the host double's command line and input: \\uXXXX for the rest."""
    return "".join(c if 32 <= ord(c) < 127 and c != "\\" else "\\u%04x" % ord(c) for c in text)


class Host:
    """One gateway_host process in --serve mode; one logon at a time."""

    def __init__(self, host, module, params, prefix=None):
        command = runner.runner_for(host, prefix) + [host, module]
        for name, value in params:
            command += ["--param", f"{name}={escape_for_host(value)}"]
        command.append("--serve")
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().strip()
        if first != b"init=0 word=0":
            raise RuntimeError(f"gateway host did not start: {first!r}")

    def submit(self, login, password):
        with self.lock:
            self.proc.stdin.write(f"{escape_for_host(login)}\t{escape_for_host(password)}\n".encode())
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline().decode().split()
        return answer[0] if answer else "submit=?"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Gateway(http.server.ThreadingHTTPServer):
    daemon_threads = True


def handler_for(junction, cgi_url, host):
    service = junction + "/scripts/wgate/tarvolinauth/"

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            sys.stderr.write("gateway: " + (fmt % args) + "\n")

        def answer(self, status, body, headers=()):
            data = body.encode("utf-8")
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if urllib.parse.urlsplit(self.path).path != service + "!":
                return self.answer(404, "<p>no such service</p>")
            session = secrets.token_hex(12)
            self.answer(302, "", [("Set-Cookie", f"~session={session}; Path=/; HttpOnly"),
                                  ("Location", cgi_url)])

        def do_POST(self):
            if urllib.parse.urlsplit(self.path).path != service + "~====":
                return self.answer(404, "<p>no such service</p>")
            length = int(self.headers.get("Content-Length") or 0)
            if length > 65536:
                return self.answer(413, "<p>too large</p>")
            # The logon page names no character set: its form comes in windows-1252.
            fields = urllib.parse.parse_qs(self.rfile.read(length).decode("latin-1"), keep_blank_values=True,
                                           encoding="cp1252", errors="replace")
            login = fields.get("~login", [""])[0]
            password = fields.get("~password", [""])[0]
            if any(c in "\t\r\n" for c in login + password) or "~session" not in (self.headers.get("Cookie") or ""):
                return self.answer(400, "<h1>Logon refused</h1><p>bad request</p>")
            if host.submit(login, password) == "submit=0":
                return self.answer(200, "<html><body><h1>Logged on</h1>"
                                        f"<p id=\"user\">{html.escape(login)}</p></body></html>")
            self.answer(403, "<html><body><h1>Logon refused</h1></body></html>")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--junction", default="/sap")
    parser.add_argument("--cgi-url", required=True, help="where the service start sends the browser back to")
    parser.add_argument("--host", required=True, help="the gateway_host program")
    parser.add_argument("--module", required=True, help="the authentication module it loads")
    parser.add_argument("--param", action="append", default=[], help="NAME=VALUE host parameter")
    parser.add_argument("--wine-prefix", help="the wine prefix for a Windows host (default: its build's)")
    args = parser.parse_args()
    params = [tuple(p.split("=", 1)) for p in args.param]
    host = Host(args.host, args.module, params, args.wine_prefix)
    server = Gateway(("127.0.0.1", args.port), handler_for(args.junction, args.cgi_url, host))
    print(f"gateway listening on 127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        host.close()


def stop_on_signal(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, stop_on_signal)
    main()
