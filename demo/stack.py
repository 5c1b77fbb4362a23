"""A local sign-on stack on loopback, out of real programs where the system
meets the outside:

  nginx       the authenticating reverse proxy, by docs/deploy.md's block:
              HTTP basic authentication, the user's name passed on in the
              header ZQ-User (HTTP_ZQ_USER to the CGI), any ZQ-User or
              ZQ_User of the client's dropped
  lighttpd    the CGI web server behind it, by the guide's block, running
              tarvolin_cgi (under wine for the Windows build)
  gateway     the gateway double under the junction /sap, handing each logon
              to tarvolinauth loaded by gateway_host (under wine for the
              Windows build); its answer page tells how the logon went
              (demo/road.py)

Everything listens on 127.0.0.1 only and lives in the stack's folder. The
servers are found on PATH or in the sbin folders (which an ordinary user's
PATH lacks), or where TARVOLIN_NGINX and TARVOLIN_LIGHTTPD name them.

  python3 scripts/stack.py --build build/native --dir stack/native            serve until Ctrl-C
  python3 scripts/stack.py --build build/native --dir stack/native --once jsmith:secret
"""
import argparse
import http.client
import signal
import subprocess
import sys
import time
from pathlib import Path

from demo import road
from harness import layout, logon, runner, servers
from harness.servers import StackError, built_programs, read_cache, start_prefix, windows_path

DEMO_USERS = ["jsmith:tarvolin", "mmuster:kelvandrix"]


class Stack:
    def __init__(self, build, folder, users=None, max_life=None, port=0, prefix=None):
        self.build = Path(build).resolve()
        self.dir = Path(folder).resolve()
        self.users = [u.split(":", 1) for u in (users or DEMO_USERS)]
        self.max_life = max_life
        self.port = port or servers.free_port()
        self.windows, self.cgi, self.host, self.module = built_programs(self.build)
        self.prefix = Path(prefix).resolve() if prefix else runner.test_prefix(self.build)
        if self.windows:
            self.install_root = layout.prefix_install_dir(self.prefix)
        else:
            self.install_root = Path(read_cache(self.build, "TARVOLIN_INSTALL_DIR"))
        self.key_file = self.install_root / layout.KEY_FILE
        self.cgi_log = self.install_root / layout.LOG_FILE
        self.module_log = self.dir / "gateway" / "module.log"
        self.cgi_path = "/cgi-bin/" + self.cgi.name
        self.url = f"http://127.0.0.1:{self.port}{self.cgi_path}?path=/sap"
        self.processes = servers.Processes(self.dir)

    def program(self, name):
        return self.build / (name + (".exe" if self.windows else ""))

    def make_key(self):
        """A new key file by the build's tarvolin_keygen, at the built-in path."""
        self.key_file.parent.mkdir(parents=True, exist_ok=True)
        name = layout.program_name(self.install_root, layout.KEY_FILE, self.windows)
        status, out, err = runner.run(self.program("tarvolin_keygen"), [name], prefix=self.prefix, timeout=300)
        if status != 0:
            raise StackError(f"tarvolin_keygen failed: {(out + err).decode('latin-1').strip()}")

    # ---- configuration ----

    def lay_out(self):
        for sub in ("nginx", "lighttpd", "gateway"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        for sub in (layout.ETC, layout.LOG):
            (self.install_root / sub).mkdir(parents=True, exist_ok=True)
        htpasswd = servers.write_htpasswd(self.dir / "nginx" / "htpasswd", self.users)
        self.lighttpd_port = servers.free_port()
        self.gateway_port = servers.free_port()
        configs = servers.guide_configs()
        proxy = servers.nginx_proxy(self.port, f"127.0.0.1:{self.lighttpd_port}", f"127.0.0.1:{self.gateway_port}",
                                    htpasswd, configs)
        # Only for the demo's result page, which shows whom the proxy let in.
        proxy = servers.add_lines(proxy, "location /sap/ {", ["proxy_set_header X-Demo-Proxy-User $remote_user;"])
        self.nginx_conf = servers.nginx_conf(self.dir / "nginx", proxy, access_log=True)
        cgis = servers.cgi_folder(self.dir / "cgi-bin", self.cgi, self.prefix)
        self.lighttpd_conf = servers.lighttpd_conf(self.dir / "lighttpd", self.lighttpd_port, cgis, configs)

    def host_params(self):
        log_name = windows_path(self.module_log) if self.windows else str(self.module_log)
        params = [("~kx_debuglogfilename", log_name)]
        if self.max_life is not None:
            params.append(("~kx_auth_token_max_life", self.max_life))
        return params

    # ---- processes ----

    def start(self):
        # A missing server is said before anything is laid out.
        for name in ("nginx", "lighttpd"):
            servers.find_server(name)
        self.lay_out()
        if self.windows:
            start_prefix(self.prefix)
        try:
            self.processes.spawn("lighttpd", servers.lighttpd_command(self.lighttpd_conf), self.lighttpd_port)
            admin = self.program("tarvolin_admin")
            explain = None
            if admin.exists():
                key_name = windows_path(self.key_file) if self.windows else str(self.key_file)
                explain = road.explain_command(admin, key_name, self.cgi_log, self.module_log,
                                               self.prefix if self.windows else None)
            gateway = servers.gateway_double(self.gateway_port, self.cgi_path + "?path=/sap", self.host, self.module,
                                             self.host_params(), self.prefix, explain=explain)
            self.processes.spawn("gateway", gateway, self.gateway_port, timeout=120)
            self.processes.spawn("nginx", servers.nginx_command(self.nginx_conf), self.port)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        self.processes.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def logon_without_browser(stack, user, password):
    """The road of one logon as a browser takes it, with the self-submitting
    page's form posted by hand. Returns (HTTP status, page text)."""
    return logon.logon(stack.port, stack.cgi_path + "?path=/sap", user, password)


# Ctrl-C, a TERM signal, and the terminal closed (HUP): the servers run in
# sessions of their own, which none of these reach.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop_on_signal(*_):
    # A second signal must not break off the stopping.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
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
    parser.add_argument("--make-key", action="store_true",
                        help="first make a new key file with the build's tarvolin_keygen")
    args = parser.parse_args()
    layout.use_build(args.build)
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
    if args.make_key:
        stack.make_key()
    if not stack.key_file.exists():
        raise StackError(f"no key file at {stack.key_file}: make one with tarvolin_keygen")
    # Each stops the stack, at start too, even where the shell started us
    # with SIGINT ignored.
    for sig in STOP_SIGNALS:
        signal.signal(sig, stop_on_signal)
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
            while stack.processes.running():
                time.sleep(0.5)
            stopped = ", ".join(stack.processes.stopped())
            raise StackError(f"{stopped} stopped; stopping the rest (see {stack.dir})")
    except KeyboardInterrupt:
        try:
            print("\nstopping")
        except OSError:  # the terminal is gone
            pass


if __name__ == "__main__":
    main()
