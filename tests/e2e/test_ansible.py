"""The fleet as Ansible runs it: deploy/ansible's playbooks, run by Debian's
own ansible-playbook from a controller in a network namespace of its own,
over real ssh, on fresh Debian 12 roots (tests/harness/hosts.py), each
with sshd from Debian's packages and the administrator's key for root.

Hosts, on a bridge of the test's own (192.0.2.0/24): the controller
192.0.2.5, the proxy 192.0.2.10, the CGI hosts 192.0.2.21 (Apache httpd)
and 192.0.2.22 (lighttpd), the gateway hosts 192.0.2.31 and 192.0.2.32
(the gateway double, doubles/gateway_http.py with gateway_host, as the
service sapgw of its own account by doubles/sapgw.init, its parameters in
/etc/sapgw/tarvolinauth.params, set up by docs/deploy.md's blocks), and a
client 192.0.2.99 (a namespace)
that runs the load of logons through the proxy (harness/fleet.py's). The
inventory is deploy/ansible/inventory.example.yml, as docs/deploy.md
shows it; the test adds the package file, a maximum token age of one
minute (the procedures' waits are that and a few seconds) and the
proxy's users.

In order: site.yml from nothing to a working logon through the proxy,
and again with nothing changed; keys.yml, changing nothing; rotate.yml,
then (the inventory set to 3.1) move-to-3.yml from 2.0 to 3.1 in one run,
and rotate-pair.yml, each while the load runs, with no failed logon;
move-to-3.yml again, changing nothing and waiting for nothing; site.yml
and keys.yml once more, changing nothing; a drift on three hosts that
--check --diff reports and leaves as it is, and that site.yml then
undoes; a token posted twice to each gateway host, refused the second
time by its replay store, which its module made. Then: no
gateway host holds the signing key (current or earlier) or the shared
key, none can log in to any host over ssh with anything it holds, and
neither the controller's folders nor the playbooks' output hold a key.

Needs root and network namespaces: skipped (exit status 77) without; and
Debian's ansible and openssh-client (scripts/deps.sh installs them).

    PYTHONPATH=tests python3 tests/e2e/test_ansible.py --build build/native
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "packaging"))
from harness import guide, hosts, runner

SKIPPED = 77
PLAYBOOKS = ROOT / "deploy" / "ansible"
INVENTORY = PLAYBOOKS / "inventory.example.yml"
ETC = "opt/marlux/kelvandrix/SAP/etc"
LAN = "192.0.2"
CONTROLLER = LAN + ".5"
CLIENT = LAN + ".99"
GATEWAY_PORT = 8000
CGI_TARGET = "/cgi-bin/tarvolin_cgi?path=/sap"
GATEWAY_PARAMS = "etc/sapgw/tarvolinauth.params"
STORE = "/var/lib/tarvolin/replay.store"
MODULE_LOG = "/var/log/tarvolin/tarvolinauth.log"
OUT = None


def say(text):
    OUT.say(text)


def load_main(argv):
    """In the client's namespace: logons through the proxy by harness/fleet's
    load, until SIGTERM (or `count` logons); the running tally in the status
    file, the last one on standard output."""
    from harness import fleet
    what = json.loads(argv[0])
    # The fleet as the load's clients see it: the proxy alone. Its playbooks
    # take a gateway out of the upstream themselves, so a logon begins and
    # ends without waiting on anything of the test's.
    proxy = types.SimpleNamespace(port=80, address=what["proxy"], cgi_path=CGI_TARGET.split("?")[0],
                                  logon_begins=lambda junction: None, logon_ends=lambda junction: None)
    status = Path(what["status"])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    load = fleet.Load(proxy, what["clients"], limit=3600)
    with load:
        while not stop:
            if not any(t.is_alive() for t in load.threads):
                # Every client stopped on an error of its own (printed above):
                # no tally will grow any more.
                sys.exit("the load's clients all stopped")
            with load.lock:
                results = list(load.results)
            tally = fleet.tally(results)
            tally["detail"] = sorted({r.detail for r in results if r.outcome == "error"})[:5]
            temporary = status.with_suffix(".new")
            temporary.write_text(json.dumps(tally))
            temporary.replace(status)
            if what.get("count") and len(results) >= what["count"]:
                break
            time.sleep(0.2)
    results = load.results
    tally = fleet.tally(results)
    tally["detail"] = sorted({r.detail for r in results if r.outcome == "error"})[:5]
    print(json.dumps(tally))


class Load:
    """The load of logons, run in the client's namespace while a playbook runs."""

    def __init__(self, suite, clients=4, count=0):
        self.suite, self.count = suite, count
        self.status = suite.work / f"load-{time.monotonic_ns()}.json"
        what = {"proxy": suite.addresses["proxy"], "clients": clients, "status": str(self.status), "count": count}
        self.proc = subprocess.Popen(["nsenter", suite.client.net, sys.executable, __file__, "--load", json.dumps(what)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=dict(os.environ, PYTHONPATH=str(HERE.parent)))

    def tally(self):
        try:
            return json.loads(self.status.read_text())
        except (OSError, ValueError):
            return {"logons": 0}

    def wait_for(self, more, timeout=300):
        """Until `more` further logons have ended (and, of them, at least one accepted)."""
        goal = self.tally()["logons"] + more
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"the load stopped: {self.proc.stdout.read()[-3000:]}")
            if self.tally()["logons"] >= goal:
                return
            time.sleep(0.2)
        raise AssertionError(f"fewer than {more} logons in {timeout} s: {self.tally()}")

    def stop(self):
        """The tally: of all logons until now (or, with `count`, once that many have ended)."""
        if self.proc.poll() is None and not self.count:
            self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=300)
        self.status.unlink(missing_ok=True)
        try:
            return json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise AssertionError(f"the load ended without its tally: {out[-3000:]}")


