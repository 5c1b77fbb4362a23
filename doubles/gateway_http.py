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

With --explain COMMAND, the answer also shows what COMMAND PROXY_USER LOGIN
PASSWORD writes for that logon (HTML): the demo's account of the logon
(demo/road.py). The double itself uses nothing but Python's own library.
"""
import argparse
import html
import http.server
import itertools
import secrets
import shlex
import subprocess
import sys
import threading
import time
import urllib.parse


def escape_for_host(text):
    """ASCII text for the host double's command line and input: \\uXXXX for the rest."""
    return "".join(c if 32 <= ord(c) < 127 and c != "\\" else "\\u%04x" % ord(c) for c in text)


class Host:
    """The gateway_host process that calls the module. With threads=0 it
    takes one logon at a time (--serve), so that the module's log holds the
    calls one after another; with threads=N, N worker threads of the one
    process call the module at once (--serve-threads), as the gateway host's
    workers do. A process that dies is started again; the logons it held
    are refused, never accepted."""

    ANSWER_WAIT = 60

    def __init__(self, host, module, params, runner=(), threads=0):
        self.command = list(runner) + [host, module]
        for name, value in params:
            self.command += ["--param", f"{name}={escape_for_host(value)}"]
        self.command += ["--serve-threads", str(threads)] if threads else ["--serve"]
        self.threads = threads
        self.lock = threading.Lock()  # one logon at a time, or one line written at a time
        self.state = threading.Lock()  # the process and the logons waiting for it
        self.pending = {}
        self.ids = itertools.count(1)
        self.closing = False
        self.starts = 0
        self.proc = self.start()

    def start(self):
        proc = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = proc.stdout.readline().strip()
        if first != b"init=0 word=0":
            proc.kill()
            proc.wait()
            raise RuntimeError(f"gateway host did not start: {first!r}")
        self.starts += 1
        threading.Thread(target=self.watch, args=(proc,), daemon=True).start()
        return proc

    def pid(self):
        with self.state:
            return self.proc.pid

    def watch(self, proc):
        if self.threads:
            for raw in proc.stdout:
                request, _, answer = raw.decode("latin-1").strip().partition(" ")
                with self.state:
                    held = self.pending.pop(request, None)
                if held:
                    held[1].append(answer.split()[0] if answer else "submit=?")
                    held[2].set()
        proc.wait()
        with self.state:
            lost = [k for k, held in self.pending.items() if held[0] is proc]
            for k in lost:
                self.pending.pop(k)[2].set()
        if not self.closing:
            sys.stderr.write(f"gateway: gateway host {proc.pid} ended (status {proc.returncode}), "
                             f"{len(lost)} logons refused; starting another\n")
            self.restart()

    def restart(self):
        pause = 0.1
        while not self.closing:
            try:
                proc = self.start()
            except (OSError, RuntimeError) as error:
                sys.stderr.write(f"gateway: {error}; trying again in {pause:.1f} s\n")
                time.sleep(pause)
                pause = min(pause * 2, 5)
                continue
            with self.state:
                self.proc = proc
            return

    def submit(self, login, password):
        line = f"{escape_for_host(login)}\t{escape_for_host(password)}\n"
        if not self.threads:
            with self.lock:
                with self.state:
                    proc = self.proc
                try:
                    proc.stdin.write(line.encode())
                    proc.stdin.flush()
                    answer = proc.stdout.readline().decode().split()
                except (OSError, ValueError):
                    answer = []
            return answer[0] if answer else "submit=?"
        got, done = [], threading.Event()
        with self.state:
            proc = self.proc
            request = str(next(self.ids))
            self.pending[request] = (proc, got, done)
        try:
            with self.lock:
                proc.stdin.write(f"{request}\t{line}".encode())
                proc.stdin.flush()
        except (OSError, ValueError):
            done.set()
        done.wait(self.ANSWER_WAIT)
        with self.state:
            self.pending.pop(request, None)
        return got[0] if got else "submit=?"

    def close(self):
        self.closing = True
        with self.state:
            proc = self.proc
        try:
            proc.stdin.close()
        except OSError:
            pass
        proc.wait(timeout=60)


class Gateway(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Room for the proxy's connections of many logons at once.
    request_queue_size = 128


def explanation(command, proxy_user, login, password):
    """What the --explain command writes for one logon; nothing without one,
    or when it fails."""
    if not command:
        return ""
    try:
        done = subprocess.run(shlex.split(command) + ["--", proxy_user or "", login, password], stdout=subprocess.PIPE,
                              timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""


def handler_for(junction, cgi_url, host, explain):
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
            accepted = host.submit(login, password) == "submit=0"
            shown = explanation(explain, self.headers.get("X-Demo-Proxy-User"), login, password)
            if accepted:
                return self.answer(200, "<html><body><h1>Logged on</h1>"
                                        f"<p id=\"user\">{html.escape(login)}</p>{shown}</body></html>")
            self.answer(403, f"<html><body><h1>Logon refused</h1>{shown}</body></html>")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1", help="the address to listen on")
    parser.add_argument("--junction", default="/sap")
    parser.add_argument("--cgi-url", required=True, help="where the service start sends the browser back to")
    parser.add_argument("--host", required=True, help="the gateway_host program")
    parser.add_argument("--module", required=True, help="the authentication module it loads")
    parser.add_argument("--param", action="append", default=[], help="NAME=VALUE host parameter")
    parser.add_argument("--runner", default="", help="the command that runs the host (wine for a Windows one)")
    parser.add_argument("--serve-threads", type=int, default=0,
                        help="worker threads calling the module at once (default 0: one logon at a time)")
    parser.add_argument("--explain", help="a command that tells of each logon in HTML, for the answer page")
    args = parser.parse_args()
    params = [tuple(p.split("=", 1)) for p in args.param]
    host = Host(args.host, args.module, params, shlex.split(args.runner), args.serve_threads)
    server = Gateway((args.bind, args.port), handler_for(args.junction, args.cgi_url, host, args.explain))
    print(f"gateway listening on {args.bind}:{args.port}", flush=True)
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
