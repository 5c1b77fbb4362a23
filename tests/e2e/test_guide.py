"""The guide run as a new administrator runs it: docs/deploy.md's Debian
blocks (and rotation.md's, tokens.md's and troubleshooting.md's) pasted as
they stand into fresh Debian 12 roots, one root and one network namespace
for each host, with Debian's own packages and their stock configurations.
The blocks are found by their markers (harness/guide.py) and run in the
guides' order; the test sets the variables to its hosts' values, and
differs from a person in two things only: `systemctl ACTION SERVICE` runs
`/etc/init.d/SERVICE ACTION` (no systemd in a root) and `scp root@HOST:FILE
NAME` copies from that host's root (no ssh between them).

Hosts, on a bridge of the test's own (192.0.2.0/24, veth only): the proxy
192.0.2.10, the CGI host 192.0.2.20, the gateway host 192.0.2.30 (the
gateway double, doubles/gateway_http.py with gateway_host and the installed
module, as its own system account sapgw), and a client 192.0.2.99, in a
namespace of its own. apt reaches the host's Debian mirror through a relay
of the test's on the bridge (192.0.2.1), named in each root's /etc/hosts.

Each scenario checks: the logon through the proxy gives a token that
`tarvolin_admin decode` on the gateway host accepts and the gateway
accepts; a direct request from the client with a ZQ-User of its choice
gets no token; every server started.

Needs root and network namespaces: skipped (exit status 77) without.

    PYTHONPATH=tests python3 tests/e2e/test_guide.py --build build/native --clock-shift LIB
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "packaging"))
from harness import guide, hosts, logon, runner

SKIPPED = 77
ETC = "/opt/marlux/kelvandrix/SAP/etc"
KEY = ETC + "/tarvolin.key"
CGI_LOG = "/opt/marlux/kelvandrix/SAP/log/tarvolin.log"
MODULE_LOG = "/var/log/tarvolin/tarvolinauth.log"
LAN = "192.0.2"
ADDRESSES = {"proxy": LAN + ".10", "cgi": LAN + ".20", "gateway": LAN + ".30", "gateway2": LAN + ".31",
             "client": LAN + ".99"}
NAMES = {address: name for name, address in ADDRESSES.items()}
GATEWAY_PORT = 8000
# The values the test gives the guide's variables (the guide's own, but for
# the name of the host that holds the key).
VARIABLES = {"CGI_PORT": "8080", "PROXY_ADDRESS": ADDRESSES["proxy"], "PROXY_PORT": "80",
             "CGI_SERVER": ADDRESSES["cgi"] + ":8080", "GATEWAY": f"{ADDRESSES['gateway']}:{GATEWAY_PORT}",
             "HTPASSWD_FILE": "/etc/nginx/tarvolin.htpasswd", "GATEWAY_ACCOUNT": "sapgw", "KEY_HOST": "cgi"}
# rotation.md's copies come from the gateway host that rotated.
DOC_VARIABLES = {"rotation.md": {"KEY_HOST": "gateway"}}
PASSWORD = "tarvolin"
CGI_TARGET = "/cgi-bin/tarvolin_cgi?path=/sap"
PRELUDE = r"""
systemctl() {
  case "$1" in
    start|stop|restart|reload) /etc/init.d/"$2" "$1" ;;
    *) echo "systemctl $*: the test runs start, stop, restart and reload only" >&2; return 1 ;;
  esac
}
scp() {
  from=${1#*@}
  cp "/run/tarvolin-guide/scp/${from%%:*}/${from#*:}" "$2"
}
"""
OUT = None  # the transcript of every block run


def say(text):
    OUT.say(text)


def transcript():
    return OUT.name if OUT else "(no transcript yet)"


class GuideHost(hosts.Host):
    """A host of the guide's, at its address in ADDRESSES, that runs the
    guide's blocks."""

    def __init__(self, suite, name, roles):
        super().__init__(suite.lan, name, ADDRESSES[name], roles)
        self.suite = suite

    def run_block(self, block):
        """The block as it stands, after the variables, with the two
        stand-ins; the password typed where htpasswd asks for one."""
        known = dict(VARIABLES, **DOC_VARIABLES.get(block.doc, {}))
        for source, path in re.findall(r'scp "?root@\$?\{?(\w+)\}?:([^" ]+)"?', block.text):
            source = known.get(source, source)
            stage = self.root / "run/tarvolin-guide/scp" / source / path.lstrip("/")
            stage.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(self.suite.hosts[source].root / path.lstrip("/"), stage)
        known = dict(VARIABLES, **DOC_VARIABLES.get(block.doc, {}))
        values = "".join(f"{k}='{v}'\n" for k, v in known.items())
        say(f"### {block.doc} {block.name} on {self.name}")
        out = self.sh(PRELUDE + values + "cd /root\nset -e\n" + block.text + "\n", stdin=f"{PASSWORD}\n{PASSWORD}\n",
                      shown=block.text)
        self.suite.outputs[(block.name, self.name)] = out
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
        print(json.dumps({"status": status, "token": token, "page": page.decode("utf-8", "replace")[:3000]}))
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
        from test_deb import build_package
        cls.deb = build_package(build / "deb-package")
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
        self.started = time.monotonic()
        self.doing = "making the hosts"
        say(f"# {self.id()}")
        # What the namespaces that outlive a scenario learnt of the last one's hosts.
        for ns in (self.lan.ns, self.client):
            ns.ip("neigh flush all")

    def tearDown(self):
        for host in self.hosts.values():
            host.close()
        say(f"# {self.id()}: {time.monotonic() - self.started:.0f} s")

    def fail_doing(self, problem):
        """Fails the scenario, saying what it was doing and where its
        transcript is."""
        self.fail(f"{problem}\nduring or after: {self.doing}\ntranscript: {transcript()}")

    def make_hosts(self, cgi_roles, second_gateway=False):
        """The proxy, the CGI host (which makes the key) and the gateway host
        (and a second one, which only holds the key), fresh; the gateway's
        own software (the double) and its account sapgw installed."""
        hosts = [("proxy", ()), ("cgi", cgi_roles + ("keyhost",)), ("gateway", ("keycopy", "rotating-gateway"))]
        if second_gateway:
            hosts.append(("gateway2", ("gateway", "keycopy", "other-gateway")))
        for name, roles in hosts:
            self.hosts[name] = GuideHost(self, name, roles)
        for name in [n for n in self.hosts if n.startswith("gateway")]:
            gateway = self.hosts[name]
            gateway.sh("apt-get update -qq && apt-get install -y -qq --no-install-recommends python3 libstdc++6 "
                       ">/dev/null && adduser --quiet --system --group --no-create-home sapgw")
            srv = gateway.root / "srv/gateway"
            shutil.copytree(ROOT / "doubles", srv / "doubles")
            shutil.copy2(self.build / "gateway_host", srv / "gateway_host")
            shutil.copy2(self.clock_shift, srv / "clock_shift.so")
        for name in self.hosts:
            if name != "proxy":
                shutil.copy(self.deb, self.hosts[name].root / "root" / self.deb.name)

    def deploy(self):
        """docs/deploy.md's blocks, in order, on the hosts of their roles;
        then the gateway's service started as the guide's parameters say."""
        self.doing = "the blocks of deploy.md"
        ran = guide.run_doc("deploy.md", list(self.hosts.values()), VARIABLES, log=say)
        self.assertIn("install", ran)
        # No mail server from the package's recommendations.
        for name in [n for n in self.hosts if n != "proxy"]:
            listed = self.hosts[name].sh("dpkg-query -W -f='${Package} ${Status}\\n' exim4-daemon-light bsd-mailx "
                                         "2>/dev/null || true")
            self.assertNotIn("install ok installed", listed, f"a mail server on the {name} host")
        self.start_gateway()

    def gateway_params(self, extra=()):
        text = (guide.DOCS / "deploy.md").read_text()
        block = re.search(r"<!-- gateway parameters: debian -->\s*\n```text\n(.*?)\n```", text, re.S).group(1)
        return [tuple(line.split(None, 1)) for line in block.splitlines() if line.strip()] + list(extra)

    def start_gateway(self, extra=(), clock_shift=0):
        """The gateway's service (re)started, as its account with the groups
        the account has now, as a service start gives them."""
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
        params = " ".join(f"--param '{k}={v}'" for k, v in self.gateway_params(extra))
        env = [("LD_PRELOAD", "/srv/gateway/clock_shift.so"), ("TARVOLIN_CLOCK_SHIFT", str(clock_shift))] \
            if clock_shift else []
        gateway.start(f"python3 /srv/gateway/doubles/gateway_http.py --bind {gateway.address} --port {GATEWAY_PORT} "
                      f"--cgi-url '{CGI_TARGET}' --host /srv/gateway/gateway_host "
                      f"--module /opt/marlux/kelvandrix/lib/tarvolinauth.so {params}",
                      "gateway", user=VARIABLES["GATEWAY_ACCOUNT"], env=env)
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

    def logon(self, user="jsmith"):
        return self.request({"kind": "logon", "host": ADDRESSES["proxy"], "port": 80, "user": user})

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
        hosts = list(self.hosts.values())
        ran = guide.run_doc(doc, hosts, dict(VARIABLES, **DOC_VARIABLES.get(doc, {})), only=only, log=say)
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
        self.assertEqual({self.check_value(n) for n in self.hosts if n != "proxy"}, {old})

        # rotation.md, step by step, a logon after each.
        self.run_doc("rotation.md", "step1-")
        new = self.check_value("gateway")
        self.assertNotEqual(new, old)
        self.assertEqual(self.check_value("gateway", previous=True), old)
        self.assertRegex(self.outputs[("step1-rotate", "gateway")], r"previous key honoured now\s*:?\s*yes")
        self.assert_logon_works()
        module_log = self.hosts["gateway"].root / MODULE_LOG.lstrip("/")
        self.assertIn(b"Token accepted under the previous key", module_log.read_bytes())
        self.run_doc("rotation.md", "step2-")
        self.assertEqual((self.check_value("gateway2"), self.check_value("gateway2", previous=True)), (new, old))
        self.run_doc("rotation.md", "step3-")
        self.assertEqual(self.check_value("cgi"), new)
        self.assert_logon_works()
        self.run_doc("rotation.md", "step5-")
        self.assertEqual({self.check_value(n) for n in self.hosts if n != "proxy"}, {new})
        self.assertEqual({self.check_value(n, previous=True) for n in self.hosts if n != "proxy"}, {None})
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
        # The CGI's log stayed the web server's account's.
        self.assertEqual(self.hosts["cgi"].sh(f"stat -c %U {CGI_LOG}").strip(), "www-data")

    GATEWAYS = ("gateway", "gateway2")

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
            copied = self.outputs[("v3-step2-pub", name)]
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
            out = self.outputs[("pair-step1-copy", name)]
            self.assertEqual(self.public_check_values(out), (new[:1], old), out)
            self.assertRegex(out, r"previous public key honoured now\s*:?\s*yes")
        # The CGI still signs with the old key: taken under the previous public key.
        self.assert_logon_works()
        self.assertIn(b"Token accepted under the previous public key", self.module_log())
        self.run_doc("tokens.md", "pair-step2-")
        self.assertEqual(self.public_check_values(self.outputs[("pair-step2-copy", "cgi")])[0], new[:1])
        self.assertRegex(self.outputs[("pair-step2-check", "cgi")], r"accepted under\s*:?\s*the public key")
        self.assertFalse((self.hosts["cgi"].root / ETC.lstrip("/") / "next").exists())
        self.assertEqual(self.modes("cgi", "tarvolin.sign"), {"tarvolin.sign": "root:tarvolin 640"})
        self.assert_logon_works()
        self.run_doc("tokens.md", "pair-step3-")
        for name in self.GATEWAYS:
            out = self.outputs[("pair-step3-remove", name)]
            self.assertEqual(self.public_check_values(out), (new[:1], []), out)
        self.assert_logon_works()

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
        self.refused()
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
