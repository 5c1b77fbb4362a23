"""A local sign-on stack on loopback, out of real programs where the system
meets the outside:

  nginx       the authenticating reverse proxy: HTTP basic authentication,
              the user's name passed on in the header ZQ-User (HTTP_ZQ_USER
              to the CGI), any ZQ-User or ZQ_User of the client's dropped
  lighttpd    the CGI web server behind it, running tarvolin_cgi (under wine
              for the Windows build)
  gateway     the gateway double under the junction /sap, handing each logon
              to tarvolinauth loaded by gateway_host (under wine for the
              Windows build)

Everything listens on 127.0.0.1 only and lives in the stack's folder. The
servers are found on PATH or in the sbin folders (which an ordinary user's
PATH lacks), or where TARVOLIN_NGINX and TARVOLIN_LIGHTTPD name them.

  python3 scripts/stack.py --build build/native --dir stack/native            serve until Ctrl-C
  python3 scripts/stack.py --build build/native --dir stack/native --once jsmith:secret
"""
import argparse
import base64
import html
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

from harness import demo, servers
from harness.runner import WINE_RUN
from harness.servers import SBIN, StackError, apr1, find_server, free_port, wait_for_port  # noqa: F401 (for users)

ROOT = Path(__file__).resolve().parents[2]
DEMO_USERS = ["jsmith:tarvolin", "mmuster:kelvandrix"]


def windows_path(path):
    """How a Windows program under wine names a file of this machine."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def built_programs(build):
    """(windows, cgi, gateway host, module) of a build folder, Windows when it
    holds tarvolin_cgi.exe; StackError when it holds no built CGI."""
    windows = (build / "tarvolin_cgi.exe").exists()
    exe = ".exe" if windows else ""
    cgi = build / ("tarvolin_cgi" + exe)
    if not cgi.exists() or not (build / "CMakeCache.txt").exists():
        raise StackError(f"{build} holds no built tarvolin_cgi: build it first")
    return windows, cgi, build / ("gateway_host" + exe), build / ("tarvolinauth.dll" if windows else "tarvolinauth.so")


class Stack:
    def __init__(self, build, folder, users=None, max_life=None, port=0, prefix=None):
        self.build = Path(build).resolve()
        self.dir = Path(folder).resolve()
        self.users = [u.split(":", 1) for u in (users or DEMO_USERS)]
        self.max_life = max_life
        self.port = port or free_port()
        self.windows, self.cgi, self.host, self.module = built_programs(self.build)
        self.prefix = Path(prefix).resolve() if prefix else self.build / "wineprefix"
        if self.windows:
            self.install_root = self.prefix / "drive_c" / "Program Files" / "Marlux" / "Kelvandrix"
        else:
            self.install_root = Path(read_cache(self.build, "TARVOLIN_INSTALL_DIR"))
        self.key_file = self.install_root / "SAP" / "etc" / "tarvolin.key"
        self.cgi_log = self.install_root / "SAP" / "log" / "tarvolin.log"
        self.module_log = self.dir / "gateway" / "module.log"
        self.cgi_path = "/cgi-bin/" + self.cgi.name
        self.url = f"http://127.0.0.1:{self.port}{self.cgi_path}?path=/sap"
        self.procs = []

    # ---- configuration ----

    def lay_out(self):
        for sub in ("nginx/temp", "lighttpd", "htdocs", "cgi-bin", "gateway"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        (self.install_root / "SAP" / "etc").mkdir(parents=True, exist_ok=True)
        (self.install_root / "SAP" / "log").mkdir(parents=True, exist_ok=True)
        htpasswd = self.dir / "nginx" / "htpasswd"
        htpasswd.write_text("".join(f"{name}:{apr1(password)}\n" for name, password in self.users))
        shutil.copy2(self.cgi, self.dir / "cgi-bin" / self.cgi.name)
        self.lighttpd_port = free_port()
        self.gateway_port = free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        (self.dir / "nginx" / "nginx.conf").write_text(f"""{user}worker_processes 1;
