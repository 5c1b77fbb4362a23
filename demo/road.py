"""The demo's account of one logon, for the gateway double's answer page
(its --explain command): the user the proxy authenticated, the token as
tarvolin_admin decode reads it with the gateway's key, the key check value,
the verdict and its reason, and the CGI's and the module's log lines of that
logon. The one place where the demo calls tarvolin_admin.

  python3 scripts/demo_road.py --admin ADMIN --key-file KEY [--cgi-log LOG] [--module-log LOG]
      [--wine-prefix PREFIX] PROXY_USER LOGIN PASSWORD
"""
import argparse
import html
import json
import shlex
import subprocess
import sys
from pathlib import Path

from harness import cgi_log, runner

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "demo_road.py"


def explain_command(admin, key_file, cgi_log_file=None, module_log=None, prefix=None):
    """The gateway double's --explain for this account of each logon."""
    command = [sys.executable, str(SCRIPT), "--admin", str(admin), "--key-file", str(key_file)]
    for option, value in (("--cgi-log", cgi_log_file), ("--module-log", module_log), ("--wine-prefix", prefix)):
        if value:
            command += [option, str(value)]
    return shlex.join(command)


def log_blocks(path, first):
    """The log's lines (function, message) cut into blocks, each starting at
    a line whose message is `first`. No blocks without a log."""
    if not path:
        return []
    try:
        entries = cgi_log.entries(Path(path).read_bytes())
    except (OSError, AssertionError):
        return []
    blocks = []
    for function, message in entries:
        if message == first or not blocks:
            blocks.append([])
        blocks[-1].append(f"{function}(): {message.decode('latin-1')}")
    return blocks


def road(admin, key_file, cgi_log_file, module_log, prefix, proxy_user, login, password):
    """The account of one logon, as an HTML section."""
    command = runner.runner_for(admin, prefix) + [admin, "decode", password, "--user", login, "--key", key_file,
                                                  "--json"]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        facts = json.loads(done.stdout.decode("latin-1"))
    except (OSError, ValueError, subprocess.TimeoutExpired):
        facts = {}
    # The CGI's request that issued this token, and the module's call
    # that judged it: the last of each in their logs.
    cgi = [b for b in log_blocks(cgi_log_file, b"CGI invoked.")
           if any(line.endswith(f"Kelvandrix user name is {login}.") for line in b)]
    module = log_blocks(module_log, b"Request received.")

    def row(name, key, value):
        return f'<tr><th>{name}</th><td id="{key}">{html.escape(str(value))}</td></tr>'

    token = "".join(row(name, "token-" + key, facts[key]) for name, key in (
        ("version", "version"), ("user", "user"), ("issued", "issued_utc"), ("age (seconds)", "age"),
        ("maximum age (seconds)", "max_life")) if key in facts)
    return (
        '<section id="road"><h2>How this logon went</h2>'
        "<ol>"
        f'<li>The proxy authenticated <b id="proxy-user">{html.escape(proxy_user or "(nobody)")}</b> and '
        "passed the name to the CGI as ZQ-User.</li>"
        "<li>The CGI issued a login token for that name, enciphered under the shared key; the browser "
        f"posted it here as the password. Its log:<pre id=\"cgi-lines\">"
        f"{html.escape(chr(10).join(cgi[-1] if cgi else []))}</pre></li>"
        "<li>The token, as <code>tarvolin_admin decode</code> reads it with this gateway's key:"
        f'<table>{token}{row("key check value", "check-value", facts.get("check_value", "(no key)"))}</table></li>'
        f'<li>The module\'s verdict: <b id="verdict">{html.escape(facts.get("verdict", "?"))}</b> '
        f'(<span id="reason">{html.escape(facts.get("reason_text", "?"))}</span>). Its log:'
        f'<pre id="module-lines">{html.escape(chr(10).join(module[-1] if module else []))}</pre></li>'
        "</ol></section>")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--admin", required=True, help="tarvolin_admin")
    parser.add_argument("--key-file", required=True, help="the key file as tarvolin_admin names it")
    parser.add_argument("--cgi-log", help="the CGI's log file")
    parser.add_argument("--module-log", help="the module's log file")
    parser.add_argument("--wine-prefix", help="the wine prefix for a Windows tarvolin_admin (default: its build's)")
    parser.add_argument("proxy_user")
    parser.add_argument("login")
    parser.add_argument("password")
    args = parser.parse_args()
    sys.stdout.write(road(args.admin, args.key_file, args.cgi_log, args.module_log, args.wine_prefix,
                          args.proxy_user, args.login, args.password))
