"""The real servers of the stack, the fleet and the deployment tests: where
to find them, their configurations (written from docs/deploy.md's tested
blocks, so that each is written once), and starting and stopping them.

Everything listens on 127.0.0.1 only. The servers are found on PATH or in
the sbin folders (which an ordinary user's PATH lacks), or where
TARVOLIN_NGINX, TARVOLIN_LIGHTTPD and TARVOLIN_APACHE2 name them."""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from harness import runner
from harness.runner import WINE_RUN

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "deploy.md"
SBIN = "/usr/local/sbin:/usr/sbin:/sbin"
PLACEHOLDERS = ("PROXY_PORT", "PROXY_ADDRESS", "CGI_SERVER", "CGI_PORT", "GATEWAY", "HTPASSWD_FILE")
# Where the guide puts the CGI; each configuration here points at a folder of its own.
GUIDE_CGI_FOLDER = "/usr/lib/tarvolin/cgi-bin"
AS_ROOT = os.geteuid() == 0


class StackError(Exception):
    """A server cannot run here: one line for the user says why."""


def find_server(name):
    """The full path of a server program: $TARVOLIN_<NAME>, else on PATH or
    in the sbin folders."""
    setting = "TARVOLIN_" + name.upper()
    chosen = os.environ.get(setting)
    if chosen:
        if not (os.path.isfile(chosen) and os.access(chosen, os.X_OK)):
            raise StackError(f"{setting}={chosen} is not an executable program")
        return chosen
    found = shutil.which(name) or shutil.which(name, path=SBIN)
    if not found:
        raise StackError(f"{name} not found on PATH or in {SBIN}: install Debian's package {name}")
    return found


_ports_given = set()


def free_port():
    """A loopback port that is free now and that this process has not been
    given before: the servers bind their ports only later, and two of one
    run must not get the same one."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def wait_for_port(port, proc, name, timeout=60, log=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise StackError(f"{name} stopped at start (status {proc.returncode})" + (f"; see {log}" if log else ""))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise StackError(f"{name} did not listen on port {port} within {timeout} s")


def apr1(password):
    try:
        done = subprocess.run(["openssl", "passwd", "-apr1", password], stdout=subprocess.PIPE, text=True)
    except FileNotFoundError:
        raise StackError("openssl not found: install Debian's package openssl") from None
    if done.returncode != 0:
        raise StackError("openssl passwd -apr1 failed")
    return done.stdout.strip()


def write_htpasswd(path, users):
    """The proxy's user file for (name, password) pairs."""
    Path(path).write_text("".join(f"{name}:{apr1(password)}\n" for name, password in users))
    return path


# ---- the guide's blocks ----

def guide_configs(text=None):
    """NAME -> the text of the fenced block after each `<!-- config: NAME -->`
    (further comments may stand between them); of a shell block, the text
    its first `cat > FILE <<'EOF'` writes."""
    text = GUIDE.read_text() if text is None else text
    found = {}
    for name, kind, body in re.findall(r"<!-- config: (\S+) -->\s*\n(?:<!--[^\n]*-->\s*\n)*```([^\n]*)\n(.*?)\n```",
                                       text, re.S):
        if kind == "sh":
            written = re.search(r"<<'EOF'\n(.*?)\nEOF\n", body + "\n", re.S)
            if not written:
                raise AssertionError(f"docs/deploy.md: the shell block of config {name} writes no file <<'EOF'")
            body = written.group(1)
        found[name] = body
    for name in ("nginx-proxy", "apache-proxy", "lighttpd-cgi", "apache-cgi"):
        if name not in found:
            raise AssertionError(f"docs/deploy.md has no block marked <!-- config: {name} -->")
    return found


def fill(text, values):
    """The block with its placeholders replaced; a listening placeholder on a
    Listen/listen line gets the loopback address."""
    for name in ("PROXY_PORT", "CGI_PORT"):
        if name in values:
            text = re.sub(rf"^(\s*[Ll]isten\s+){name}\b", rf"\g<1>127.0.0.1:{values[name]}", text, flags=re.M)
    for name, value in values.items():
        text = re.sub(rf"\b{name}\b", str(value), text)
    left = [p for p in PLACEHOLDERS if re.search(rf"\b{p}\b", text)]
    if left:
        raise AssertionError(f"placeholders left unfilled: {left}")
    return text


def add_lines(block, opening, lines):
    """`block` with `lines` added at the start of the nginx block that opens
    with the line `opening` (such as "location /sap/ {")."""
    m = re.search(rf"^(\s*){re.escape(opening)}\n", block, re.M)
    if not m:
        raise AssertionError(f"the nginx block has no {opening!r}")
    indent = m.group(1) + "    "
    return block[:m.end()] + "".join(indent + line + "\n" for line in lines) + block[m.end():]


def nginx_proxy(port, cgi_server, gateway, htpasswd, configs=None):
    """The guide's nginx proxy block, filled in."""
    configs = configs or guide_configs()
    return fill(configs["nginx-proxy"], {"PROXY_PORT": port, "CGI_SERVER": cgi_server, "GATEWAY": gateway,
                                         "HTPASSWD_FILE": htpasswd})


