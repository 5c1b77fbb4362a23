#!/usr/bin/env python3
"""tarvolin_admin explain on a large gateway module log: its peak memory
(maximum resident set size, as the kernel reports it to bench/peak_rss, the
build's small parent process) and its wall time.

    python3 bench/explain_bench.py --admin build/native/tarvolin_admin [--megabytes 1024] [--keep LOG]

(peak_rss is found in the admin's build, bench/peak_rss.)

The log is generated into a temporary folder (never committed): logons of
every kind the module writes, one after another, with the lines it writes
for each (accepted, another user, too old, in the future, the CGI's NULL,
another key, a wrong version, an unusable key, a 1.0 token where only 2.0
is taken), a stray line now and then, and time stamps one second apart.
explain then reads it as text, as --json and with --refused, its answer
going to /dev/null."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

START = 1797800000  # seconds since 1970, UTC
MAX_LIFE = "XGDKExtSubmit(): Auth Token Max life set to: 300 seconds."


def logon_lines(kind, user, ctime):
    """The module's lines for one logon after its "Request received."."""
    check = [MAX_LIFE, f"authentication_check(): login=[{user}]"]
    parsed = f"GetToken(): the token data is version=1.0 user={user} ctime={ctime}"
    ok = f"XGDKExtSubmit(): Authentication to Divizadevev registry SUCCESSFUL for: '{user}'."
    failed = f"XGDKExtSubmit(): Authentication to Kelvandrix registry failed for {user}"
    if kind == "accepted":
        return check + ["authentication_check(): tokenlen=[24] token=[1.0]", parsed, ok]
    if kind == "other-user":
        return check + ["authentication_check(): tokenlen=[24] token=[1.0]",
                        f"GetToken(): the token data is version=1.0 user=x{user} ctime={ctime}", failed]
    if kind == "too-old":
        return check + ["authentication_check(): tokenlen=[24] token=[1.0]",
                        f"GetToken(): the token data is version=1.0 user={user} ctime={ctime - 900}", failed]
    if kind == "in-future":
        return check + ["authentication_check(): tokenlen=[24] token=[1.0]",
                        f"GetToken(): the token data is version=1.0 user={user} ctime={ctime + 600}", failed]
    if kind == "no-token":
        return check + ["authentication_check(): tokenlen=[0] token=[(null)]",
                        "GetToken(): Token data could not be parsed.", failed]
    if kind == "not-a-token":
        return check + ["authentication_check(): tokenlen=[24] token=[\\x8F\\x03q]",
                        "GetToken(): Token data could not be parsed.", failed]
    if kind == "wrong-version":
        return check + ["authentication_check(): tokenlen=[24] token=[1.1]",
                        f"GetToken(): the token data is version=1.1 user={user} ctime={ctime}", failed]
    if kind == "key-unusable":
        return check + ["authentication_check(): Problem with 3DES key.", failed]
    return check + ["authentication_check(): tokenlen=[24] token=[1.0]", parsed,
                    "authentication_check(): Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.", failed]


KINDS = ["accepted"] * 6 + ["other-user", "too-old", "in-future", "no-token", "not-a-token", "wrong-version",
                            "key-unusable", "below-min-version"]


def generate(path, size):
    """A module log of about `size` bytes at `path`; its number of logons."""
    count = 0
    t = START
    with open(path, "w", buffering=1 << 20) as out:
        written = 0
        while written < size:
            block = []
            for i in range(1000):
                kind = KINDS[(count + i) % len(KINDS)]
                stamp = time.strftime("[%a %b %d %H:%M:%S %Y] ", time.gmtime(t))
                block.append(stamp + "XGDKExtSubmit(): Request received.")
                block += [stamp + line for line in logon_lines(kind, f"user{(count + i) % 5000}", t)]
                if i % 100 == 0:
                    block.append("a line that some other program wrote")
                t += 1
            text = "\n".join(block) + "\n"
            out.write(text)
            written += len(text)
            count += 1000
    return count


def measure(admin, args, stdin=None):
    """(peak resident set in MB, wall seconds, exit status) of one run."""
    peak = Path(admin).resolve().parent / "bench" / "peak_rss"
    begun = time.monotonic()
    done = subprocess.run([str(peak), admin] + args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    seconds = time.monotonic() - begun
    kib = int(re.search(r"^peak_rss_kib (\d+)$", done.stderr, re.M).group(1))
    return kib / 1024, seconds, done.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--megabytes", type=int, default=1024)
    parser.add_argument("--keep", help="write the log here and keep it")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        log = Path(args.keep) if args.keep else Path(folder) / "tarvolinauth.log"
        begun = time.monotonic()
        logons = generate(log, args.megabytes << 20)
        size = log.stat().st_size
        print(f"log: {size / (1 << 20):.0f} MiB, {logons} logons (made in {time.monotonic() - begun:.0f} s)")
        for label, extra in (("text", []), ("--json", ["--json"]), ("--refused", ["--refused"]),
                             ("standard input", None)):
            if extra is None:
                with open(log, "rb") as stdin:
                    rss, seconds, status = measure(args.admin, ["explain", "-", "--utc-offset", "+00:00"], stdin)
            else:
                rss, seconds, status = measure(args.admin, ["explain", str(log), "--utc-offset", "+00:00"] + extra)
            print(f"explain {label:15s} peak RSS {rss:7.1f} MB  time {seconds:6.1f} s  "
                  f"({size / (1 << 20) / seconds:.0f} MiB/s)  exit {status}")


if __name__ == "__main__":
    main()
