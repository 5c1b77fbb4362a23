"""A sign-on fleet on loopback: nginx balancing over three CGI hosts
(lighttpd running tarvolin_cgi) and three gateway hosts (the gateway double,
its gateway_host calling tarvolinauth from a pool of worker threads), each
host with an install directory, key files and logs of its own, and a load
generator that runs complete logons through the proxy.

Each host sees its own install directory at the built-in path: natively a
private mount namespace per host process with the host's folder bound over
TARVOLIN_INSTALL_DIR (`unshare --mount` as root, with `--user
--map-root-user` otherwise); under wine a prefix per host.

It runs the load, measures logons per second and latency, rotates the key
under load by docs/rotation.md and by the plain procedure (a new key
copied everywhere), puts faults into single hosts, and moves the fleet
from token 1.0 to 2.0 by docs/tokens.md, with spliced logons among the
load and a 1.0 token with a spliced time tried at every gateway at each
step (fleet_signed.py: on to 3.0). Each returns what it saw; what that
must be is the test's (tests/e2e/test_fleet.py, its checks in
tests/e2e/fleet_checks.py), which scripts/fleet.py runs in its long form.
"""
import base64
import errno
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import cgi_log, layout, logon, reference, runner, servers
from harness.servers import (StackError, built_programs, free_port, read_cache, stop_process,
                             wait_for_port, windows_path)

ROOT = Path(__file__).resolve().parents[2]

USERS = [("jsmith", "tarvolin"), ("mmuster", "kelvandrix"), ("aberg", "fleet-one"), ("cnovak", "fleet-two")]
# Users whose names are P + W + T, P of 4 + 8k bytes and W of whole 8-byte
# blocks: (name, password, len(P), len(W)). Cut out of a 1.0 token, the
# blocks of W leave a token for P + T.
SPLICERS = [("alicia.greene", "splice-one", 4, 8), ("rootbeer.fan", "splice-two", 4, 8),
            ("admiXXXXXXXXn", "splice-three", 4, 8)]
# The splicer whose tokens the time splice takes apart (13 bytes: the
# time's first 6 digits share a block with the name's tail, its last 4
# digits fill the last block).
TIME_SPLICER = SPLICERS[0]
ROTATION_DOC = ROOT / "docs" / "rotation.md"
TOKENS_DOC = ROOT / "docs" / "tokens.md"
MIN_VERSION_REFUSED = ("authentication_check", b"Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.")


def doc_steps(doc):
    """The numbered steps of a procedure in docs/: {number: title}."""
    steps = {}
    for line in doc.read_text().splitlines():
        m = re.fullmatch(r"### Step (\d+): (.+)", line)
        if m:
            steps[int(m.group(1))] = m.group(2)
    return steps


def rotation_steps():
    return doc_steps(ROTATION_DOC)


def token_steps():
    return doc_steps(TOKENS_DOC)


def shortened(name, start, length):
    """The name a spliced token gives: `length` bytes cut out at `start`."""
    return name[:start] + name[start + length:]


def spliced(token, start, length):
    """`token` with the bytes that hold name bytes start to start + length
    cut out (the name begins 4 bytes into the token). For a 1.0 token with
    start 4 + 8k and length a multiple of 8 these are whole cipher blocks,
    and the rest deciphers to a token for the shortened name."""
    raw = base64.b64decode(token, altchars=b"+-")
    cut = 4 + start
    return base64.b64encode(raw[:cut] + raw[cut + length:], altchars=b"+-").decode()


def time_blocks(name, issued):
    """Where a 1.0 token for `name` issued at `issued` holds the time: the
    index of the block with the name's tail and the first digits, and how
    many digits the next block, the last, holds. The token is "1.0", the
    name and the time, each ended by a zero byte, zero-filled to 8-byte
    blocks."""
    first = 4 + len(name.encode("latin-1")) + 1
    end = first + len(str(issued))
    if (end - 1) // 8 != first // 8 + 1:
        raise ValueError(f"the time of a token for {name!r} does not lie in two blocks")
    return first // 8, end - 8 * ((end - 1) // 8)


def claimed_time(later, earlier, last_digits):
    """The time a time-spliced token claims: the later time's first digits,
    the earlier one's last `last_digits`."""
    span = 10 ** last_digits
    return later - later % span + earlier % span


def time_spliced(later, earlier, name, issued, start, length):
    """Two 1.0 tokens for `name`, spliced: the `later` one (issued at
    `issued`) up to and with the block of the name's tail and the first
    time digits, then the last block of the `earlier` one (the last digits);
    and, as spliced() does, the blocks of name bytes start to start + length
    cut out. A token for the shortened name that claims claimed_time()."""
    tail, _ = time_blocks(name, issued)
    a = base64.b64decode(later, altchars=b"+-")
    b = base64.b64decode(earlier, altchars=b"+-")
    if len(a) != len(b):
        raise ValueError("the tokens differ in length: not the same name, or times of different lengths")
    joined = base64.b64encode(a[:8 * (tail + 1)] + b[8 * (tail + 1):], altchars=b"+-").decode()
    return spliced(joined, start, length)


def token_format(token):
    """"2.0" for a sealed token (its first bytes, "2.0" and a zero byte, are
    in the clear), else "1.0"."""
    try:
        return "2.0" if base64.b64decode(token, altchars=b"+-").startswith(b"2.0\0") else "1.0"
    except ValueError:
        return "1.0"


def replace_file(source_text, target):
    """Puts a file in place in one step (a temporary name beside it, then a
    rename), as the procedure copies keys: a reader never sees it half
    written or missing."""
    target = Path(target)
    temporary = target.with_name(target.name + ".copying")
    temporary.write_bytes(source_text)
    temporary.chmod(0o600)
    os.replace(temporary, target)