daemon off;
pid {self.dir}/nginx/nginx.pid;
error_log {self.dir}/nginx/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {self.dir}/nginx/access.log;
    client_body_temp_path {self.dir}/nginx/temp/body;
    proxy_temp_path {self.dir}/nginx/temp/proxy;
    fastcgi_temp_path {self.dir}/nginx/temp/fastcgi;
    uwsgi_temp_path {self.dir}/nginx/temp/uwsgi;
    scgi_temp_path {self.dir}/nginx/temp/scgi;
    # A client's own ZQ_User is dropped as a header name with an underscore.
    underscores_in_headers off;
    ignore_invalid_headers on;
    server {{
        listen 127.0.0.1:{self.port};
        auth_basic "tarvolin demo";
        auth_basic_user_file {htpasswd};
        location /cgi-bin/ {{
            proxy_pass http://127.0.0.1:{self.lighttpd_port};
            proxy_set_header ZQ-User $remote_user;
            proxy_set_header Authorization "";
        }}
        location /sap/ {{
            proxy_pass http://127.0.0.1:{self.gateway_port};
            proxy_set_header ZQ-User "";
            proxy_set_header Authorization "";
            # Only for the demo's result page, which shows whom the proxy let in.
            proxy_set_header X-Demo-Proxy-User $remote_user;
        }}
    }}
}}
""")
        assign = '"" => ""'
        if self.windows:
            wrapper = self.dir / "lighttpd" / "wine-cgi.sh"
            wrapper.write_text(f"#!/bin/sh\nPATH=/usr/bin:/bin\nexport PATH\nexec {WINE_RUN} {self.prefix} \"$1\"\n")
            wrapper.chmod(0o755)
            assign = f'".exe" => "{wrapper}"'
        (self.dir / "lighttpd" / "lighttpd.conf").write_text(f"""server.modules = ("mod_alias", "mod_cgi")
server.bind = "127.0.0.1"
server.port = {self.lighttpd_port}
server.document-root = "{self.dir}/htdocs"
server.errorlog = "{self.dir}/lighttpd/error.log"
alias.url = ("/cgi-bin/" => "{self.dir}/cgi-bin/")
$HTTP["url"] =~ "^/cgi-bin/" {{ cgi.assign = ({assign}) }}
""")

    def host_params(self):
        log_name = windows_path(self.module_log) if self.windows else str(self.module_log)
        params = [("~kx_debuglogfilename", log_name)]
        if self.max_life is not None:
            params.append(("~kx_auth_token_max_life", self.max_life))
        return params

    # ---- processes ----

    def start(self):
        nginx_program, lighttpd_program = find_server("nginx"), find_server("lighttpd")
        self.lay_out()
        if self.windows:
            try:
                ran = subprocess.run([str(WINE_RUN), str(self.prefix), "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, timeout=300).returncode == 0
            except subprocess.TimeoutExpired:
                ran = False
            if not ran:
                raise StackError(f"wine does not run in the prefix {self.prefix}")
        try:
            lighttpd = self.spawn("lighttpd", [lighttpd_program, "-D", "-f", str(self.dir / "lighttpd" / "lighttpd.conf")])
            wait_for_port(self.lighttpd_port, lighttpd, "lighttpd", log=self.dir / "lighttpd.out")
            admin = self.build / ("tarvolin_admin" + (".exe" if self.windows else ""))
            explain = None
            if admin.exists():
                key_name = windows_path(self.key_file) if self.windows else str(self.key_file)
                explain = demo.explain_command(admin, key_name, self.cgi_log, self.module_log,
                                               self.prefix if self.windows else None)
            gateway = servers.gateway_double(self.gateway_port, self.cgi_path + "?path=/sap", self.host, self.module,
                                             self.host_params(), self.prefix, explain=explain)
            wait_for_port(self.gateway_port, self.spawn("gateway", gateway), "gateway", timeout=120,
                          log=self.dir / "gateway.out")
            nginx = self.spawn("nginx", [nginx_program, "-p", str(self.dir / "nginx"), "-c",
                                         str(self.dir / "nginx" / "nginx.conf"), "-e", "stderr"])
            wait_for_port(self.port, nginx, "nginx", log=self.dir / "nginx.out")
        except BaseException:
            self.stop()
            raise
        return self

    def spawn(self, name, command):
        log = open(self.dir / f"{name}.out", "ab")
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.procs.append((name, proc))
        return proc

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for name, proc in reversed(self.procs):
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.procs = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def read_cache(build, name):
    for line in (Path(build) / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def logon_without_browser(stack, user, password):
    """The road of one logon as a browser takes it, with the self-submitting
    page's form posted by hand. Returns (HTTP status, page text)."""
    auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    cookies = {}

    def request(method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=60)
        headers = {"Authorization": auth}
        if cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, target, body=body, headers=headers)
        response = conn.getresponse()
        data = response.read()
        for value in response.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.partition("=")
            cookies[name.strip()] = rest.split(";", 1)[0]
        conn.close()
        return response.status, response.headers, data

    target = stack.cgi_path + "?path=/sap"
    for _ in range(5):
        status, headers, data = request("GET", target)
        if status not in (301, 302, 303) or not headers.get("Location"):
            break
        target = headers["Location"]
    if status != 200:
        return status, data.decode("latin-1")
    form = re.search(rb'<form name="tarvolin" method="post" action="([^"]*)"', data)
    if not form:
        return status, data.decode("latin-1")
    action = form.group(1).decode()
    fields = re.findall(rb'<input (?:type=hidden )?name="([^"]*)"[^>]*value=\s?"([^"]*)"', data)
    body = urllib.parse.urlencode([(html_unescape(n), html_unescape(v)) for n, v in fields], encoding="cp1252")
    status, _, data = request("POST", html_unescape(action.encode()), body)
    return status, data.decode("utf-8", "replace")