def nginx_conf(folder, body, workers=1, connections=64, access_log=False, http=()):
    """A whole nginx configuration around the http-level `body`, everything
    of its own in `folder`: its pid, logs and temporary files."""
    folder = Path(folder)
    (folder / "temp").mkdir(parents=True, exist_ok=True)
    temps = "".join(f"    {t}_temp_path {folder}/temp/{t};\n"
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    extra = "".join(f"    {line}\n" for line in http)
    conf = folder / "nginx.conf"
    conf.write_text(("user root;\n" if AS_ROOT else "") + f"""worker_processes {workers};
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections {connections}; }}
http {{
    access_log {f"{folder}/access.log" if access_log else "off"};
{temps}{extra}{body}
}}
""")
    return conf


def nginx_command(conf):
    return [find_server("nginx"), "-p", str(Path(conf).parent), "-c", str(conf), "-e", "stderr"]


def cgi_folder(folder, cgi, prefix=None):
    """A CGI folder (standing for the guide's /usr/lib/tarvolin/cgi-bin)
    holding tarvolin_cgi; for a Windows build a script of that name runs the
    program under wine in `prefix`, with HOME beside the prefix."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    folder.chmod(0o755)
    target = folder / Path(cgi).name
    if not str(cgi).lower().endswith(".exe"):
        shutil.copy2(cgi, target)
    else:
        target.write_text(f"#!/bin/sh\nPATH=/usr/bin:/bin HOME={Path(prefix).parent}\nexport PATH HOME\n"
                          f"exec {WINE_RUN} {prefix} {cgi}\n")
    target.chmod(0o755)
    return folder


def lighttpd_conf(folder, port, cgis, configs=None, extra=()):
    """lighttpd running the CGIs of the folder `cgis` under /cgi-bin/ by the
    guide's block, for the proxy on 127.0.0.1 alone."""
    configs = configs or guide_configs()
    folder = Path(folder)
    (folder / "htdocs").mkdir(parents=True, exist_ok=True)
    conf = folder / "lighttpd.conf"
    conf.write_text(f"""server.modules = ("mod_access", "mod_alias")
server.bind = "127.0.0.1"
server.port = {port}
server.document-root = "{folder}/htdocs"
server.errorlog = "{folder}/error.log"
""" + "".join(line + "\n" for line in extra)
        + fill(configs["lighttpd-cgi"], {"PROXY_ADDRESS": "127.0.0.1"}).replace(
            GUIDE_CGI_FOLDER + "/", f"{cgis}/") + "\n")
    return conf


def lighttpd_command(conf):
    return [find_server("lighttpd"), "-D", "-f", str(conf)]


# ---- a build's programs ----

def windows_path(path):
    """How a Windows program under wine names a file of this machine."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def read_cache(build, name):
    for line in (Path(build) / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def built_programs(build):
    """(windows, cgi, gateway host, module) of a build folder, Windows when it
    holds tarvolin_cgi.exe; StackError when it holds no built CGI."""
    windows = (build / "tarvolin_cgi.exe").exists()
    exe = ".exe" if windows else ""
    cgi = build / ("tarvolin_cgi" + exe)
    if not cgi.exists() or not (build / "CMakeCache.txt").exists():
        raise StackError(f"{build} holds no built tarvolin_cgi: build it first")
    return windows, cgi, build / ("gateway_host" + exe), build / ("tarvolinauth.dll" if windows else "tarvolinauth.so")


def start_prefix(prefix):
    """Makes the wine prefix on first use and starts its server."""
    try:
        ran = subprocess.run([str(WINE_RUN), str(prefix), "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=300).returncode == 0
    except subprocess.TimeoutExpired:
        ran = False
    if not ran:
        raise StackError(f"wine does not run in the prefix {prefix}")


# ---- the gateway double ----

def gateway_double(port, cgi_url, host, module, params=(), prefix=None, threads=0, explain=None, junction="/sap"):
    """The command that starts doubles/gateway_http.py on `port` for the
    junction path `junction`, its gateway_host (under wine in `prefix` for a
    Windows build) loading `module` with the host parameters `params`,
    (name, value) pairs."""
    command = [sys.executable, ROOT / "doubles" / "gateway_http.py", "--port", port, "--cgi-url", cgi_url,
               "--host", host, "--module", module, "--runner", shlex.join(runner.runner_for(host, prefix)),
               "--junction", junction]
    if threads:
        command += ["--serve-threads", threads]
    for name, value in params:
        command += ["--param", f"{name}={value}"]
    if explain:
        command += ["--explain", explain]
    return [str(c) for c in command]


# ---- processes ----

class Processes:
    """Servers started in sessions of their own, their output in a folder,
    stopped together (the last started first)."""

    def __init__(self, folder):
        self.dir = Path(folder)
        self.procs = []

    def spawn(self, name, command, port=None, timeout=60):
        """Starts `command`; with `port`, returns once it listens there."""
        out = self.dir / f"{name}.out"
        with open(out, "ab") as log:
            proc = subprocess.Popen([str(c) for c in command], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
        self.procs.append((name, proc))
        if port is not None:
            wait_for_port(port, proc, name, timeout=timeout, log=out)
        return proc

    def running(self):
        return all(proc.poll() is None for _, proc in self.procs)

    def stopped(self):
        return [name for name, proc in self.procs if proc.poll() is not None]

    def stop(self):
        for _, proc in reversed(self.procs):
            stop_process(proc, wait=False)
        for _, proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []


def stop_process(proc, sig=signal.SIGTERM, wait=True, timeout=30, session=True):
    """Signals a process's session (or, without `session`, the process
    alone: its children go on until it ends them); with `wait`, waits for it
    and kills the session when it does not stop in time."""
    if proc.poll() is None:
        try:
            if session:
                os.killpg(proc.pid, sig)
            else:
                proc.send_signal(sig)
        except ProcessLookupError:
            pass
    if wait:
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
