"""The guide run as a new administrator runs it: docs/deploy.md's Debian
blocks (and rotation.md's, tokens.md's and troubleshooting.md's) pasted as
they stand into fresh Debian 12 roots, one root and one network namespace
for each host and one for the administrator's machine, with Debian's own
packages and their stock configurations, sshd on every host and every copy
a real scp from the administrator's machine. The blocks are found by their
markers (harness/guide.py) and run in the guides' order; the test sets the
variables to its hosts' values, and differs from a person in three things
only: `systemctl ACTION SERVICE` runs `/etc/init.d/SERVICE ACTION` (no
systemd in a root), the test types the passwords the blocks ask for, and
the administrator's blocks get the SSH_AUTH_SOCK of the agent that the
guide's block started (one shell keeps it from block to block).

Hosts, on a bridge of the test's own (192.0.2.0/24, veth only): the
administrator's machine 192.0.2.5 (with the source tree's gateway double,
the native build's gateway_host and the package, where the guide's build
puts them), the proxy 192.0.2.10, the CGI host 192.0.2.20, the gateway
host 192.0.2.30 (the gateway double as its own system account sapgw, set
up by the guide's blocks) and a second gateway host 192.0.2.31, and a
client 192.0.2.99, in a namespace of its own. apt reaches the host's Debian
mirror through a relay of the test's on the bridge (192.0.2.1), named in
each root's /etc/hosts.

After every block, on whichever host it ran: no gateway host logs in to a
CGI host (ssh from each gateway host to each CGI host as root is refused,
and no OpenSSH private key in any file a gateway host wrote is one a CGI
host authorizes), and no file on a gateway host holds a signing key any CGI host
has held (tarvolin.sign, as its text or its bytes), nor is named so.

Each scenario checks: the logon through the proxy gives a token that
`tarvolin_admin decode` on the gateway host accepts and the gateway
accepts; a direct request from the client with a ZQ-User of its choice
gets no token; every server started.

Needs root and network namespaces: skipped (exit status 77) without.

    PYTHONPATH=tests python3 tests/e2e/test_guide.py --build build/native --clock-shift LIB
"""
import base64
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "packaging"))
from harness import guide, hosts, logon, reference, runner

SKIPPED = 77
ETC = "/opt/marlux/kelvandrix/SAP/etc"
KEY = ETC + "/tarvolin.key"
CGI_LOG = "/opt/marlux/kelvandrix/SAP/log/tarvolin.log"
MODULE_LOG = "/var/log/tarvolin/tarvolinauth.log"
LAN = "192.0.2"
ADDRESSES = {"admin": LAN + ".5", "proxy": LAN + ".10", "cgi": LAN + ".20", "gateway": LAN + ".30",
             "gateway2": LAN + ".31", "client": LAN + ".99"}
NAMES = {address: name for name, address in ADDRESSES.items()}
GATEWAY_PORT = 8000
TREE = "/root/tarvolin"  # the source tree on the administrator's machine
# The values the test gives the guide's variables (the guide's own, but for
# the hosts, named by their addresses); a scenario adds its hosts' lists.
VARIABLES = {"CGI_PORT": "8080", "PROXY_ADDRESS": ADDRESSES["proxy"], "PROXY_PORT": "80",
             "CGI_SERVER": ADDRESSES["cgi"] + ":8080", "GATEWAY": f"{ADDRESSES['gateway']}:{GATEWAY_PORT}",
             "HTPASSWD_FILE": "/etc/nginx/tarvolin.htpasswd", "GATEWAY_ACCOUNT": "sapgw",
             "KEY_HOST": ADDRESSES["cgi"], "TREE": TREE}
# rotation.md's copies come from the gateway host that rotated.
DOC_VARIABLES = {"rotation.md": {"KEY_HOST": ADDRESSES["gateway"]}}
PASSWORD = "tarvolin"  # htpasswd's, and the administrator's passphrase
CGI_TARGET = "/cgi-bin/tarvolin_cgi?path=/sap"
PRELUDE = r"""
systemctl() {
  case "$1" in
    start|stop|restart|reload) /etc/init.d/"$2" "$1" ;;
    *) echo "systemctl $*: the test runs start, stop, restart and reload only" >&2; return 1 ;;
  esac
}
"""
# What a gateway host tries, after every block, on each CGI host: a root
# login with whatever it has, asking nothing, remembering nothing.
LOGIN_TRY = ("ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
             "-o ConnectTimeout=20 root@{address} true")
PRIVATE_KEY = re.compile(rb"-----BEGIN OPENSSH PRIVATE KEY-----\s+([A-Za-z0-9+/=\s]+?)-----END OPENSSH PRIVATE KEY")
OUT = None  # the transcript of every block run


def say(text):
    OUT.say(text)


def transcript():
    return OUT.name if OUT else "(no transcript yet)"


def ssh_string(data, at):
    """One length-prefixed string of the ssh wire format: (bytes, next offset)."""
    length = int.from_bytes(data[at:at + 4], "big")
    return data[at + 4:at + 4 + length], at + 4 + length


def private_key_publics(data):
    """The public keys (their base64, as authorized_keys writes them) of the
    OpenSSH private keys in `data`: the format keeps them in the clear,
    passphrase or not."""
    found = set()
    for body in PRIVATE_KEY.findall(data):
        try:
            raw = base64.b64decode(b"".join(body.split()))
        except ValueError:
            continue
        magic = b"openssh-key-v1\0"
        if not raw.startswith(magic):
            continue
        at = len(magic)
        for _ in range(3):  # cipher, kdf, kdf options
            _, at = ssh_string(raw, at)
        count = int.from_bytes(raw[at:at + 4], "big")
        at += 4
        for _ in range(min(count, 16)):
            public, at = ssh_string(raw, at)
            found.add(base64.b64encode(public).decode())
    return found