def replay_main(argv):
    """In the client's namespace: the token of one logon through the proxy
    (its logon page), then posted twice straight to each gateway host (as a
    captured token would be); {gateway: [what each post got]}."""
    from harness import fleet, logon
    what = json.loads(argv[0])
    user, password = fleet.USERS[0]
    session = logon.Session(logon.Connection(80, 60, what["proxy"]), user, password)
    response, _ = session.call("GET", CGI_TARGET)
    response, _ = session.call("GET", urllib.parse.urlsplit(response.headers.get("Location", "")).path)
    response, page = session.call("GET", CGI_TARGET)
    values = dict(logon.logon_form(page)[1])
    gateway = types.SimpleNamespace(port=GATEWAY_PORT, junction="/sap")
    print(json.dumps({name: [fleet.direct_logon(gateway, values["~login"], values["~password"], address)
                             for _ in range(2)]
                      for name, address in what["gateways"].items()}))


def run_in(namespace, command):
    done = subprocess.run(["nsenter", namespace.net] + command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=str(HERE.parent)))
    if done.returncode != 0:
        raise AssertionError(f"{command} in the client's namespace: exit {done.returncode}\n{done.stdout[-3000:]}")
    return done.stdout


def recap(output):
    """{host: {ok, changed, unreachable, failed, skipped, ...}} of a run's PLAY RECAP."""
    found = {}
    for host, counts in re.findall(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$", output, re.M):
        found[host] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", counts)}
    return found


def tree(root):
    """{path: (mode, owner, group, sha256)} of every file under `root` (an
    overlay's upper folder: what the host wrote)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(folder) / name
            st = path.lstat()
            digest = ""
            if path.is_file() and not path.is_symlink():
                digest = hashlib.sha256(path.read_bytes()).hexdigest()
            elif path.is_symlink():
                digest = os.readlink(path)
            found[str(path.relative_to(root))] = (st.st_mode, st.st_uid, st.st_gid, digest)
    return found


def names(root):
    """Every path under `root`, whiteouts of removed files too."""
    return [str(Path(folder) / n) for folder, dirs, files in os.walk(root) for n in dirs + files]


def files_holding(root, needles, skip=()):
    """The files under `root` that hold any of the byte strings `needles`."""
    held = []
    for folder, dirs, files in os.walk(root):
        for name in files:
            path = Path(folder) / name
            if path.is_symlink() or not path.is_file() or any(str(path).startswith(str(s)) for s in skip):
                continue
            try:
                data = path.read_bytes()
            except OSError:
                continue
            if any(n in data for n in needles):
                held.append(str(path))
    return held


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global OUT
        build = Path(ARGS.build).resolve()
        cls.work = build / "ansible"
        cls.work.mkdir(exist_ok=True)
        OUT = hosts.Transcript(cls.work / "transcript.txt")
        cls.started = time.monotonic()
        from test_deb import built_package
        cls.deb = built_package(build / "deb-package")
        say(f"# the .deb: {cls.deb} ({time.monotonic() - cls.started:.0f} s)")
        cls.build = build
        cls.lan = hosts.Lan(cls.work, OUT, LAN)
        cls.hosts = {}
        cls.client = cls.controller = None

    @classmethod
    def tearDownClass(cls):
        for host in cls.hosts.values():
            host.close()
        for ns in (cls.client, cls.controller):
            if ns:
                ns.close()
        cls.lan.close()
        say(f"# the whole test: {time.monotonic() - cls.started:.0f} s")
        OUT.close()

    # ---- the hosts as they are handed over: Debian, sshd, the admin's key ----

    def inventory(self):
        """{name: (address, group)} of the example inventory."""
        text = INVENTORY.read_text()
        found, group = {}, None
        for line in text.splitlines():
            g = re.match(r"^    (tarvolin_\w+):$", line)
            if g:
                group = g.group(1)
            h = re.match(r"^\s+(\w+): \{ansible_host: ([\d.]+)", line)
            if h:
                found[h.group(1)] = (h.group(2), group)
        return found

    def make_hosts(self):
        inventory = self.inventory()
        self.addresses = {name: address for name, (address, _) in inventory.items()}
        self.groups = {}
        for name, (_, group) in inventory.items():
            self.groups.setdefault(group, []).append(name)
        self.controller_dir = self.work / "controller"
        shutil.rmtree(self.controller_dir, ignore_errors=True)
        (self.controller_dir / "home").mkdir(parents=True)
        (self.controller_dir / "tmp").mkdir()
        key = self.controller_dir / "id_ed25519"
        hosts.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "the administrator", "-f", str(key)])
        public = Path(str(key) + ".pub").read_text()
        known = []
        for name, address in self.addresses.items():
            host = hosts.Host(self.lan, name, address, (), archives=self.work / "archives" / name)
            self.hosts[name] = host
            host.sh("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                    "--no-install-recommends openssh-server >/dev/null && mkdir -p -m 0700 /root/.ssh")
            (host.root / "root/.ssh/authorized_keys").write_text(public)
            os.chmod(host.root / "root/.ssh/authorized_keys", 0o600)
            host.sh("/etc/init.d/ssh start >/dev/null; /etc/init.d/ssh status")
            for kind in ("ed25519",):
                line = (host.root / f"etc/ssh/ssh_host_{kind}_key.pub").read_text().split()
                known.append(f"{address} {line[0]} {line[1]}\n")
        (self.controller_dir / "known_hosts").write_text("".join(known))
        (self.controller_dir / "ssh_config").write_text(
            f"Host *\n  User root\n  IdentityFile {key}\n  IdentitiesOnly yes\n"
            f"  UserKnownHostsFile {self.controller_dir / 'known_hosts'}\n  StrictHostKeyChecking yes\n"
            f"  BatchMode yes\n")
        for name in self.groups["tarvolin_gateways"]:
            self.install_gateway(self.hosts[name])
        self.controller = hosts.Namespace()
        self.lan.plug(self.controller, CONTROLLER, f"tva{os.getpid() % 10000}ctl")
        self.client = hosts.Namespace()
        self.lan.plug(self.client, CLIENT, f"tva{os.getpid() % 10000}cli")
        type(self).client, type(self).controller = self.client, self.controller

    def install_gateway(self, gateway):
        """The gateway's own software, before tarvolin: the double copied
        to /srv/gateway (deploy.md's copy block, here a copy into the root),
        its account sapgw and its service by deploy.md's blocks, as they
        stand (the service stopped: it loads the module, which comes with
        the package)."""
        srv = gateway.root / "srv/gateway"
        shutil.copytree(ROOT / "doubles", srv / "doubles")
        shutil.copy2(self.build / "gateway_host", srv / "gateway_host")
        blocks = {b.name: b for b in guide.blocks("deploy.md")}
        for name in ("gateway-double-account", "gateway-double-service"):
            gateway.sh("GATEWAY_ACCOUNT=sapgw\n" + blocks[name].text, shown=f"[deploy.md {name}]\n{blocks[name].text}")

    # ---- the controller ----

    def write_inventory(self, token_version):
        """The example inventory, and the test's own variables beside it."""
        folder = self.work / "inventory"
        (folder / "group_vars").mkdir(parents=True, exist_ok=True)
        shutil.copy(INVENTORY, folder / "hosts.yml")
        users = "".join(f"  - {{name: {n}, password: {p}}}\n" for n, p in self.users())
        (folder / "group_vars" / "all.yml").write_text(
            f"tarvolin_deb: {self.deb}\ntarvolin_max_token_age: 1\ntarvolin_clock_allowance: 5\n"
            f"tarvolin_token_version: \"{token_version}\"\ntarvolin_proxy_users:\n{users}")
        return folder / "hosts.yml"

    def multiplexing(self):
        """ssh's options for one connection a host, kept between tasks, where
        the socket's path fits a socket's 108 bytes (the folder, Ansible's 10
        characters of hash and ssh's 17 of a temporary name); else a
        connection a task."""
        if len(str(self.controller_dir / "cp")) + 30 < 108:
            return "-o ControlMaster=auto -o ControlPersist=120s"
        return "-o ControlMaster=no"

    def users(self):
        from harness import fleet
        return fleet.USERS

    def playbook(self, name, *args, token_version="2.0", check=True):
        """ansible-playbook NAME in the controller's namespace; its output and
        its recap. Fails on a failed or unreachable host unless `check` is false."""
        inventory = self.write_inventory(token_version)
        home = self.controller_dir / "home"
        env = {"PATH": os.environ["PATH"], "HOME": str(home), "LANG": "C.UTF-8",
               "TMPDIR": str(self.controller_dir / "tmp"),
               "ANSIBLE_LOCAL_TEMP": str(self.controller_dir / "tmp"),
               "ANSIBLE_SSH_CONTROL_PATH_DIR": str(self.controller_dir / "cp"),
               "ANSIBLE_SSH_ARGS": f"-F {self.controller_dir / 'ssh_config'} " + self.multiplexing(),
               "ANSIBLE_FORCE_COLOR": "0", "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORKS": "10"}
        command = ["ansible-playbook", "-i", str(inventory), name] + list(args)
        self.runs += 1
        log = self.work / "playbooks" / f"{self.runs:02d}-{name}.log"
        log.parent.mkdir(exist_ok=True)
        started = time.monotonic()
        with open(log, "w") as f:
            done = subprocess.run(self.controller.enter + command, cwd=PLAYBOOKS, env=env, stdout=f,
                                  stderr=subprocess.STDOUT, timeout=1800)
        took = time.monotonic() - started
        output = log.read_text()
        say(f"## controller$ {' '.join(command)}\n{output}## exit {done.returncode} ({took:.0f} s)")
        counts = recap(output)
        if check:
            bad = {h: c for h, c in counts.items() if c.get("failed") or c.get("unreachable")}
            if done.returncode != 0 or bad or not counts:
                self.fail(f"{' '.join(command)}: exit {done.returncode}, {bad}\n{output[-6000:]}\n"
                          f"transcript: {OUT.name}")
        return output, counts, took

    # ---- looking at the fleet ----

    def logon(self):
        """A logon through the proxy from the client, accepted."""
        tally = Load(self, clients=1, count=1).stop()
        self.assert_no_errors("a logon", tally)
        return tally

    def key_texts(self):
        """Every key and signing key the fleet holds now, as bytes."""
        found = set()
        for name in self.groups["tarvolin_cgi"] + self.groups["tarvolin_gateways"]:
            for f in ("tarvolin.key", "tarvolin.key.previous", "tarvolin.sign"):
                path = self.hosts[name].root / ETC / f
                if path.exists():
                    found.add(path.read_bytes().split(b"\n")[0].strip())
        return found

    def upper(self, name):
        return self.hosts[name].dir / "upper"

    def assert_no_errors(self, phase, tally):
        self.assertGreater(tally["logons"], 0, (phase, tally))
        self.assertEqual((tally["failed"], tally["errors"], tally["forged_accepted"]), (0, 0, 0), (phase, tally))
        self.assertGreater(tally["accepted"], 0, (phase, tally))

    def under_load(self, name, token_version, label=None):
        load = Load(self)
        load.wait_for(20)
        out, counts, took = self.playbook(name, token_version=token_version)
        load.wait_for(20)
        tally = load.stop()
        self.table.append((label or name, tally, took))
        say(f"# the load during {label or name}: {json.dumps(tally)}")
        self.assert_no_errors(label or name, tally)
        return out, counts

    def assert_gateway_params(self, wanted):
        """Each gateway's parameter file sets `wanted` ({name: value})."""
        for name in self.groups["tarvolin_gateways"]:
            lines = (self.hosts[name].root / GATEWAY_PARAMS).read_text().splitlines()
            found = dict(line.split(None, 1) for line in lines if line.strip() and not line.startswith("#"))
            self.assertEqual({k: found.get(k) for k in wanted}, wanted, (name, lines))

    def assert_replay_refused(self):
        """A token posted twice to each gateway host: taken once by each
        (a store of its own on each host, as the guide's steps make it)."""
        gateways = {n: self.addresses[n] for n in self.groups["tarvolin_gateways"]}
        out = run_in(self.client, [sys.executable, __file__, "--replay",
                                   json.dumps({"proxy": self.addresses["proxy"], "gateways": gateways})])
        said = json.loads(out.strip().splitlines()[-1])
        say(f"# a logon page posted twice to each gateway host: {said}")
        self.assertEqual(said, {n: ["accepted", "refused"] for n in gateways}, said)
        # Refused as a replay, by the store (the module's log says so).
        for name in gateways:
            log = (self.hosts[name].root / MODULE_LOG.lstrip("/")).read_text(errors="replace")
            self.assertIn("Token already used at", log, name)

    def assert_changed_none(self, name, counts):
        changed = {h: c["changed"] for h, c in counts.items() if c["changed"]}
        self.assertEqual(changed, {}, f"{name} changed something on its second run: transcript {OUT.name}")

    def gateway_logins(self, gateway):
        """What each ssh login from `gateway` to every host says, with every
        private key the gateway holds (and ssh's own defaults): {target: output}."""
        keys = []
        for path in files_holding(self.upper(gateway), [b"PRIVATE KEY-----"]):
            keys.append("/" + str(Path(path).relative_to(self.upper(gateway))))
        answers = {}
        for name, address in self.addresses.items():
            if name == gateway:
                continue
            for key in [None] + keys:
                identity = f"-i {key} -o IdentitiesOnly=yes " if key else ""
                out = self.hosts[gateway].sh(
                    f"ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                    f"-o ConnectTimeout=20 {identity}root@{address} true 2>&1; echo \"exit $?\"", check=False)
                answers[(name, key)] = out
        return answers

    # ---- the test ----

    def test_the_fleet_by_ansible(self):
        self.table = []
        self.runs = 0
        shutil.rmtree(self.work / "playbooks", ignore_errors=True)
        self.make_hosts()
        say(f"# hosts handed over: {time.monotonic() - self.started:.0f} s")

        # From nothing to a working logon; again, nothing changed.
        out, counts, took = self.playbook("site.yml")
        self.table.append(("site.yml (first)", None, took))
        self.logon()
        out, counts, took = self.playbook("site.yml")
        self.table.append(("site.yml (second)", None, took))
        self.assert_changed_none("site.yml", counts)
        out, counts, took = self.playbook("keys.yml")
        self.table.append(("keys.yml", None, took))
        self.assert_changed_none("keys.yml", counts)
        secrets = set(self.key_texts())

        # The shared key's rotation under load.
        self.under_load("rotate.yml", "2.0")
        secrets |= self.key_texts()

        # The inventory says 3.1: site.yml refuses until the move is done.
        out, counts, _ = self.playbook("site.yml", token_version="3.1", check=False)
        self.assertIn("move-to-3.yml", out)
        self.assertTrue(any(c.get("failed") for c in counts.values()), counts)
        # One run from 2.0 to 3.1: the move to 3.0, then on to 3.1 (the
        # audience list and the replay store on each gateway).
        self.under_load("move-to-3.yml", "3.1", label="move-to-3.yml (2.0 to 3.1)")
        secrets |= self.key_texts()
        self.assert_gateway_params({"~kx_auth_token_min_version": "3.0", "~kx_auth_token_audience": "/sap",
                                    "~kx_auth_token_single_use": STORE})
        # Run again with the goal met, it does nothing, and waits for nothing.
        out, counts, took = self.playbook("move-to-3.yml", token_version="3.1")
        self.table.append(("move-to-3.yml (again)", None, took))
        self.assert_changed_none("move-to-3.yml", counts)
        self.assertNotIn("Pausing for", out, "a wait on a fleet at 3.1 already")
        self.under_load("rotate-pair.yml", "3.1")
        secrets |= self.key_texts()

        for name in ("site.yml", "keys.yml"):
            out, counts, took = self.playbook(name, token_version="3.1")
            self.table.append((f"{name} (after the procedures)", None, took))
            self.assert_changed_none(name, counts)

        # A drift that --check --diff shows and leaves, and site.yml undoes.
        drifted = {"cgi1": ETC + "/tarvolin.proxies", "gw2": GATEWAY_PARAMS,
                   "proxy": "etc/nginx/sites-available/tarvolin"}
        for name, path in drifted.items():
            target = self.hosts[name].root / path
            text = target.read_text()
            target.write_text(text.replace("# the sign-on proxies\n", "")
                              .replace("~kx_auth_token_max_life   1", "~kx_auth_token_max_life   2")
                              .replace("    underscores_in_headers off;\n", ""))
            self.assertNotEqual(target.read_text(), text, path)
        before = {name: tree(self.upper(name)) for name in drifted}
        out, counts, _ = self.playbook("site.yml", "--check", "--diff", token_version="3.1")
        self.assertEqual({h for h, c in counts.items() if c["changed"]}, set(drifted), out[-4000:])
        for name in drifted:
            self.assertEqual(tree(self.upper(name)), before[name], f"--check changed {name}")
        self.assertIn("underscores_in_headers off;", out)
        out, counts, _ = self.playbook("site.yml", token_version="3.1")
        self.assertEqual({h for h, c in counts.items() if c["changed"]}, set(drifted), out[-4000:])
        self.logon()

        # Each gateway takes a token once, and its module keeps the store.
        self.assert_replay_refused()
        for name in self.groups["tarvolin_gateways"]:
            self.assertTrue((self.hosts[name].root / STORE.lstrip("/")).is_file(), name)

        # What no gateway holds, and where it cannot log in.
        secrets |= self.key_texts()
        for gateway in self.groups["tarvolin_gateways"]:
            upper = self.upper(gateway)
            self.assertEqual([p for p in names(upper) if "tarvolin.sign" in p or "/next" in p], [], gateway)
            self.assertEqual(files_holding(upper, secrets), [], f"a key of the fleet on {gateway}")
            for (target, key), said in self.gateway_logins(gateway).items():
                self.assertIn("Permission denied (publickey", said, (gateway, target, key))
                self.assertNotRegex(said, r"exit 0\s*$", (gateway, target, key))
        # Nothing secret on the controller's disk, nor in what the playbooks printed.
        self.assertTrue(secrets)
        self.assertEqual(files_holding(self.controller_dir, secrets), [])
        OUT.file.flush()
        self.assertEqual(files_holding(self.work, secrets, skip=[self.work / d for d in ("hosts", "base", "archives")]),
                         [])

        lines = [f"{'playbook':34} {'logons':>7} {'accepted':>8} {'failed':>6} {'forged refused':>14} {'time':>6}"]
        for name, tally, took in self.table:
            if tally:
                lines.append(f"{name:34} {tally['logons']:>7} {tally['accepted']:>8} {tally['failed']:>6} "
                             f"{tally['forged_refused']:>14} {took:>5.0f}s")
            else:
                lines.append(f"{name:34} {'':>7} {'':>8} {'':>6} {'':>14} {took:>5.0f}s")
        say("\n".join(lines))
        print("\n" + "\n".join(lines), flush=True)


def cannot_run():
    if os.geteuid() != 0:
        return "the fleet's roots need root (debootstrap, chroot, mounts)"
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return "no network namespace can be made here"
    return None


def missing_requirement():
    missing = sorted({p for c, p in (("ansible-playbook", "ansible"), ("ssh", "openssh-client"),
                                     ("ssh-keygen", "openssh-client")) if not shutil.which(c)})
    return f"missing Debian packages: install with: sudo apt-get install {' '.join(missing)}" if missing else None


if __name__ == "__main__":
    if sys.argv[1:2] == ["--load"]:
        load_main(sys.argv[2:])
        sys.exit(0)
    if sys.argv[1:2] == ["--replay"]:
        replay_main(sys.argv[2:])
        sys.exit(0)
    reason = cannot_run()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    runner.exit_if_missing("ansible", missing_requirement())
    runner.test_main(globals(), "--build")
