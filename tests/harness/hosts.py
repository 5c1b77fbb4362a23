"""Hosts of fresh Debian 12 roots, each in a network namespace of its own,
for the tests that run the guides as an administrator would.

A Lan is the network: a bridge in a namespace of the test's own (nothing
of it is in the machine's network names, so runs of several tests and
clones side by side do not meet), a relay on the bridge to the machine's
Debian mirror (PREFIX.1:80, named for the mirror in each root's
/etc/hosts), and the fresh base root (debootstrap, made once, kept under
the test's work folder) over which each Host's root is an overlay.
A Host is one machine: its root, its own network and process namespace
on the bridge at an address of the caller's choosing, and the roles that
choose the blocks it runs.

    lan = hosts.Lan(work, hosts.Transcript(work / "transcript.txt"))
    proxy = hosts.Host(lan, "proxy", "192.0.2.10", ("proxy",))
    proxy.sh("apt-get update")
    ...
    proxy.close(); lan.close()

Needs root and network namespaces."""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FRESH_ROOT = ROOT.parent / "shared" / "tools" / "fresh-root"
BRIDGE = "tvgbr"
CLONE_NEWNET = 0x40000000
REAPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.1)
"""
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


class Transcript:
    """Every command run on a host, its output and its exit status, in one file."""

    def __init__(self, path):
        self.file = open(path, "w")
        self.name = self.file.name

    def say(self, text):
        self.file.write(text + "\n")
        self.file.flush()

    def close(self):
        self.file.close()


def enter_net(pid):
    """The calling thread joins the network namespace of process `pid`."""
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if LIBC.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def mac_of(address):
    """The link address of the host at `address`, fixed by it: a scenario's
    new host at an old address is the same station to the neighbours that
    remember it (the client and the bridge's namespace outlive scenarios)."""
    return "02:00:" + ":".join(f"{int(part):02x}" for part in address.split("."))


def run(command, check=True, **kw):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and done.returncode != 0:
        raise AssertionError(f"{command}: exit {done.returncode}\n{done.stdout[-3000:]}")
    return done.stdout


class Namespace:
    """A network and process namespace held by a sleeping process of the
    test's (its init: when it goes, every process of the namespace goes)."""

    def __init__(self):
        # Its init reaps the orphans, as a machine's does (the init scripts wait for them).
        self.holder = subprocess.Popen(["unshare", "--net", "--pid", "--fork", "--", sys.executable, "-c", REAPER])
        for _ in range(200):
            try:
                children = Path(f"/proc/{self.holder.pid}/task/{self.holder.pid}/children").read_text().split()
            except OSError:
                children = []
            if children:
                self.pid = int(children[0])
                break
            time.sleep(0.01)
        else:
            raise AssertionError("unshare --net --pid made no namespace")
        self.net = f"--net=/proc/{self.pid}/ns/net"
        self.enter = ["nsenter", "-t", str(self.pid), "--net", "--pid"]
        self.ip("link set lo up")

    def ip(self, args):
        return run(["nsenter", self.net, "ip"] + args.split())

    def close(self):
        self.holder.kill()
        self.holder.wait()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Relay:
    """ADDRESS:80 on the bridge, relayed to the host's Debian mirror."""

    def __init__(self, lan, mirror, address):
        self.target = (socket.gethostbyname(mirror), 80)
        made = {}

        def listen():
            enter_net(lan.pid)
            made["socket"] = socket.create_server((address, 80))
        thread = threading.Thread(target=listen)
        thread.start()
        thread.join()
        self.server = made["socket"]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                # Closed by close(): done. Else a client that left before
                # its turn (or no descriptor free for a moment): the next.
                if self.server.fileno() < 0:
                    return
                time.sleep(0.01)
                continue
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        try:
            upstream = socket.create_connection(self.target, timeout=60)
        except OSError:
            client.close()
            return

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join()
        client.close()
        upstream.close()


class Lan:
    """The bridge PREFIX.1/24 in a namespace of its own with the relay to
    the mirror, and the fresh base root (WORK/base unless `base` names
    another) with the packages' cache (WORK/archives) that the hosts share.
    The hosts a stopped run left mounted under WORK/hosts are cleared."""

    def __init__(self, work, log, prefix="192.0.2", base=None):
        self.work, self.log, self.prefix = Path(work), log, prefix
        self.relay_address = prefix + ".1"
        self.base = Path(base) if base else self.work / "base"
        if not (self.base / "etc" / "debian_version").exists():
            shutil.rmtree(self.base, ignore_errors=True)
            started = time.monotonic()
            run([str(FRESH_ROOT), "make", str(self.base), "bare"])
            log.say(f"# fresh root made: {time.monotonic() - started:.0f} s")
        self.archives = self.work / "archives"
        (self.archives / "partial").mkdir(parents=True, exist_ok=True)
        sources = " ".join(str(p) for p in (self.base / "etc/apt").rglob("*") if p.is_file())
        self.mirrors = sorted(set(re.findall(r"http://([^/\s]+)/", run(["sh", "-c", f"cat {sources}"]))))
        # What a run that was stopped left mounted.
        hosts = str(self.work / "hosts") + "/"
        left = [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
                if line.split()[1].startswith(hosts)]
        for target in sorted(left, reverse=True):
            subprocess.run(["umount", "-l", target])
        shutil.rmtree(self.work / "hosts", ignore_errors=True)
        self.ns = Namespace()
        self.ns.ip(f"link add {BRIDGE} type bridge")
        # A link address of its own: else the bridge takes the lowest of its
        # ports' and changes with each host plugged in, and the hosts that
        # knew the relay's address by the old one reach it no more.
        self.ns.ip(f"link set {BRIDGE} address {mac_of(self.relay_address)}")
        self.ns.ip(f"addr add {self.relay_address}/24 dev {BRIDGE}")
        self.ns.ip(f"link set {BRIDGE} up")
        self.relay = Relay(self.ns, self.mirrors[0], self.relay_address)

    def plug(self, ns, address, veth):
        """Namespace `ns` on the bridge as `address`, through its eth0 (the
        bridge's end named `veth`)."""
        self.ns.ip(f"link add {veth} type veth peer name eth0 netns {ns.pid}")
        self.ns.ip(f"link set {veth} master {BRIDGE} up")
        ns.ip(f"link set eth0 address {mac_of(address)}")
        ns.ip(f"addr add {address}/24 dev eth0")
        ns.ip("link set eth0 up")

    def close(self):
        self.relay.server.close()
        self.ns.close()


class Host:
    """One host: a root over the fresh base (overlayfs), its own network
    namespace on the bridge, and the roles that choose the guide's blocks.
    Its apt cache is the Lan's, or `archives` (a folder of its own, for
    hosts that run apt at the same time: apt locks its cache)."""

    def __init__(self, lan, name, address, roles, archives=None):
        self.lan, self.name, self.roles = lan, name, frozenset(roles) | {name}
        self.address = address
        self.dir = lan.work / "hosts" / name
        self.root = self.dir / "merged"
        self.mounts = []
        for sub in ("upper", "work", "merged"):
            (self.dir / sub).mkdir(parents=True)
        self.mount(["-t", "overlay", "overlay", "-o",
                    f"lowerdir={lan.base},upperdir={self.dir / 'upper'},workdir={self.dir / 'work'}"], self.root)
        self.mount(["--bind", "/dev"], self.root / "dev")
        self.mount(["--bind", "/dev/pts"], self.root / "dev/pts")
        archives = Path(archives) if archives else lan.archives
        (archives / "partial").mkdir(parents=True, exist_ok=True)
        self.mount(["--bind", str(archives)], self.root / "var/cache/apt/archives")
        self.ns = Namespace()
        # /proc of the host's own processes only, as on a machine of its own.
        run(self.ns.enter + ["mount", "-t", "proc", "proc", str(self.root / "proc")])
        self.mounts.append(self.root / "proc")
        lan.plug(self.ns, self.address, f"tvg{os.getpid() % 10000}h{self.address.rsplit('.', 1)[1]}")
        with open(self.root / "etc/hosts", "a") as hosts:
            hosts.write("".join(f"{lan.relay_address} {m}\n" for m in lan.mirrors))
        self.procs = []
        self.status = None  # the exit status of the last sh()

    def mount(self, args, target):
        run(["mount"] + args + [str(target)])
        self.mounts.append(target)

    def command(self, script, user=None):
        env = ["/usr/bin/env", "-i", "HOME=/root", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG=C.UTF-8", "TERM=dumb"]
        inner = env + ["/bin/sh", "-c", script]
        if user:
            inner = ["/usr/sbin/runuser", "-u", user, "--"] + inner
        return self.ns.enter + ["chroot", str(self.root)] + inner

    def sh(self, script, check=True, stdin="", timeout=600, shown=None):
        done = subprocess.run(self.command(script), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout, start_new_session=True)
        self.status = done.returncode
        self.lan.log.say(f"## {self.name}$ {(shown or script).strip()}\n{done.stdout}## exit {done.returncode}")
        if check and done.returncode != 0:
            raise AssertionError(f"on the {self.name} host: {script}\nexit {done.returncode}\n{done.stdout[-4000:]}"
                                 f"\ntranscript: {self.lan.log.name}")
        return done.stdout

    def start(self, command, name, user=None, env=()):
        log = open(self.root / "tmp" / f"{name}.out", "ab")
        script = " ".join(f"{k}={v}" for k, v in env) + " exec " + command
        proc = subprocess.Popen(self.command(script, user), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        log.close()
        self.procs.append(proc)
        return proc

    def listening(self):
        """The ports listened on in this host's namespace, as (address family, port)."""
        ports = set()
        for family in ("tcp", "tcp6"):
            text = run(["nsenter", self.ns.net, "cat", f"/proc/net/{family}"])
            for line in text.splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    ports.add((family, int(fields[1].rsplit(":", 1)[1], 16)))
        return ports

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        # Every process left in this root (the services the init scripts
        # started) is one of the test's.
        real = os.path.realpath(self.root)
        for _ in range(3):
            left = []
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        if os.readlink(f"/proc/{pid}/root") == real:
                            left.append(int(pid))
                    except OSError:
                        pass
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if not left:
                break
            time.sleep(0.3)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.ns.close()
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(target)], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def id_name(host, table, number):
    """The name of a user (table "passwd") or group ("group") of the host's root."""
    for line in (host.root / "etc" / table).read_text().splitlines():
        fields = line.split(":")
        if len(fields) > 2 and fields[2] == str(number):
            return fields[0]
    return str(number)