class GuideHost(hosts.Host):
    """A host of the guide's, at its address in ADDRESSES, that runs the
    guide's blocks."""

    def __init__(self, suite, name, roles):
        super().__init__(suite.lan, name, ADDRESSES[name], roles)
        self.suite = suite

    def run_block(self, block, pasted=False, check=True):
        """The block as it stands, after the variables and the systemctl
        stand-in (on the administrator's machine, the agent's socket); the
        password typed wherever the block asks for one. Run with `set -e`,
        but `pasted`: as a person pastes it, where only the block's own
        chains stop it. The checks on the gateway hosts follow."""
        values = "".join(f"{k}='{v}'\n" for k, v in self.suite.block_variables(block.doc).items())
        if "admin" in self.roles and self.suite.agent:
            values += f"SSH_AUTH_SOCK='{self.suite.agent}'\nexport SSH_AUTH_SOCK\n"
        say(f"### {block.doc} {block.name} on {self.name}" + (" (pasted)" if pasted else ""))
        out = self.sh(PRELUDE + values + "cd /root\n" + ("" if pasted else "set -e\n") + block.text + "\n",
                      stdin=f"{PASSWORD}\n" * 3, shown=block.text, check=check)
        self.suite.outputs[(block.name, self.name)] = out
        if block.name == "admin-key":
            self.suite.find_agent()
        self.suite.check_gateways(f"{block.doc} {block.name} on the {self.name} host")
        return out


