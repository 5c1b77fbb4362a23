"""The browser of the end-to-end tests: Debian's Chromium driven by
Playwright (tests/e2e/browser_logon.mjs, with tests/e2e's npm packages)."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

from harness import servers

E2E = Path(__file__).resolve().parents[1] / "e2e"


def missing_requirement():
    """What the browser tests need and this machine lacks, as one line that
    names the commands installing it; None when everything is there."""
    missing, debian, commands = [], [], []
    for name in ("nginx", "lighttpd"):
        if not os.environ.get("TARVOLIN_" + name.upper()) and not shutil.which(name) and \
                not shutil.which(name, path=servers.SBIN):
            missing.append(name)
            debian.append(name)
    if not (os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")):
        missing.append("chromium")
        debian.append("chromium")
    node = shutil.which("node")
    for command, package in (("node", "nodejs"), ("npm", "npm")):
        if not shutil.which(command):
            missing.append(command)
            debian.append(package)
    if debian:
        commands.append("sudo apt-get install " + " ".join(debian) + " (as root, without sudo)")
    lock = json.loads((E2E / "package-lock.json").read_text())
    for key, entry in lock["packages"].items():
        if not key.startswith("node_modules/") or entry.get("optional"):
            continue
        name = key[len("node_modules/"):]
        installed = E2E / key / "package.json"
        version = json.loads(installed.read_text()).get("version") if installed.exists() else None
        if version != entry["version"]:
            missing.append(f"the npm package {name} {entry['version']}" + (f" (found {version})" if version else ""))
            if f"cd {E2E} && npm ci" not in commands:
                commands.append(f"cd {E2E} && npm ci")
        wanted = re.fullmatch(r">=\s*(\d+)(?:\.\d+)*", entry.get("engines", {}).get("node", ""))
        if wanted and node:
            done = subprocess.run([node, "-p", "process.versions.node"], stdout=subprocess.PIPE, text=True)
            have = done.stdout.strip()
            if not have or int(have.split(".")[0]) < int(wanted.group(1)):
                missing.append(f"Node.js {wanted.group(0)} for {name} ({node} is {have or 'broken'})")
    if not missing:
        return None
    return "missing " + ", ".join(missing) + (": install with: " + "; then: ".join(commands) if commands else "")


def browser(job):
    done = subprocess.run(["node", str(E2E / "browser_logon.mjs"), json.dumps(job)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=240)
    if done.returncode != 0:
        raise AssertionError(done.stderr[-3000:])
    # Lines end at "\n" only: the result may hold characters that
    # str.splitlines also breaks at (U+0085 from a page's latin-1 text).
    return json.loads(done.stdout.strip().split("\n")[-1])
