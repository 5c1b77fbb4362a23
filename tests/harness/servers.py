"""The real servers of the stack, the fleet and the deployment tests: where
to find them, free ports, and docs/deploy.md's tested configuration blocks."""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

from harness import runner

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "deploy.md"
SBIN = "/usr/local/sbin:/usr/sbin:/sbin"
PLACEHOLDERS = ("PROXY_PORT", "PROXY_ADDRESS", "CGI_SERVER", "CGI_PORT", "GATEWAY", "HTPASSWD_FILE")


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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



# ---- the guide's blocks ----

def guide_configs(text=None):
    """NAME -> the text of the fenced block after each `<!-- config: NAME -->`
    of docs/deploy.md, or of `text`."""
    text = GUIDE.read_text() if text is None else text
    found = dict(re.findall(r"<!-- config: (\S+) -->\s*\n```[^\n]*\n(.*?)\n```", text, re.S))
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


# ---- the gateway double ----

def gateway_double(port, cgi_url, host, module, params=(), prefix=None, threads=0, explain=None):
    """The command that starts doubles/gateway_http.py on `port`, its
    gateway_host (under wine in `prefix` for a Windows build) loading
    `module` with the host parameters `params`, (name, value) pairs."""
    command = [sys.executable, ROOT / "doubles" / "gateway_http.py", "--port", port, "--cgi-url", cgi_url,
               "--host", host, "--module", module, "--runner", shlex.join(runner.runner_for(host, prefix))]
    if threads:
        command += ["--serve-threads", threads]
    for name, value in params:
        command += ["--param", f"{name}={value}"]
    if explain:
        command += ["--explain", explain]
    return [str(c) for c in command]