def client_main(argv):
    """In the client's namespace: one request, its answer as JSON."""
    what = json.loads(argv[0])
    if what["kind"] == "logon":
        connection = logon.Connection(what["port"], host=what["host"])
        session = logon.Session(connection, what["user"], PASSWORD)
        target, token, status, page = CGI_TARGET, None, None, b""
        for _ in range(5):
            response, page = session.call("GET", target)
            status = response.status
            if status not in (301, 302, 303) or not response.headers.get("Location"):
                break
            target = response.headers["Location"]
        form = logon.logon_form(page)
        if form:
            action, values = form
            token = dict(values).get("~password")
            response, page = session.call("POST", action, logon.form_body(values))
            status = response.status
            if what.get("again"):
                # The same logon page posted a second time: a replay.
                response, again = session.call("POST", action, logon.form_body(values))
                what["again"] = {"status": response.status, "page": again.decode("utf-8", "replace")[:3000]}
        print(json.dumps({"status": status, "token": token, "page": page.decode("utf-8", "replace")[:3000],
                          "again": what.get("again")}))
    else:
        connection = logon.Connection(what["port"], host=what["host"])
        try:
            response, page = connection.request("GET", CGI_TARGET, {"ZQ-User": what["user"], "Cookie": "~session=1"})
        except ConnectionRefusedError:
            print(json.dumps({"status": "refused", "token": None, "page": ""}))
            return
        fields = dict(logon.logon_form(page)[1]) if logon.logon_form(page) else {}
        print(json.dumps({"status": response.status, "token": fields.get("~password"),
                          "page": page.decode("latin-1")[:2000]}))


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global OUT
        build = Path(ARGS.build).resolve()
        cls.build = build
        cls.work = build / "guide"
        cls.work.mkdir(exist_ok=True)
        OUT = hosts.Transcript(cls.work / "transcript.txt")
        cls.clock_shift = Path(ARGS.clock_shift)
        started = time.monotonic()
        from test_deb import built_package
        cls.deb = built_package(build / "deb-package")
        say(f"# the .deb: {cls.deb} ({time.monotonic() - started:.0f} s)")
        cls.lan = hosts.Lan(cls.work, OUT, LAN)
        cls.client = hosts.Namespace()
        cls.lan.plug(cls.client, ADDRESSES["client"], f"tvg{os.getpid() % 10000}cli")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.lan.close()
        OUT.close()

    # ---- the hosts of one scenario ----

    def setUp(self):
        self.hosts = {}
        self.outputs = {}
        self.variables = dict(VARIABLES)
        self.agent = None
        self.signing_keys = set()  # every signing key a CGI host has held, as text and as bytes
        self.scanned = {}  # gateway host -> {file: what it was when last read}
        self.gateway_keys = {}  # gateway host -> {file: the public keys of the private keys in it}
        self.started = time.monotonic()
        self.doing = "making the hosts"
        say(f"# {self.id()}")
        # What the namespaces that outlive a scenario learnt of the last one's hosts.
        for ns in (self.lan.ns, self.client):
            ns.ip("neigh flush all")

    def tearDown(self):
        try:
            if self.hosts:
                self.check_gateways("the end of the scenario")
        finally:
            for host in self.hosts.values():
                host.close()
            say(f"# {self.id()}: {time.monotonic() - self.started:.0f} s")

    def fail_doing(self, problem):
        """Fails the scenario, saying what it was doing and where its
        transcript is."""
        self.fail(f"{problem}\nduring or after: {self.doing}\ntranscript: {transcript()}")

    def block_variables(self, doc):
        """The guide's variables as the test sets them for a block of `doc`."""
        known = dict(self.variables, **DOC_VARIABLES.get(doc, {}))
        public = self.hosts["admin"].root / "root/.ssh/id_ed25519.pub" if "admin" in self.hosts else None
        known["ADMIN_KEY"] = public.read_text().strip() if public and public.exists() else ""
        return known

    def admin_host(self, roles=()):
        """The administrator's machine, fresh, with what the guide takes
        from the source tree and its builds where the guide takes it: the
        gateway double, the native build's gateway_host and the package."""
        admin = self.hosts["admin"] = GuideHost(self, "admin", roles + ("admin",))
        tree = admin.root / TREE.lstrip("/")
        shutil.copytree(ROOT / "doubles", tree / "doubles")
        (tree / "build/native").mkdir(parents=True)
        shutil.copy2(self.build / "gateway_host", tree / "build/native/gateway_host")
        (tree / "build/package/package").mkdir(parents=True)
        shutil.copy2(self.deb, tree / "build/package/package" / self.deb.name)
        return admin

    def make_hosts(self, cgi_roles, second_gateway=False):
        """The administrator's machine, the proxy, the CGI host (which makes
        the key) and the gateway host (and a second one, which only holds
        the key), fresh."""
        self.admin_host()
        made = [("proxy", ()), ("cgi", cgi_roles + ("keyhost",)), ("gateway", ("rotating-gateway",))]
        if second_gateway:
            made.append(("gateway2", ("gateway", "other-gateway")))
        for name, roles in made:
            self.hosts[name] = GuideHost(self, name, roles)
        self.variables.update(CGI_HOSTS=ADDRESSES["cgi"], PROXY_HOSTS=ADDRESSES["proxy"],
                              GATEWAY_HOSTS=" ".join(ADDRESSES[n] for n in self.GATEWAYS if n in self.hosts))

    def deploy(self):
        """docs/deploy.md's blocks, in order, on the hosts of their roles;
        then the gateway's service started as the guide's parameters say."""
        self.doing = "the blocks of deploy.md"
        ran = guide.run_doc("deploy.md", list(self.hosts.values()), self.block_variables("deploy.md"), log=say)
        self.assertIn("install", ran)
        # Each host's key is the one the administrator's machine took for it:
        # the fingerprint each host printed, beside its address.
        seen = self.outputs[("ssh-known-hosts", "admin")]
        for name in [n for n in self.hosts if n != "admin"]:
            printed = re.findall(r"^256 (SHA256:\S+) .*\(ED25519\)$", self.outputs[("ssh-host", name)], re.M)[-1]
            self.assertRegex(seen, rf"(?m)^{re.escape(ADDRESSES[name])} ED25519 {re.escape(printed)}$")
        # A gateway host's check is the module's alone: no CGI's file shown as ok.
        for name in [n for n in self.GATEWAYS if n in self.hosts]:
            checked = self.outputs[("check-gateway", name)]
            self.assertNotRegex(checked, r"(?m)^\w+: (settings|proxies|junctions|log|sign-key) ", checked)
            self.assertRegex(checked, r"(?m)^ok: module-log \S+: sapgw may write it$", checked)
        # No mail server from the package's recommendations.
        for name in [n for n in self.hosts if n not in ("proxy", "admin")]:
            listed = self.hosts[name].sh("dpkg-query -W -f='${Package} ${Status}\\n' exim4-daemon-light bsd-mailx "
                                         "2>/dev/null || true")
            self.assertNotIn("install ok installed", listed, f"a mail server on the {name} host")
        self.start_gateway()

    def find_agent(self):
        """The socket of the agent that the administrator's block started:
        the one the next blocks of that machine's shell would have."""
        found = sorted((self.hosts["admin"].root / "tmp").glob("ssh-*/agent.*"))
        self.assertEqual(len(found), 1, f"the agent's sockets on the administrator's machine: {found}")
        self.agent = "/" + str(found[0].relative_to(self.hosts["admin"].root))

    def check_gateways(self, after):
        """Fails the scenario where a gateway host can log in to a CGI host
        or holds a signing key: a root login tried from each gateway host to
        each CGI host, and every file a gateway host has written (its
        overlay's upper layer) read for a signing key any CGI host has held
        and for an ssh private key that a CGI host authorizes."""
        cgis = [self.hosts[n] for n in ("cgi",) if n in self.hosts]
        gateways = [self.hosts[n] for n in self.GATEWAYS if n in self.hosts]
        authorized = set()
        for host in cgis:
            for name in ("tarvolin.sign", "next/tarvolin.sign"):
                path = host.root / ETC.lstrip("/") / name
                if path.is_file():
                    text = path.read_bytes().strip()
                    self.signing_keys |= {text, reference.b64decode(text.decode())}
            for path in (host.dir / "upper").rglob("authorized_keys*"):
                for line in path.read_text(errors="replace").splitlines():
                    authorized |= set(re.findall(r"\b(?:ssh-\S+|ecdsa-\S+|sk-\S+) (AAAA[A-Za-z0-9+/=]+)", line))
        problems = []
        for gateway in gateways:
            scanned = self.scanned.setdefault(gateway.name, {})
            keys = self.gateway_keys.setdefault(gateway.name, {})
            upper = gateway.dir / "upper"
            present = set()
            for folder, _, files in os.walk(upper):
                for name in files:
                    path = os.path.join(folder, name)
                    st = os.lstat(path)
                    if not stat.S_ISREG(st.st_mode):
                        continue
                    present.add(path)
                    shown = "/" + os.path.relpath(path, upper)
                    if name.startswith("tarvolin.sign"):
                        problems.append(f"the {gateway.name} host holds {shown}")
                    seen = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
                    if scanned.get(path) == (seen, len(self.signing_keys)):
                        continue
                    scanned[path] = (seen, len(self.signing_keys))
                    data = Path(path).read_bytes()
                    if any(k in data for k in self.signing_keys):
                        problems.append(f"the {gateway.name} host's {shown} holds a signing key")
                    keys[path] = private_key_publics(data)
            for path in set(keys) - present:
                del keys[path], scanned[path]
            for path, publics in keys.items():
                shown = "/" + os.path.relpath(path, upper)
                if publics & authorized:
                    problems.append(f"the {gateway.name} host's {shown} is a key a CGI host lets log in as root")
        logins = []

        def try_login(gateway, cgi):
            if not (gateway.root / "usr/bin/ssh").exists():
                return
            done = subprocess.run(gateway.command(LOGIN_TRY.format(address=cgi.address)), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            logins.append((gateway.name, cgi.name, done.returncode, done.stdout.strip()))
        tries = [threading.Thread(target=try_login, args=(g, c)) for g in gateways for c in cgis]
        for t in tries:
            t.start()
        for t in tries:
            t.join()
        for gateway, cgi, status, said in logins:
            if status == 0 or "Permission denied" not in said and "Connection refused" not in said:
                problems.append(f"ssh from the {gateway} host to the {cgi} host: exit {status}: {said[-300:]}")
        say(f"-- after {after}: " + "; ".join(f"ssh {g} -> {c}: exit {st}, {said.splitlines()[-1] if said else ''}"
                                             for g, c, st, said in logins) +
            f"; {len(self.signing_keys) // 2} signing key(s) looked for on the gateway hosts")
        if problems:
            self.fail_doing(f"after {after}:\n" + "\n".join(problems))

    def gateway_params(self, extra=(), doc="deploy.md", name="debian"):
        """The parameters of the guide's block `<!-- gateway parameters: NAME -->` in `doc`, then `extra`."""
        text = (guide.DOCS / doc).read_text()
        block = re.search(rf"<!-- gateway parameters: {name} -->\s*\n *```text\n(.*?)\n *```", text, re.S).group(1)
        return [tuple(line.split(None, 1)) for line in block.splitlines() if line.strip()] + list(extra)

    def gateway_command(self, extra=()):
        """The guide's command that starts the gateway double, as its
        account runs it, with its parameters and `extra` ones; its
        parameters are the parameter file's lines."""
        block = next(b for b in guide.blocks("deploy.md") if b.name == "gateway-double-start")
        line = block.text.replace("\\\n", " ")
        command = re.search(r'runuser -u "\$GATEWAY_ACCOUNT" -- (.+?) >>', line).group(1)
        command = " ".join(command.split())
        params = [tuple(p.split("=", 1)) for p in re.findall(r"--param '([^']*)'", command)]
        self.assertEqual([(k, v.strip()) for k, v in self.gateway_params()], params, block.text)
        self.assertIn(f"--port {GATEWAY_PORT} ", command)
        return command + "".join(f" --param '{k}={v}'" for k, v in extra)

    def start_gateway(self, extra=(), clock_shift=0):
        """The gateway's service (re)started by the guide's command, as its
        account with the groups the account has now, as a service start
        gives them (the clock moved by the test's own library)."""
        gateway = self.hosts["gateway"]
        for proc in gateway.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=30)
        gateway.procs = []
        # The old service gone from the port first: a new one started while
        # the old one still listens fails to bind, and the old one's port
        # would pass for the new one's.
        self.wait_for("gateway", GATEWAY_PORT, listening=False)
        env = []
        if clock_shift:
            shutil.copy2(self.clock_shift, gateway.root / "srv/gateway/clock_shift.so")
            env = [("LD_PRELOAD", "/srv/gateway/clock_shift.so"), ("TARVOLIN_CLOCK_SHIFT", str(clock_shift))]
        gateway.start(self.gateway_command(extra), "gateway", user=VARIABLES["GATEWAY_ACCOUNT"], env=env)
        self.wait_for("gateway", GATEWAY_PORT)
        if gateway.procs[-1].poll() is not None:
            self.fail_doing(f"the gateway's service stopped at start (status {gateway.procs[-1].returncode})")

    def wait_for(self, name, port, listening=True):
        """Until something listens on `port` of the host `name` (or, without
        `listening`, until nothing does); a minute at most."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if (port in {p for _, p in self.hosts[name].listening()}) == listening:
                return
            time.sleep(0.05)
        if not listening:
            self.fail_doing(f"port {port} of the {name} host still listened on after its service stopped")
        log = self.hosts[name].root / "tmp" / f"{name}.out"
        self.fail_doing(f"nothing listens on port {port} of the {name} host\n"
                  f"{log.read_text()[-2000:] if log.exists() else ''}")

    def request(self, what, namespace=None):
        namespace = namespace or self.client
        target = f"the {NAMES.get(what['host'], what['host'])} host ({what['host']}:{what['port']})"
        asked = f"{what['kind']} request as {what['user']} to {target}"
        try:
            done = subprocess.run(["nsenter", namespace.net, sys.executable, __file__, "--client", json.dumps(what)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=180,
                                  env=dict(os.environ, PYTHONPATH=str(HERE.parent)))
        except subprocess.TimeoutExpired:
            self.fail_doing(f"{asked}: no answer in 180 s")
        if done.returncode != 0:
            self.fail_doing(f"{asked}: {target} did not answer as it should:\n{done.stdout[-3000:]}")
        answer = json.loads(done.stdout)
        if answer.get("status") == 502:
            # nginx's error log names the server behind it that did not answer.
            errors = self.hosts["proxy"].root / "var/log/nginx/error.log"
            said = errors.read_text(errors="replace").splitlines()[-3:] if errors.exists() else []
            self.fail_doing(f"{asked}: the proxy answered 502: the CGI host or the gateway host behind it did not "
                            f"answer; the proxy's error log ends:\n" + "\n".join(said))
        return answer

    def logon(self, user="jsmith", again=False):
        """A logon through the proxy; with `again`, its page posted a second time too."""
        return self.request({"kind": "logon", "host": ADDRESSES["proxy"], "port": 80, "user": user, "again": again})

    def decode(self, token, user="jsmith"):
        return self.hosts["gateway"].sh(f"tarvolin_admin decode '{token}' --user {user}", check=False)

    def assert_logon_works(self):
        """Through the proxy: a token that decode accepts and the gateway
        takes; straight from another address, no token; every server up."""
        answer = self.logon()
        self.assertTrue(answer["token"] and answer["token"] != "NULL", answer)
        self.assertRegex(self.decode(answer["token"]), r"verdict\s*:?\s*accepted")
        self.assertEqual((answer["status"], "Logged on" in answer["page"]), (200, True), answer)
        for port in (8080, 80):
            direct = self.request({"kind": "direct", "host": ADDRESSES["cgi"], "port": port, "user": "admin"})
            self.assertIn(direct["status"], (403, 404, "refused"), direct)
            self.assertIsNone(direct["token"], direct)
        self.wait_for("proxy", 80)
        self.wait_for("cgi", 8080)
        self.wait_for("gateway", GATEWAY_PORT)

    # ---- the scenarios ----

    def test_apache_cgi_host_nginx_proxy(self):
        self.make_hosts(("cgi-apache",))
        self.deploy()
        self.assert_logon_works()
        # Debian's default site still answers on port 80 of the CGI host.
        self.wait_for("cgi", 80)
        # What the security notes say of the proxy host: a process there
        # that names a user gets a token for that user.
        minted = self.request({"kind": "direct", "host": ADDRESSES["cgi"], "port": 8080, "user": "admin"},
                              self.hosts["proxy"].ns)
        self.assertRegex(self.decode(minted["token"], "admin"), r"verdict\s*:?\s*accepted")

    def run_doc(self, doc, only=None):
        self.doing = f"the blocks of {doc}" + (f" starting {only}" if only else "")
        ran = guide.run_doc(doc, list(self.hosts.values()), self.block_variables(doc), only=only, log=say)
        self.assertTrue(ran, f"no block of {doc} starting {only} ran")
        return ran

    def check_value(self, name, previous=False):
        info = self.hosts[name].sh("tarvolin_admin key-info", check=False)
        label = "previous key check value" if previous else "key check value"
        found = re.search(rf"^{label}\s*:?\s*([0-9A-F]{{6}})", info, re.M)
        return found.group(1) if found else None

    def format_of(self, token):
        return re.search(r"format\s*:?\s*(\S+)", self.decode(token)).group(1)

    def test_rotations_and_the_moves_to_2_0_and_3_0(self):
        self.make_hosts(("cgi-apache", "cgi-1.0"), second_gateway=True)
        self.deploy()
        self.assert_logon_works()
        old = self.check_value("cgi")
        self.assertEqual({self.check_value(n) for n in self.key_hosts()}, {old})

        # rotation.md, step by step, a logon after each.
        self.run_doc("rotation.md", "step1-")
        new = self.check_value("gateway")
        self.assertNotEqual(new, old)
        self.assertEqual(self.check_value("gateway", previous=True), old)
        self.assertRegex(self.outputs[("step1-rotate", "gateway")], r"previous key honoured now\s*:?\s*yes")
        self.assert_logon_works()
        module_log = self.hosts["gateway"].root / MODULE_LOG.lstrip("/")
        self.assertIn(b"Token accepted under the previous key", module_log.read_bytes())
        self.failing_copies_change_nothing()
        self.run_doc("rotation.md", "step2-")
        self.assertEqual((self.check_value("gateway2"), self.check_value("gateway2", previous=True)), (new, old))
        self.run_doc("rotation.md", "step3-")
        self.assertEqual(self.check_value("cgi"), new)
        self.assert_logon_works()
        self.run_doc("rotation.md", "step5-")
        self.assertEqual({self.check_value(n) for n in self.key_hosts()}, {new})
        self.assertEqual({self.check_value(n, previous=True) for n in self.key_hosts()}, {None})
        self.assert_logon_works()

        # tokens.md: a fleet that issues 1.0 (its own block for that), then
        # its three steps.
        self.run_doc("tokens.md", "off-")
        answer = self.logon()
        self.assertEqual(self.format_of(answer["token"]), "1.0")
        self.assertIn("Logged on", answer["page"])
        self.run_doc("tokens.md", "by-hand")
        by_hand = re.search(r'value="([^"]+)"', self.outputs[("by-hand", "cgi")]).group(1)
        self.assertRegex(self.decode(by_hand), r"verdict\s*:?\s*accepted")
        self.run_doc("tokens.md", "step1-")
        for name in ("gateway", "gateway2"):
            self.assertEqual(len(re.findall(r"verdict\s*:?\s*accepted", self.outputs[("step1-check", name)])), 2)
        self.assert_logon_works()
        self.run_doc("tokens.md", "step2-")
        self.assertRegex(self.outputs[("step2-check", "cgi")], r"format\s*:?\s*2\.0")
        answer = self.logon()
        self.assertEqual((self.format_of(answer["token"]), "Logged on" in answer["page"]), ("2.0", True), answer)
        # Step 3: the parameter on the gateway, whose service is restarted.
        self.start_gateway(extra=[("~kx_auth_token_min_version", "2.0")])
        self.run_doc("tokens.md", "step3-")
        for name in ("gateway", "gateway2"):
            # The guide's grep keeps the 1.0 token's reason line alone (a
            # line decode gives a refused token only): below-min-version,
            # then the 2.0 token's whole answer.
            out = self.outputs[("step3-check", name)]
            self.assertEqual(re.findall(r"reason code\s*:?\s*(\S+)", out), ["below-min-version", "accepted"], out)
            self.assertEqual(re.findall(r"verdict\s*:?\s*(\S+)", out), ["accepted"], out)
        self.assert_logon_works()
        self.move_to_3_0()
        self.rotate_the_pair()
        self.move_to_3_1()
        self.the_gateway_checks_catch_what_they_look_for()
        # The CGI's log stayed the web server's account's.
        self.assertEqual(self.hosts["cgi"].sh(f"stat -c %U {CGI_LOG}").strip(), "www-data")

    GATEWAYS = ("gateway", "gateway2")

    def key_hosts(self):
        """The hosts that hold keys: the CGI and gateway hosts."""
        return [n for n in self.hosts if n not in ("proxy", "admin")]

    def key_folder(self, name):
        """Every file of a host's key folder: its bytes, owner, group and mode."""
        folder = self.hosts[name].root / ETC.lstrip("/")
        return {p.name: (p.read_bytes(), self.modes(name, p.name)[p.name]) for p in sorted(folder.iterdir())}

    def failing_copies_change_nothing(self):
        """rotation.md's step 2, pasted as it stands (no set -e of the
        test's), where a copy fails: the block stops at it, exits non-zero,
        and the other gateway host keeps the key folder it had (never the
        new key without the previous one)."""
        block = next(b for b in guide.blocks("rotation.md") if b.name == "step2-copy")
        admin, rotating, other = self.hosts["admin"], self.hosts["gateway"], self.hosts["gateway2"]
        previous = f"{ETC}/tarvolin.key.previous"
        cases = (("the rotating host's previous key file is not there", "No such file",
                  lambda: rotating.sh(f"mv {previous} {previous}.aside"),
                  lambda: rotating.sh(f"mv {previous}.aside {previous}")),
                 ("the other gateway host does not answer", "Connection refused",
                  lambda: other.sh("/etc/init.d/ssh stop"), lambda: other.sh("/etc/init.d/ssh start")))
        before = self.key_folder("gateway2")
        self.assertNotIn("tarvolin.key.previous", before)
        for what, said, make, mend in cases:
            with self.subTest(what):
                self.doing = f"rotation.md step2-copy, pasted, where {what}"
                make()
                try:
                    out = admin.run_block(block, pasted=True, check=False)
                finally:
                    mend()
                self.assertNotEqual(admin.status, 0, out)
                self.assertIn(said, out)
                self.assertEqual(self.key_folder("gateway2"), before, what)

    def module_log(self):
        return (self.hosts["gateway"].root / MODULE_LOG.lstrip("/")).read_bytes()

    def modes(self, name, *files):
        """{file: "owner:group mode"} in the key folder of a host; None for a file not there."""
        root = self.hosts[name].root / ETC.lstrip("/")
        found = {}
        for f in files:
            path = root / f
            if path.exists():
                st = path.stat()
                host = self.hosts[name]
                found[f] = f"{hosts.id_name(host, 'passwd', st.st_uid)}:{hosts.id_name(host, 'group', st.st_gid)} " \
                           f"{st.st_mode & 0o7777:o}"
            else:
                found[f] = None
        return found

    def public_check_values(self, out):
        return (re.findall(r"^public key check value\s*:?\s*([0-9A-F]{6})", out, re.M),
                re.findall(r"^previous public key check value\s*:?\s*([0-9A-F]{6})", out, re.M))

    def move_to_3_0(self):
        """tokens.md's five steps from 2.0 to 3.0, on a fleet that issues 2.0
        and whose gateways take 2.0 at least."""
        self.run_doc("tokens.md", "v3-step1-")
        self.start_gateway(extra=[("~kx_auth_token_min_version", "2.0")])  # step 1's restart
        for name in self.GATEWAYS:
            self.assertIn("3.0 (signed)", self.outputs[("v3-step1-upgrade", name)])
            self.assertRegex(self.outputs[("v3-step1-check", name)], r"verdict\s*:?\s*accepted")

        self.run_doc("tokens.md", "v3-step2-")
        made = self.outputs[("v3-step2-make", "cgi")]
        pair = self.public_check_values(made)[0]
        self.assertEqual(len(set(pair)), 1, made)
        self.assertRegex(made, r"www-data may read the key file\s*:?\s*yes")
        self.assertEqual(self.modes("cgi", "tarvolin.sign", "tarvolin.pub"),
                         {"tarvolin.sign": "root:tarvolin 640", "tarvolin.pub": "root:tarvolin 640"})
        for name in self.GATEWAYS:
            copied = self.outputs[("v3-step2-pub-check", name)]
            self.assertEqual(self.public_check_values(copied)[0], pair[:1], copied)
            self.assertRegex(copied, r"sapgw may read the key file\s*:?\s*yes")
            self.assertEqual(self.modes(name, "tarvolin.pub", "tarvolin.sign"),
                             {"tarvolin.pub": "root:tarvolin 640", "tarvolin.sign": None})
            checked = self.outputs[("v3-step2-check", name)]
            self.assertRegex(checked, r"format\s*:?\s*3\.0 \(signed\)")
            self.assertRegex(checked, r"signature\s*:?\s*verifies\n")
            self.assertRegex(checked, r"verdict\s*:?\s*accepted")
        answer = self.logon()
        self.assertEqual((self.format_of(answer["token"]), "Logged on" in answer["page"]), ("2.0", True), answer)

        self.run_doc("tokens.md", "v3-step3-")
        self.assertRegex(self.outputs[("v3-step3-check", "cgi")], r"format\s*:?\s*3\.0 \(signed\)")
        self.assertNotIn("signing key", (self.hosts["cgi"].root / CGI_LOG.lstrip("/")).read_text())
        self.assert_logon_works()
        self.assertEqual(self.format_of(self.logon()["token"]), "3.0")

        # Step 4: the parameter on the gateway, whose service is restarted.
        self.start_gateway(extra=[("~kx_auth_token_min_version", "3.0")])
        self.run_doc("tokens.md", "v3-step4-")
        for name in self.GATEWAYS:
            out = self.outputs[("v3-step4-check", name)]
            self.assertEqual(re.findall(r"reason code\s*:?\s*(\S+)", out), ["below-min-version", "accepted"], out)
            self.assertEqual(re.findall(r"verdict\s*:?\s*(\S+)", out), ["accepted"], out)
        self.assert_logon_works()
        # A 2.0 token posted to the gateway (the CGI set back by step 2's
        # own block of the move to 2.0) is refused, with the line that says why.
        self.run_doc("tokens.md", "step2-set")
        refused = self.refused()
        self.assertEqual(self.format_of(refused["token"]), "2.0")
        self.assertIn(b"Token version 2.0 refused: ~kx_auth_token_min_version is 3.0.", self.module_log())
        self.run_doc("tokens.md", "v3-step3-set")

        self.run_doc("tokens.md", "v3-step5-")
        for name in self.GATEWAYS:
            self.assertEqual(self.modes(name, "tarvolin.key", "tarvolin.key.previous", "tarvolin.sign", "tarvolin.pub"),
                             {"tarvolin.key": None, "tarvolin.key.previous": None, "tarvolin.sign": None,
                              "tarvolin.pub": "root:tarvolin 640"})
        self.assert_logon_works()

    def rotate_the_pair(self):
        """tokens.md's rotation of the pair, a logon after each step."""
        self.run_doc("tokens.md", "pair-rotate")
        new, old = self.public_check_values(self.outputs[("pair-rotate", "cgi")])
        self.assertEqual((len(set(new)), len(old)), (1, 1))
        self.assertNotEqual(new[0], old[0])
        self.assert_logon_works()
        self.run_doc("tokens.md", "pair-step1-")
        for name in self.GATEWAYS:
            out = self.outputs[("pair-step1-check", name)]
            self.assertEqual(self.public_check_values(out), (new[:1], old), out)
            self.assertRegex(out, r"previous public key honoured now\s*:?\s*yes")
        # The CGI still signs with the old key: taken under the previous public key.
        self.assert_logon_works()
        self.assertIn(b"Token accepted under the previous public key", self.module_log())
        self.run_doc("tokens.md", "pair-step2-")
        # key-info of the signing key, and decode of the token it signs, name NEW alone.
        self.assertEqual(set(self.public_check_values(self.outputs[("pair-step2-check", "cgi")])[0]), set(new))
        self.assertRegex(self.outputs[("pair-step2-check", "cgi")], r"accepted under\s*:?\s*the public key")
        self.assertFalse((self.hosts["cgi"].root / ETC.lstrip("/") / "next").exists())
        self.assertEqual(self.modes("cgi", "tarvolin.sign"), {"tarvolin.sign": "root:tarvolin 640"})
        self.assert_logon_works()
        self.run_doc("tokens.md", "pair-step3-")
        for name in self.GATEWAYS:
            out = self.outputs[("pair-step3-remove", name)]
            self.assertEqual(self.public_check_values(out), (new[:1], []), out)
        self.assert_logon_works()

    def move_to_3_1(self):
        """tokens.md's three steps from 3.0 to 3.1, on a fleet that issues 3.0
        and whose gateways take 3.0 alone; then a logon's page posted twice."""
        for name in self.GATEWAYS:  # the new release's package, in the current folder
            shutil.copy(self.deb, self.hosts[name].root / "root" / self.deb.name)
        three = [("~kx_auth_token_min_version", "3.0")]
        self.run_doc("tokens.md", "v31-step1-")
        self.start_gateway(extra=three)  # step 1's restart
        for name in self.GATEWAYS:
            self.assertIn("3.1 (signed, bound)", self.outputs[("v31-step1-upgrade", name)])
            out = self.outputs[("v31-step1-check", name)]
            self.assertRegex(out, r"format\s*:?\s*3\.1 \(signed, bound\)")
            self.assertRegex(out, r"audience\s*:?\s*/sap\n")
            self.assertRegex(out, r"nonce\s*:?\s*[0-9a-f]{32}\n")
            self.assertRegex(out, r"verdict\s*:?\s*accepted")
        self.assert_logon_works()

        self.run_doc("tokens.md", "v31-step2-")
        checked = self.outputs[("v31-step2-check", "cgi")]
        self.assertRegex(checked, r"format\s*:?\s*3\.1 \(signed, bound\)")
        self.assertRegex(checked, r"verdict\s*:?\s*accepted")
        self.assertEqual(self.format_of(self.logon()["token"]), "3.1")
        self.assert_logon_works()

        # Step 3: the store's folder, the tokens judged, then the parameters
        # on the gateway, whose service is restarted.
        self.run_doc("tokens.md", "v31-step3-")
        for name in self.GATEWAYS:
            self.assertIn("none yet", self.outputs[("v31-step3-store", name)])
            out = self.outputs[("v31-step3-check", name)]
            self.assertEqual(re.findall(r"reason code\s*:?\s*(\S+)", out),
                             ["accepted", "wrong-audience", "below-min-version"], out)
        self.start_gateway(extra=three + self.gateway_params(doc="tokens.md", name="v31"))
        first = self.logon(again=True)
        self.assertEqual((first["status"], "Logged on" in first["page"]), (200, True), first)
        self.assertEqual(self.format_of(first["token"]), "3.1")
        self.assertNotIn("Logged on", first["again"]["page"], first["again"])
        self.assertIn(b"Token already used at", self.module_log())
        explained = self.hosts["gateway"].sh(f"tarvolin_admin explain {MODULE_LOG} | tail -n 20")
        self.assertRegex(explained, r"reason code\s*:?\s*replayed")
        # A second logon of the same user is another token, taken.
        self.assert_logon_works()
        stored = self.hosts["gateway"].sh("tarvolin_admin check --store /var/lib/tarvolin/replay.store "
                                          f"--reader {VARIABLES['GATEWAY_ACCOUNT']}", check=False)
        self.assertIn("a replay store of format 1", stored)

    def the_gateway_checks_catch_what_they_look_for(self):
        """What the checks after every block look for, put on the second
        gateway host by hand: the signing key's text under another name,
        then a key of its own that the CGI host lets log in as root. Each
        fails the check; taken away, the check passes again."""
        gateway, cgi = self.hosts["gateway2"], self.hosts["cgi"]
        sign = (cgi.root / ETC.lstrip("/") / "tarvolin.sign").read_bytes()
        (gateway.root / "var/tmp/notes.txt").write_bytes(b"kept for later:\n" + sign)
        with self.assertRaises(AssertionError) as caught:
            self.check_gateways("a copy of tarvolin.sign put on the gateway2 host")
        self.assertIn("the gateway2 host's /var/tmp/notes.txt holds a signing key", str(caught.exception))
        (gateway.root / "var/tmp/notes.txt").unlink()
        gateway.sh("ssh-keygen -q -t ed25519 -N '' -C gateway2 -f /root/.ssh/id_ed25519")
        authorized = cgi.root / "root/.ssh/authorized_keys"
        kept = authorized.read_bytes()
        authorized.write_bytes(kept + (gateway.root / "root/.ssh/id_ed25519.pub").read_bytes())
        with self.assertRaises(AssertionError) as caught:
            self.check_gateways("the gateway2 host's own key authorized on the CGI host")
        self.assertIn("the gateway2 host's /root/.ssh/id_ed25519 is a key a CGI host lets log in as root",
                      str(caught.exception))
        self.assertIn("ssh from the gateway2 host to the cgi host: exit 0", str(caught.exception))
        authorized.write_bytes(kept)
        gateway.sh("rm /root/.ssh/id_ed25519 /root/.ssh/id_ed25519.pub")
        self.check_gateways("both taken away again")

    def refused(self):
        answer = self.logon()
        self.assertNotIn("Logged on", answer["page"], answer)
        return answer

    def test_three_mistakes_and_their_fixes(self):
        self.make_hosts(("cgi-apache",))
        self.deploy()
        self.assert_logon_works()
        gateway, cgi = self.hosts["gateway"], self.hosts["cgi"]

        # A gateway with another key.
        gateway.sh(f"rm {KEY} && tarvolin_keygen {KEY} >/dev/null && chgrp tarvolin {KEY} && chmod 0640 {KEY}")
        self.refused()
        self.run_doc("troubleshooting.md", "look-")
        # A new install issues 2.0: its seal does not hold under the other key.
        self.assertRegex(self.outputs[("look-module-log", "gateway")], r"reason code\s*:?\s*broken-seal")
        self.run_doc("troubleshooting.md", "fix-key-")
        cgi_value = self.outputs[("fix-key-compare", "cgi")]
        self.assertNotEqual(cgi_value, self.outputs[("fix-key-compare", "gateway")])
        self.run_doc("deploy.md", "key-copy")
        self.assertEqual(self.check_value("gateway"), self.check_value("cgi"))
        self.assert_logon_works()

        # Clocks 10 minutes apart: the gateway's 600 seconds behind.
        self.start_gateway(clock_shift=-600)
        self.refused()
        self.run_doc("troubleshooting.md", "look-")
        explained = self.outputs[("look-module-log", "gateway")]
        self.assertRegex(explained, r"reason code\s*:?\s*in-future")
        self.assertRegex(explained, r"60\d seconds ahead")
        self.start_gateway()
        self.assert_logon_works()

        # A key the CGI's account cannot read: www-data left out of the group.
        cgi.sh("deluser www-data tarvolin && /etc/init.d/apache2 restart")
        # What the browser sees says no more than is so: the proxy's own
        # request is refused, so not for coming from elsewhere.
        page = self.refused()["page"]
        self.assertIn("the sign-on service cannot serve requests now; its log says why.", page)
        self.assertNotIn("answers the sign-on proxy only", page)
        self.run_doc("troubleshooting.md", "look-")
        # The key's folder is closed to www-data: whether there is a proxy
        # list cannot be told, so the CGI refuses the request.
        self.assertIn("cannot be read; request refused.", self.outputs[("look-cgi-log", "cgi")])
        self.run_doc("troubleshooting.md", "fix-reader")
        self.assertRegex(self.outputs[("fix-reader-check", "cgi")], r"may read the key file\s*:?\s*no")
        self.assertRegex(self.outputs[("fix-reader", "cgi")], r"may read the key file\s*:?\s*yes")
        # The answer says what it cannot see: the running CGI's groups.
        self.assertIn("keeps the groups it started with", self.outputs[("fix-reader-check", "cgi")])
        self.assert_logon_works()

    def test_lighttpd_cgi_host_nginx_proxy(self):
        self.make_hosts(("cgi-lighttpd",))
        self.deploy()
        self.assert_logon_works()
        # lighttpd listens on CGI_PORT alone: 0.0.0.0 and [::], nothing on 80.
        listening = {p for p in self.hosts["cgi"].listening() if p[1] in (80, 8080)}
        self.assertEqual(listening, {("tcp", 8080), ("tcp6", 8080)})

    def test_the_package_builds_on_a_fresh_debian(self):
        """deploy.md's package build on the administrator's machine, a fresh
        Debian 12 root with the source tree: with the compiler, cmake and
        make alone, the package preset stops at configure, and the check
        the deb target runs first stops too, each naming file and dpkg-dev;
        after the guide's block, which installs them, the package builds
        with the Depends of the package the other scenarios install."""
        admin = self.hosts["admin"] = GuideHost(self, "admin", ("admin", "package-builder"))
        tree = admin.root / TREE.lstrip("/")
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                                stdout=subprocess.PIPE, check=True).stdout.split(b"\0")
        for name in filter(None, listed):
            source = ROOT / name.decode()
            if source.is_file():
                (tree / name.decode()).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, tree / name.decode())
        admin.sh("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                 "--no-install-recommends g++ cmake make >/dev/null")
        self.assertEqual(admin.sh("command -v file dpkg-shlibdeps || true").strip(), "")
        missing = "needs file (package file) and dpkg-shlibdeps (package dpkg-dev), which are not installed"
        for command in ("cmake --preset package", "cmake -P packaging/deb_tools.cmake"):
            out = admin.sh(f"cd {TREE} && {command}", check=False)
            self.assertNotEqual(admin.status, 0, out)
            self.assertIn(missing, " ".join(out.split()), out)
            self.assertIn("apt-get install --no-install-recommends file dpkg-dev", " ".join(out.split()), out)
        self.run_doc("deploy.md", "package-build")
        built = self.outputs[("package-build", "admin")]
        here = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Depends"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        self.assertEqual(re.search(r"^Depends: (.*)$", built, re.M).group(1), here, built)
        self.assertRegex(here, r"\blibc6 \(>= [^)]+\), .*\blibstdc\+\+6 \(>= ")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        client_main(sys.argv[2:])
        sys.exit(0)
    if os.geteuid() != 0:
        print("skipped: the guide's roots need root (debootstrap, chroot, mounts)")
        sys.exit(SKIPPED)
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: no network namespace can be made here")
        sys.exit(SKIPPED)
    runner.test_main(globals(), "--build", "--clock-shift")