class Host:
    """One CGI host or gateway host of the fleet."""

    def __init__(self, fleet, kind, number):
        self.fleet, self.kind, self.number = fleet, kind, number
        self.name = f"{kind}{number}"
        self.dir = fleet.dir / self.name
        self.port = free_port()
        self.proc = None
        if fleet.windows:
            self.prefix = self.dir / "wineprefix"
            self.root = layout.prefix_install_dir(self.prefix)
        else:
            self.prefix = None
            self.root = self.dir / "root"
        self.key_file = self.root / layout.KEY_FILE
        self.previous_file = self.root / layout.PREVIOUS_KEY_FILE
        self.module_log = self.dir / "module.log"
        self.settings_file = self.root / layout.SETTINGS_FILE
        self.params = []  # host parameters of a gateway host beyond the log and the maximum age
        self.junction = "/sap"  # the junction path a gateway host serves
        # The CGI host whose log lies on a small disk of its own (natively).
        self.small_log_disk = kind == "cgi" and number == 1 and not fleet.windows

    # ---- the host's own view of the install directory ----

    def wrap(self, command):
        """`command` as a process of this host: natively in a mount namespace
        that shows the host's folder at the built-in install directory."""
        if self.fleet.windows:
            return [str(c) for c in command]
        install = str(self.fleet.install_dir)
        mounts = 'mount --bind -- "$1" "$2" || exit 97\n'
        if self.small_log_disk:
            mounts += f'mount -t tmpfs -o size={self.fleet.log_disk_kib}k fleet-log "$2/{layout.LOG}" || exit 97\n'
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        return namespace + ["sh", "-c", mounts + 'shift 2\nexec "$@"', "fleet-" + self.name, str(self.root),
                            install] + [str(c) for c in command]

    def tool(self, program, *args, timeout=120):
        """Runs one of the deliverables on this host; (status, stdout)."""
        exe = self.fleet.build / (program + (".exe" if self.fleet.windows else ""))
        if self.fleet.windows:
            command = runner.runner_for(exe, self.prefix) + [str(exe)] + list(args)
        else:
            command = self.wrap([exe] + list(args))
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        return done.returncode, done.stdout.decode("latin-1")

    def admin(self, *args):
        """tarvolin_admin on this host (its built-in key file), --json, as a dict."""
        _, out = self.tool("tarvolin_admin", *args, "--json")
        return json.loads(out)

    def key_info(self):
        """tarvolin_admin key-info of this host's built-in key file, as a dict."""
        return self.admin("key-info")

    def cgi_log_path(self):
        """The CGI's log as seen from here (a small disk lives only in the
        host's own namespace: reached through its process)."""
        if self.small_log_disk and self.proc and self.proc.poll() is None:
            return Path(f"/proc/{self.proc.pid}/root") / str(self.fleet.install_dir).lstrip("/") / layout.LOG_FILE
        return self.root / layout.LOG_FILE

    # ---- processes ----

    def lay_out(self):
        for sub in (layout.ETC, layout.LOG):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        if self.kind == "cgi":
            cgis = servers.cgi_folder(self.dir / "cgi-bin", self.fleet.cgi, self.prefix)
            servers.lighttpd_conf(self.dir, self.port, cgis, extra=["server.max-connections = 256"])

    def command(self):
        if self.kind == "cgi":
            return self.wrap(servers.lighttpd_command(self.dir / "lighttpd.conf"))
        log_name = windows_path(self.module_log) if self.fleet.windows else str(self.module_log)
        params = [("~kx_debuglogfilename", log_name), ("~kx_auth_token_max_life", self.fleet.max_life)] + self.params
        return self.wrap(servers.gateway_double(self.port, self.fleet.cgi_path + "?path=" + self.junction,
                                                self.fleet.host, self.fleet.module, params, self.prefix,
                                                self.fleet.threads, junction=self.junction))

    def start(self):
        out = open(self.dir / "out.log", "ab")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     start_new_session=True)
        out.close()
        wait_for_port(self.port, self.proc, self.name, timeout=180, log=self.dir / "out.log")

    def stop(self, sig=signal.SIGTERM, session=True):
        if self.proc and self.proc.poll() is None:
            stop_process(self.proc, sig, session=session)

    def gateway_host_pid(self):
        """The gateway_host process the double runs now (its one child)."""
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        return int(children[0]) if children else None