def html_unescape(raw):
    return html.unescape(raw.decode("latin-1"))


def stop_on_signal(*_):
    # A second Ctrl-C must not break off the stopping.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a native or Windows build folder")
    parser.add_argument("--dir", required=True, help="the stack's own folder")
    parser.add_argument("--user", action="append", help="NAME:PASSWORD of a demo user (repeatable)")
    parser.add_argument("--max-life", help="~kx_auth_token_max_life for the gateway, in minutes")
    parser.add_argument("--port", type=int, default=0, help="the proxy's port (default: any free one)")
    parser.add_argument("--prefix", help="the wine prefix of a Windows build (default: the build's own)")
    parser.add_argument("--once", metavar="NAME:PASSWORD", help="run one logon headlessly and exit with its result")
    parser.add_argument("--key-file", action="store_true", help="print where the key file goes and exit")
    args = parser.parse_args()
    # The address and the users reach a pipe or a log at once, not at exit.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        serve(args)
    except StackError as error:
        sys.exit(f"stack.py: {error}")


def serve(args):
    for user in args.user or []:
        if ":" not in user:
            raise StackError(f"--user {user}: give NAME:PASSWORD")
    if args.once and ":" not in args.once:
        raise StackError(f"--once {args.once}: give NAME:PASSWORD")
    stack = Stack(args.build, args.dir, args.user, args.max_life, args.port, args.prefix)
    if args.key_file:
        print(stack.key_file)
        return
    if not stack.key_file.exists():
        raise StackError(f"no key file at {stack.key_file}: make one with tarvolin_keygen")
    # Ctrl-C or a TERM signal stops the stack, at start too, even where the
    # shell started us with SIGINT ignored.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    try:
        with stack:
            if args.once:
                name, password = args.once.split(":", 1)
                try:
                    status, page = logon_without_browser(stack, name, password)
                except (OSError, http.client.HTTPException) as error:
                    raise StackError(f"the logon of {name} broke off: {error}") from None
                logged_on = status == 200 and "Logged on" in page
                print(f"logon of {name}: HTTP {status}, " + ("logged on" if logged_on else "refused"))
                sys.exit(0 if logged_on else 1)
            print(f"Open {stack.url}")
            print("Demo users (name:password): " + ", ".join(":".join(u) for u in stack.users))
            print(f"Logs: {stack.cgi_log} and {stack.module_log}")
            print("Ctrl-C stops the stack.")
            while all(proc.poll() is None for _, proc in stack.procs):
                time.sleep(0.5)
            stopped = ", ".join(name for name, proc in stack.procs if proc.poll() is not None)
            raise StackError(f"{stopped} stopped; stopping the rest (see {stack.dir})")
    except KeyboardInterrupt:
        print("\nstopping")

if __name__ == "__main__":
    main()