class Fleet:
    def __init__(self, build, folder, max_life=1, threads=16, log_disk_kib=32768):
        self.build = Path(build).resolve()
        self.dir = Path(folder).resolve()
        self.windows, self.cgi, self.host, self.module = built_programs(self.build)
        self.install_dir = None if self.windows else Path(read_cache(self.build, "TARVOLIN_INSTALL_DIR"))
        self.cgi_path = "/cgi-bin/" + self.cgi.name
        self.max_life, self.threads, self.log_disk_kib = max_life, threads, log_disk_kib
        self.cgis = [Host(self, "cgi", n) for n in (1, 2, 3)]
        self.gateways = [Host(self, "gw", n) for n in (1, 2, 3)]
        self.hosts = self.cgis + self.gateways
        self.port = free_port()
        self.address = "127.0.0.1"  # where the load reaches the proxy
        self.nginx = None
        self.drained = set()  # gateway hosts the proxy sends nothing to
        # The load's logons under way by junction path; a junction whose
        # every gateway is drained takes none, and is drained only once
        # those under way have ended (logon_begins, logon_ends).
        self.serving = threading.Condition()
        self.under_way = {}
        self.resting = set()  # drained, or not yet back in the proxy's configuration

    def by_port(self, port):
        return next((h for h in self.hosts if h.port == port), None)

    def prepare(self):
        """The folders, a key on every host (made on gw1 by tarvolin_keygen
        and copied), the servers' configuration."""
        for name in ("lighttpd", "nginx"):
            servers.find_server(name)
        if self.windows:
            self.make_prefixes()
        else:
            self.install_dir.mkdir(parents=True, exist_ok=True)
        for h in self.hosts:
            h.dir.mkdir(parents=True, exist_ok=True)
            for stale in (h.previous_file, h.module_log, h.root / layout.LOG_FILE, h.settings_file):
                stale.unlink(missing_ok=True)
            h.lay_out()
        if not self.windows:
            probe = subprocess.run(self.cgis[0].wrap(["true"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if probe.returncode != 0:
                raise StackError("no private mount namespace here (unshare --mount): "
                                 + probe.stderr.decode("latin-1").strip())
        self.keygen(self.gateways[0])
        key = self.gateways[0].key_file.read_bytes()
        for h in self.hosts[:]:
            if h is not self.gateways[0]:
                replace_file(key, h.key_file)

    def make_prefixes(self):
        """A wine prefix per host, made by the runner as a copy of the
        template prefix that is only ever copied (ctest's
        TARVOLIN_PREFIX_TEMPLATE, else the build's prefixes/template): never
        of the build's own prefix, where other tests' programs write their
        temporary files while it is copied."""
        template = Path(os.environ.get("TARVOLIN_PREFIX_TEMPLATE") or self.build / "prefixes" / "template")
        template.parent.mkdir(parents=True, exist_ok=True)
        for h in self.hosts:
            if not (h.prefix / "system.reg").exists():
                shutil.rmtree(h.prefix, ignore_errors=True)
                h.prefix.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, TARVOLIN_PREFIX_TEMPLATE=str(template))

        def warm(h):
            subprocess.run([str(runner.WINE_RUN), str(h.prefix), "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, env=env)
        with ThreadPoolExecutor(len(self.hosts)) as pool:
            list(pool.map(warm, self.hosts))

    def keygen(self, host):
        path = layout.program_name(self.install_dir, layout.KEY_FILE, self.windows)
        status, out = host.tool("tarvolin_keygen", path)
        if status != 0:
            raise StackError(f"tarvolin_keygen on {host.name} failed: {out}")

    def nginx_conf(self):
        """The proxy's configuration, the guide's block over upstreams of the
        hosts, written; a drained host is marked down."""
        n = self.dir / "nginx"

        def upstream(name, hosts, *extra):
            return f"upstream {name} {{\n" + "".join(
                f"    server 127.0.0.1:{h.port} max_fails=1 fail_timeout=1s{' down' if h in self.drained else ''};\n"
                for h in hosts) + "".join(f"    {line}\n" for line in extra) + "}\n"

        proxy = servers.nginx_proxy(f"{self.port} backlog=512", "cgi-hosts", "gateway-hosts", n / "htpasswd")
        # Which host answered, for the load generator's counts.
        proxy = servers.add_lines(proxy, "server {", ["add_header X-Fleet-Upstream $upstream_addr always;"])
        proxy = servers.add_lines(proxy, "location /cgi-bin/ {", ["proxy_http_version 1.1;",
                                                                   'proxy_set_header Connection "";'])
        # The gateway hosts of /sap, the guide's location; any other junction
        # a location as /sap's, over its own hosts.
        body = upstream("cgi-hosts", self.cgis, "keepalive 64;") + upstream(
            "gateway-hosts", [h for h in self.gateways if h.junction == "/sap"])
        for junction in sorted({h.junction for h in self.gateways} - {"/sap"}):
            name = junction.strip("/") + "-hosts"
            body += upstream(name, [h for h in self.gateways if h.junction == junction])
            proxy = servers.add_lines(proxy, "server {", [
                f"location {junction}/ {{ proxy_pass http://{name}; proxy_set_header ZQ-User \"\"; "
                'proxy_set_header Authorization ""; }'])
        body += proxy
        return servers.nginx_conf(n, body, workers=2, connections=2048, http=["keepalive_requests 100000;"])

    def start(self):
        self.prepare()
        n = self.dir / "nginx"
        n.mkdir(parents=True, exist_ok=True)
        servers.write_htpasswd(n / "htpasswd", [(name, password) for name, password, *_ in USERS + SPLICERS])
        conf = self.nginx_conf()
        try:
            with ThreadPoolExecutor(len(self.hosts)) as pool:
                list(pool.map(Host.start, self.hosts))
            with open(n / "out.log", "ab") as out:
                self.nginx = subprocess.Popen(servers.nginx_command(conf), stdin=subprocess.DEVNULL, stdout=out,
                                              stderr=out, start_new_session=True)
            wait_for_port(self.port, self.nginx, "nginx", log=n / "out.log")
        except BaseException:
            self.stop()
            raise
        return self

    def nginx_workers(self):
        path = Path(f"/proc/{self.nginx.pid}/task/{self.nginx.pid}/children")
        return set(path.read_text().split())

    def reload_proxy(self, timeout=120):
        """The proxy's configuration written anew and reloaded; returns once
        the workers of the old one have finished their requests and left."""
        self.nginx_conf()
        old = self.nginx_workers()
        os.kill(self.nginx.pid, signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            workers = self.nginx_workers()
            if workers and not workers & old:
                return
            time.sleep(0.05)
        raise StackError(f"nginx: the old workers still run {timeout} s after a reload")

    def restart_gateway(self, host, params):
        """A gateway host restarted with the host parameters `params`, its
        module loaded anew, as an operator does it: out of the proxy first
        (once the proxy's requests to it are done), back in when it
        listens again."""
        with self.serving:
            self.drained.add(host)
            self.resting.add(host)
            # The junction's last gateway out: the logons under way there end
            # first, and no new one begins until the proxy has it back.
            if not self.junction_served(host.junction):
                self.serving.wait_for(lambda: not self.under_way.get(host.junction), timeout=120)
        self.reload_proxy()
        host.stop()
        host.params = list(params)
        host.start()
        self.drained.discard(host)
        self.reload_proxy()
        with self.serving:
            self.resting.discard(host)
            self.serving.notify_all()

    def junction_served(self, junction):
        """Whether a gateway host of `junction` is in the proxy."""
        return any(h.junction == junction and h not in self.resting for h in self.gateways)

    def logon_begins(self, junction):
        """A logon of the load through `junction` begins, once a gateway
        serves it."""
        with self.serving:
            self.serving.wait_for(lambda: self.junction_served(junction), timeout=300)
            self.under_way[junction] = self.under_way.get(junction, 0) + 1

    def logon_ends(self, junction):
        with self.serving:
            self.under_way[junction] -= 1
            self.serving.notify_all()

    def stop(self):
        if self.nginx and self.nginx.poll() is None:
            stop_process(self.nginx)
        for h in self.hosts:
            h.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def logs(self):
        """Every log of the fleet: {name: bytes}."""
        found = {}
        for h in self.cgis:
            path = h.cgi_log_path()
            found[f"{h.name} CGI log"] = path.read_bytes() if path.exists() else b""
        for h in self.gateways:
            found[f"{h.name} module log"] = h.module_log.read_bytes() if h.module_log.exists() else b""
        return found


# ---- the load ----

class Logon:
    """One complete logon: GET the CGI (302 to the gateway), GET the gateway
    (302 back, ~session set), GET the CGI (200, the logon page), POST its
    form to the gateway. `forged` posts the token for another user: it must
    be refused. `splice` (start, length) cuts those bytes of the name out of
    the token and posts it for the shortened name: accepted for a 1.0 token,
    refused for a 2.0 one; `format` is the one the CGI issued."""
    __slots__ = ("start", "end", "user", "forged", "splice", "format", "outcome", "gateway", "cgi", "detail",
                 "junction", "token", "relays")

    def __init__(self, user, forged, splice, junction="/sap"):
        self.user, self.forged, self.splice, self.format = user, forged, splice, None
        self.outcome, self.gateway, self.cgi, self.detail = None, None, None, ""
        self.junction, self.token, self.relays = junction, None, None
        self.start = self.end = 0.0


class Client:
    """A load client: logons one after another over one kept-alive
    connection to the proxy."""

    def __init__(self, fleet, timeout=60, junction="/sap"):
        self.fleet = fleet
        self.junction = junction
        self.connection = logon.Connection(fleet.port, timeout, fleet.address)

    def logon(self, user, password, forged=False, splice=None):
        log = Logon(user, forged, splice, self.junction)
        self.fleet.logon_begins(self.junction)
        log.start = time.monotonic()
        try:
            log.outcome, log.detail = self.steps(log, user, password)
        except (OSError, http.client.HTTPException) as error:
            log.outcome, log.detail = "error", f"{type(error).__name__}: {error}"
            self.connection.close()
        log.end = time.monotonic()
        self.fleet.logon_ends(self.junction)
        return log

    def steps(self, log, user, password):
        session = logon.Session(self.connection, user, password)
        cookies = session.cookies

        def call(method, target, body=None):
            response, data = session.call(method, target, body)
            upstream = response.headers.get("X-Fleet-Upstream", "")
            return response.status, response.headers.get("Location", ""), data, upstream

        cgi = self.fleet.cgi_path + "?path=" + self.junction
        status, location, _, _ = call("GET", cgi)
        if status != 302 or not location.endswith(self.junction + "/scripts/wgate/tarvolinauth/!"):
            return "error", f"1: CGI answered {status} {location!r}"
        status, location, _, _ = call("GET", urllib.parse.urlsplit(location).path)
        if status != 302 or location != cgi or "~session" not in cookies:
            return "error", f"2: gateway answered {status} {location!r}"
        status, _, page, upstream = call("GET", cgi)
        log.cgi = upstream
        form = logon.logon_form(page)
        if status != 200 or not form:
            return "error", f"3: CGI answered {status} without the logon form"
        action, values = form
        log.token = dict(values).get("~password")
        if log.forged:
            values = [(n, "mallory" if n == "~login" else v) for n, v in values]
        if log.splice:
            start, length = log.splice
            log.format = token_format(dict(values).get("~password", ""))
            values = [(n, shortened(v, start, length) if n == "~login" else
                       spliced(v, start, length) if n == "~password" else v) for n, v in values]
        status, _, page, upstream = call("POST", action, logon.form_body(values))
        log.gateway = upstream.rsplit(", ", 1)[-1]
        if status == 200 and b"<h1>Logged on</h1>" in page:
            return "accepted", ""
        if status == 403 and b"<h1>Logon refused</h1>" in page:
            return "refused", ""
        return "error", f"4: gateway answered {status}"


class Load:
    """`clients` clients running logons until stopped (or `limit` seconds
    have passed); every eighth logon of a client is forged, and with
    `splice` another eighth is spliced by one of SPLICERS."""

    def __init__(self, fleet, clients, limit=900, splice=False, junctions=("/sap",), relay=None):
        self.fleet, self.clients, self.limit, self.splice = fleet, clients, limit, splice
        # Client i logs on through junctions[i % len(junctions)]; `relay`,
        # when given, is called with each accepted logon and returns what
        # becomes of its token posted elsewhere (Logon.relays).
        self.junctions, self.relay = junctions, relay
        self.results, self.lock = [], threading.Lock()
        self.stopping = threading.Event()
        self.threads = []

    def run_client(self, index):
        client = Client(self.fleet, junction=self.junctions[index % len(self.junctions)])
        user, password = USERS[index % len(USERS)]
        deadline = time.monotonic() + self.limit
        n = 0
        while not self.stopping.is_set() and time.monotonic() < deadline:
            n += 1
            turn = n + index
            if self.splice and turn % 8 == 4:
                name, secret, start, length = SPLICERS[turn // 8 % len(SPLICERS)]
                done = client.logon(name, secret, splice=(start, length))
            else:
                done = client.logon(user, password, forged=turn % 8 == 0)
            if self.relay and done.outcome == "accepted" and not done.forged:
                done.relays = self.relay(done)
            with self.lock:
                self.results.append(done)
        client.connection.close()

    def __enter__(self):
        self.began = time.monotonic()
        for i in range(self.clients):
            t = threading.Thread(target=self.run_client, args=(i,), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=120)
        self.ended = time.monotonic()

    def mark(self):
        return time.monotonic()

    def between(self, start, end):
        """The logons that began at or after `start` and ended by `end`...
        and those in flight across either edge: every logon that overlaps."""
        with self.lock:
            return [r for r in self.results if r.end >= start and r.start <= end]

    def wait_for(self, count, timeout):
        """Until `count` more logons have ended (or timeout)."""
        with self.lock:
            goal = len(self.results) + count
        self.poll(lambda: len(self.results) >= goal, timeout)

    def wait_until(self, start, enough, timeout=60):
        """Until the logons begun at or after `start` and ended meanwhile
        are `enough` (a test of that list), or timeout: a window holds the
        logons its checks are about however slow the machine."""
        self.poll(lambda: enough([r for r in self.results if r.start >= start]), timeout)

    def poll(self, done, timeout):
        """Until `done()`, asked under the lock, is true (or timeout)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if done():
                    return
            time.sleep(0.05)


def served_by(logon, host):
    """Whether the logon's CGI request went to `host`."""
    return (logon.cgi or "").endswith(f":{host.port}")


def tally(results):
    """Counts of a list of logons."""
    t = {"logons": len(results), "accepted": 0, "failed": 0, "forged_refused": 0, "forged_accepted": 0,
         "errors": 0}
    spliced = {f"spliced_{v}_{o}": 0 for v in ("1.0", "2.0") for o in ("accepted", "refused")}
    for r in results:
        if r.splice:
            if r.outcome != "error":
                spliced[f"spliced_{r.format}_{r.outcome}"] += 1
        elif r.forged:
            if r.outcome != "error":
                t["forged_accepted" if r.outcome == "accepted" else "forged_refused"] += 1
        elif r.outcome == "accepted":
            t["accepted"] += 1
        else:
            t["failed"] += 1
        if r.outcome == "error":
            t["errors"] += 1
    if any(r.splice for r in results):
        t.update(spliced)
    # Tokens a taken-over gateway posted on to the others: how they fared.
    relays = [v for r in results if r.relays for v in r.relays]
    if relays:
        t["relayed_accepted"] = relays.count("accepted")
        t["relayed_refused"] = len(relays) - relays.count("accepted")
    # The longest a token was held: issued in the third request, posted in
    # the fourth, so within the one logon.
    t["longest_s"] = round(max((r.end - r.start for r in results), default=0), 3)
    return t


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def measure(fleet, clients, seconds, at_least=0):
    """Logons per second and the 50th and 99th percentile of a complete
    logon (accepted ones), with `clients` at once, over `seconds` or longer
    until `at_least` logons have ended."""
    with Load(fleet, clients) as load:
        time.sleep(seconds)
        with load.lock:
            missing = at_least - len(load.results)
        load.wait_for(missing, 60)
    results = load.results
    good = [r for r in results if r.outcome == "accepted" and not r.forged]
    span = load.ended - load.began
    return {"clients": clients, "logons": len(results), "per_second": len(results) / span,
            "p50_ms": 1000 * percentile([r.end - r.start for r in good], 50),
            "p99_ms": 1000 * percentile([r.end - r.start for r in good], 99), "tally": tally(results)}


# ---- the rotation ----

def rotate_by_the_procedure(fleet, pause, wait):
    """docs/rotation.md step by step; the key-info of every host after each
    step. Returns the steps done, each (number, title, {host name:
    key-info}), and the old and the new key's check values."""
    steps = rotation_steps()
    master, others = fleet.gateways[0], fleet.gateways[1:]
    done = []

    def record(number):
        infos = dict(zip([h.name for h in fleet.hosts], parallel(lambda h: h.key_info(), fleet.hosts)))
        done.append((number, steps[number], infos))

    old = fleet.cgis[0].key_info()["check_value"]
    # 1. Rotate the key on one gateway host.
    status, out = master.tool("tarvolin_admin", "rotate")
    if status != 0:
        raise AssertionError(f"tarvolin_admin rotate on {master.name}: {out}")
    new = master.key_info()["check_value"]
    record(1)
    time.sleep(pause)
    # 2. The previous key file, then the key file, to every other gateway host.
    for h in others:
        replace_file(master.previous_file.read_bytes(), h.previous_file)
        replace_file(master.key_file.read_bytes(), h.key_file)
        time.sleep(pause)
    record(2)
    # 3. The key file to every CGI host.
    for h in fleet.cgis:
        replace_file(master.key_file.read_bytes(), h.key_file)
        time.sleep(pause)
    record(3)
    # 4. Wait until no token of the old key can still be used.
    time.sleep(wait)
    done.append((4, steps[4], {}))
    # 5. Remove the previous key file on every gateway host.
    for h in fleet.gateways:
        h.previous_file.unlink()
        time.sleep(pause)
    record(5)
    return done, old, new


def rotate_plainly(fleet, pause):
    """The plain procedure: a new key made on one gateway host by
    tarvolin_keygen, copied to the other hosts one after another."""
    master = fleet.gateways[0]
    fleet.keygen(master)
    for h in fleet.hosts:
        if h is not master:
            time.sleep(pause)
            replace_file(master.key_file.read_bytes(), h.key_file)


def parallel(work, items):
    with ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(work, items))


def rotation_under_load(fleet, clients, pause, wait, plain=False):
    """Logons running all through a rotation (and a moment on both sides of
    it); their counts, and the steps when by the procedure."""
    with Load(fleet, clients) as load:
        load.wait_for(clients * 2, 60)
        if plain:
            steps = None
            rotate_plainly(fleet, pause)
        else:
            steps = rotate_by_the_procedure(fleet, pause, wait)
        load.wait_for(clients * 2, 60)
    return tally(load.results), steps


# ---- the faults ----

def fill_disk(folder):
    """Fills the file system of `folder` with one file; returns its path."""
    filler = Path(folder) / "filler"
    with open(filler, "wb", buffering=0) as f:
        chunk = b"\0" * 65536
        try:
            for _ in range(1 << 16):
                f.write(chunk)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    return filler


def direct_cgi(host, user="jsmith", junction="/sap"):
    """A request straight to a CGI host, as the proxy sends it: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    try:
        conn.request("GET", host.fleet.cgi_path + "?path=" + junction,
                     headers={"ZQ-User": user, "Cookie": "~session=x"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def fault_log_disk_full(fleet, clients, seconds):
    """The CGI log's disk of cgi1 full: logons still succeed, the CGI still answers."""
    host = fleet.cgis[0]
    log = host.cgi_log_path()
    with Load(fleet, clients) as load:
        load.wait_for(clients, 60)
        filler = fill_disk(log.parent)
        before = log.stat().st_size if log.exists() else 0
        start = load.mark()
        time.sleep(seconds)
        answers = [direct_cgi(host) for _ in range(5)]
        load.wait_until(start, lambda rs: any(r.forged for r in rs) and
                        any(served_by(r, host) for r in rs))
        end = load.mark()
        grown = (log.stat().st_size if log.exists() else 0) - before
        filler.unlink()
    window = [r for r in load.results if r.start >= start and r.end <= end]
    return {"tally": tally(window), "served_by_cgi1": sum(1 for r in window if served_by(r, host)),
            "direct_answers": [a[0] for a in answers],
            "direct_forms": sum(1 for a in answers if b'<form name="tarvolin"' in a[1]), "log_grew": grown,
            "log": log.read_bytes()}


def fault_key_missing(fleet, clients, seconds):
    """gw2's key file away for a while, then back: its logons refused with the
    module's usual lines, then accepted again, nothing restarted."""
    host = fleet.gateways[1]
    pid = host.gateway_host_pid()
    port = f"127.0.0.1:{host.port}"
    with Load(fleet, clients) as load:
        load.wait_for(clients, 60)
        log_before = host.module_log.stat().st_size
        away = host.key_file.with_name("tarvolin.key.away")
        os.replace(host.key_file, away)
        start = load.mark()
        time.sleep(seconds)
        load.wait_until(start, lambda rs: any(r.gateway == port and not r.forged for r in rs) and
                        any(r.gateway != port and r.forged for r in rs))
        end = load.mark()
        os.replace(away, host.key_file)
        back = load.mark()
        load.wait_for(clients * 6, 60)
        load.wait_until(back, lambda rs: any(r.gateway == port and not r.forged for r in rs) and
                        any(r.gateway == port and r.forged for r in rs))
        after = load.mark()
    during = [r for r in load.results if r.start >= start and r.end <= end]
    later = [r for r in load.results if r.start >= back and r.end <= after]
    lines = cgi_log.entries(host.module_log.read_bytes()[log_before:])
    return {
        "during_on_host": tally([r for r in during if r.gateway == port]),
        "during_elsewhere": tally([r for r in during if r.gateway != port]),
        "after_on_host": tally([r for r in later if r.gateway == port]),
        "key_problem_lines": sum(1 for f, m in lines if (f, m) == ("authentication_check", b"Problem with 3DES key.")),
        "same_process": host.gateway_host_pid() == pid,
    }


def fault_cgi_restart(fleet, clients, seconds):
    """cgi2 stopped, then started again: the proxy sends the load to the
    others, no answer is malformed."""
    host = fleet.cgis[1]
    with Load(fleet, clients) as load:
        load.wait_for(clients, 60)
        start = load.mark()
        # lighttpd's graceful stop, sent to the server alone: the CGIs in
        # flight finish (signalled with it, they would die mid-answer and the
        # server answer 500), no new connection is taken.
        host.stop(signal.SIGINT, session=False)
        time.sleep(seconds)
        host.start()
        time.sleep(2.5)  # past the proxy's fail_timeout after its last failed try
        back_start = load.mark()
        time.sleep(1)
        load.wait_until(back_start, lambda rs: any(served_by(r, host) for r in rs) and
                        any(r.forged for r in rs))
        end = load.mark()
    window = [r for r in load.results if r.start >= start and r.end <= end]
    back = [r for r in load.results if r.start >= back_start and r.end <= end]
    return {"tally": tally(window), "errors": [r.detail for r in window if r.outcome == "error"][:5],
            "served_after_restart": sum(1 for r in back if served_by(r, host))}


def fault_host_killed(fleet, clients):
    """gw3's gateway_host killed under load: the double starts another, the
    logons it held are refused, none accepted wrongly, then all is well."""
    host = fleet.gateways[2]
    port = f"127.0.0.1:{host.port}"
    with Load(fleet, clients) as load:
        load.wait_for(clients * 2, 60)
        pid = host.gateway_host_pid()
        start = load.mark()
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and host.gateway_host_pid() in (None, pid):
            time.sleep(0.05)
        new_pid = host.gateway_host_pid()
        time.sleep(0.5)
        restarted = load.mark()
        load.wait_for(clients * 6, 60)
        end = load.mark()
    window = [r for r in load.results if r.end >= start and r.start <= end]
    later = [r for r in load.results if r.start >= restarted and r.end <= end]
    return {"new_process": new_pid not in (None, pid), "tally": tally(window),
            "refused_elsewhere": sum(1 for r in window if r.outcome == "refused" and not r.forged and
                                     r.gateway != port),
            "after_on_host": tally([r for r in later if r.gateway == port])}


# ---- the move from token 1.0 to 2.0 ----

def direct_logon(host, login, token, address="127.0.0.1"):
    """A logon posted straight to a gateway host (at `address`), its session
    fetched first: "accepted", "refused", or what else it answered."""
    conn = http.client.HTTPConnection(address, host.port, timeout=60)
    service = host.junction + "/scripts/wgate/tarvolinauth/"
    try:
        conn.request("GET", service + "!")
        response = conn.getresponse()
        response.read()
        session = (response.getheader("Set-Cookie") or "").split(";", 1)[0]
        body = logon.form_body([("~login", login), ("~password", token)])
        conn.request("POST", service + "~====", body=body,
                     headers={"Cookie": session, "Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        page = response.read()
    finally:
        conn.close()
    if response.status == 200 and b"<h1>Logged on</h1>" in page:
        return "accepted"
    if response.status == 403 and b"<h1>Logon refused</h1>" in page:
        return "refused"
    return f"answered {response.status}"


def log_count(path, entry):
    """How often the log at `path` holds the line (function, message)."""
    data = Path(path).read_bytes() if Path(path).exists() else b""
    return sum(1 for e in cgi_log.entries(data) if e == entry)


def gateway_verdicts(host):
    """What the gateway host does, logon by logon, with a 1.0 and a 2.0
    token for jsmith and a spliced 1.0 token (a splicer's, for the short
    name), each issued just now by tarvolin_admin on the host; and how many
    1.0 tokens its log says the minimum version refused meanwhile."""
    refused_before = log_count(host.module_log, MIN_VERSION_REFUSED)
    verdicts = {}
    for version in ("1.0", "2.0"):
        verdicts[version] = direct_logon(host, "jsmith", host.admin("issue", "jsmith", "--version", version)["token"])
    name, _, start, length = SPLICERS[0]
    token = host.admin("issue", name, "--version", "1.0")["token"]
    verdicts["spliced 1.0"] = direct_logon(host, shortened(name, start, length), spliced(token, start, length))
    verdicts["min-version lines"] = log_count(host.module_log, MIN_VERSION_REFUSED) - refused_before
    return verdicts


def explained_reason(host, user, version):
    """The reason code tarvolin_admin explain on the host gives the last
    logon of `user` with a token of `version` in the host's module log."""
    log = windows_path(host.module_log) if host.fleet.windows else str(host.module_log)
    _, out = host.tool("tarvolin_admin", "explain", log, "--json")
    found = [x.get("reason") for x in json.loads(out) if (x.get("user"), x.get("token_version")) == (user, version)]
    return found[-1] if found else None


def cgi_token(host, user="jsmith", junction="/sap"):
    """The token the CGI host issues now for `user` through `junction` (""
    when its page has no logon form)."""
    status, page = direct_cgi(host, user, junction)
    form = logon.logon_form(page) if status == 200 else None
    return dict(form[1]).get("~password", "") if form else ""


def cgi_token_decoded(host, judge=None):
    """A token the CGI host issues now, as tarvolin_admin decode on `judge`
    (default: the CGI host itself) reads it; {} when it issued none."""
    token = cgi_token(host)
    return (judge or host).admin("decode", token) if token and token != "NULL" else {}


def cgi_log_lines(host, start):
    """How many lines of the CGI host's log begin with `start`."""
    log = host.cgi_log_path()
    return sum(1 for f, m in cgi_log.entries(log.read_bytes() if log.exists() else b"")
               if f == "main" and m.startswith(start))


def cgi_token_facts(host):
    """A token the CGI host issues now, as tarvolin_admin decode on it reads
    it, and whether its log has said anything of its settings file."""
    facts = cgi_token_decoded(host)
    return {"format": facts.get("format"), "version": facts.get("version"), "verdict": facts.get("verdict"),
            "settings_lines": cgi_log_lines(host, b"settings file")}


def prepare_time_splice(fleet, ahead):
    """What a user with a few of their own 1.0 tokens can do: from two of
    TIME_SPLICER's, a token for the short name that claims a time `ahead`
    seconds after the later one. The later one the CGI issues now; the
    earlier one stands for a token the user fetched one span of the last
    block's digits before (10^4 s), made by tarvolin_admin issue --at as
    the CGI issued it then (checked: issue --at the later token's time gives
    the CGI's token). Returns the facts, tarvolin_admin decode's among them."""
    name, _, start, length = TIME_SPLICER
    cgi, gateway = fleet.cgis[0], fleet.gateways[0]
    while True:
        later = cgi_token(cgi, name)
        issued = cgi.admin("decode", later)["issued"]
        _, digits = time_blocks(name, issued)
        span = 10 ** digits
        if issued % span + ahead < span:
            break
        time.sleep(span - issued % span)  # the claim would change the first digits: after the carry
    earlier_at = issued + ahead - span
    earlier = cgi.admin("issue", name, "--version", "1.0", "--at", str(earlier_at))["token"]
    token = time_spliced(later, earlier, name, issued, start, length)
    decoded = gateway.admin("decode", token, "--max-life", str(fleet.max_life))
    # And deciphered by OpenSSL with the key.
    plain = reference.read_token(reference.b64decode(gateway.key_file.read_bytes().strip()), token)
    as_the_cgi = cgi.admin("issue", name, "--version", "1.0", "--at", str(issued))["token"]
    below = gateway.admin("decode", token, "--max-life", str(fleet.max_life), "--min-version", "2.0")
    return {"user": name, "login": shortened(name, start, length), "token": token, "later": issued,
            "earlier": earlier_at, "last_digits": digits, "expected_claim": claimed_time(issued, earlier_at, digits),
            "claims": decoded.get("issued"), "token_user": decoded.get("user"), "verdict": decoded.get("verdict"),
            "openssl_fields": plain.rstrip(b"\0").split(b"\0"), "issued_as_the_cgi_does": as_the_cgi == later,
            "below_min_version": below.get("reason")}


def try_time_splice(fleet, splice, moment):
    """The time-spliced token posted to every gateway host at once: for
    each (moment, gateway, whether it has ~kx_auth_token_min_version=2.0,
    the outcome), added to splice["tries"]."""
    outcomes = parallel(lambda h: direct_logon(h, splice["login"], splice["token"]), fleet.gateways)
    for h, outcome in zip(fleet.gateways, outcomes):
        splice["tries"].append((moment, h.name, ("~kx_auth_token_min_version", "2.0") in h.params, outcome))


def migrate_by_the_procedure(fleet, load, pause, wait):
    """docs/tokens.md step by step, with what the document checks after
    each. Returns the steps done, each (number, title, facts, start, end),
    start and end as load marks; and the time-spliced token prepared before
    step 2 with its tries at each step (prepare_time_splice,
    try_time_splice). The facts of steps 1 and 3 hold each gateway's
    verdicts (gateway_verdicts) by its name, and "keys", every host's key
    check value before step 1 and now."""
    steps = token_steps()
    done = []
    check_values = {h.name: h.key_info()["check_value"] for h in fleet.hosts}

    def verdicts_on_gateways():
        facts = dict(zip([h.name for h in fleet.gateways], parallel(gateway_verdicts, fleet.gateways)))
        now = dict(zip([h.name for h in fleet.hosts], parallel(lambda h: h.key_info()["check_value"], fleet.hosts)))
        facts["keys"] = {"before": check_values, "now": now}
        return facts

    # 1. Every gateway module upgraded: each gateway host out of the proxy,
    # restarted on the module of this build, back in.
    start = load.mark()
    for h in fleet.gateways:
        fleet.restart_gateway(h, h.params)
        time.sleep(pause)
    done.append((1, steps[1], verdicts_on_gateways(), start, load.mark()))

    # Before step 2, a user makes a token with a forged time from two of
    # their own; it claims a time as late as the gateways accept now.
    splice = dict(prepare_time_splice(fleet, fleet.max_life * 60 - 10), tries=[])
    try_time_splice(fleet, splice, "before step 2")

    # 2. token_version = 2.0 on every CGI host.
    start = load.mark()
    for h in fleet.cgis:
        replace_file(b"# Which login token this CGI host issues: 1.0 or 2.0.\ntoken_version = 2.0\n", h.settings_file)
        time.sleep(pause)
    switched = load.mark()
    facts = dict(zip([h.name for h in fleet.cgis], parallel(cgi_token_facts, fleet.cgis)))
    done.append((2, steps[2], facts, start, load.mark()))
    try_time_splice(fleet, splice, "after step 2")

    # 3. The maximum token age after the last CGI host switched, then
    # ~kx_auth_token_min_version=2.0 on every gateway host.
    start = load.mark()
    time.sleep(max(0.0, wait - (load.mark() - switched)))
    try_time_splice(fleet, splice, "step 3, after the wait")
    for h in fleet.gateways:
        fleet.restart_gateway(h, h.params + [("~kx_auth_token_min_version", "2.0")])
        try_time_splice(fleet, splice, f"step 3, {h.name} set")
        time.sleep(pause)
    facts = verdicts_on_gateways()
    facts["decode --min-version 2.0 of a 1.0 token"] = fleet.gateways[0].admin(
        "decode", fleet.gateways[0].admin("issue", "jsmith")["token"], "--min-version", "2.0")["reason"]
    # That the setting holds on each gateway: its own log, as explain reads it.
    explained = parallel(lambda h: explained_reason(h, "jsmith", "1.0"), fleet.gateways)
    facts["explain of the 1.0 logon"] = dict(zip([h.name for h in fleet.gateways], explained))
    done.append((3, steps[3], facts, start, load.mark()))
    try_time_splice(fleet, splice, "after step 3")
    return done, splice


def migration_under_load(fleet, clients, pause, wait):
    """Logons, a spliced one among every eight of a client, running all
    through the move to 2.0 (and a moment on both sides of it). Returns the
    counts of all of them, the steps, the counts of those that began after
    the last step, and the time-spliced token with its tries."""
    with Load(fleet, clients, splice=True) as load:
        load.wait_for(clients * 2, 60)
        steps, splice = migrate_by_the_procedure(fleet, load, pause, wait)
        load.wait_for(clients * 4, 60)
    last = steps[-1][4]
    return tally(load.results), [step + (tally(load.between(step[3], step[4])),) for step in steps], \
        tally([r for r in load.results if r.start >= last]), splice
