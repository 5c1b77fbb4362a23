#!/usr/bin/env python3
"""tarvolin_admin explain on a large gateway module log, beside mawk
splitting every line of the same log into fields: explain's wall time and
speed, mawk's, their ratio, and explain's peak memory (maximum resident set
size, as the kernel reports it to bench/peak_rss, the build's small parent
process).

    python3 bench/explain_bench.py --admin build/native/tarvolin_admin [--megabytes 1024] [--rounds 3]
        [--keep LOG]

(peak_rss is found in the admin's build, bench/peak_rss; mawk is Debian's
package mawk.)

The log is generated into a temporary folder (never committed): logons of
every kind the module writes, one after another, with the lines it writes
for each, of 1.0, 2.0 and 3.0 tokens (accepted, another user, too old, in
the future, the CGI's NULL, another key, a wrong version, an unusable key, a
1.0 token where only 2.0 is taken, a 2.0 seal that does not hold, a 3.0
signature that does not verify, a 3.0 token accepted under the previous
public key, a 2.0 token where only 3.0 is taken, a public key that does not
load), a stray line now and then, and time stamps one second apart, each
shared by all the lines of its logon as the module's are.

explain reads it as text beside `mawk -F' ' '{n+=NF} END{print n}'` in
interleaved rounds (medians; the speed goal is at least half of mawk's),
then once each as --json, --json-lines, with --refused, --user and --since,
and from standard input, every answer going to /dev/null."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

START = 1797800000  # seconds since 1970, UTC
MAX_LIFE = "XGDKExtSubmit(): Auth Token Max life set to: 300 seconds."
NOT_PARSED = "GetToken(): Token data could not be parsed."
NO_TOKEN = "authentication_check(): tokenlen=[0] token=[(null)]"


def token_length(version, user, ctime):
    """What the module's tokenlen says of a token of these fields: their
    bytes, each with its zero, padded to whole triple-DES blocks in 1.0."""
    length = len(version) + len(user) + len(str(ctime)) + 3
    return (length + 7) // 8 * 8 if version == "1.0" else length


def logon_lines(kind, version, user, ctime):
    """The module's lines for one logon after its "Request received."."""
    check = [MAX_LIFE, f"authentication_check(): login=[{user}]"]
    ok = f"XGDKExtSubmit(): Authentication to Divizadevev registry SUCCESSFUL for: '{user}'."
    failed = f"XGDKExtSubmit(): Authentication to Kelvandrix registry failed for {user}"

    def opened(token_user=user, token_ctime=ctime, token_version=version):
        length = token_length(token_version, token_user, token_ctime)
        return [f"authentication_check(): tokenlen=[{length}] token=[{token_version}]",
                f"GetToken(): the token data is version={token_version} user={token_user} ctime={token_ctime}"]

    if kind == "accepted":
        return check + opened() + [ok]
    if kind == "other-user":
        return check + opened(token_user="x" + user) + [failed]
    if kind == "too-old":
        return check + opened(token_ctime=ctime - 900) + [failed]
    if kind == "in-future":
        return check + opened(token_ctime=ctime + 600) + [failed]
    if kind == "no-token":
        return check + [NO_TOKEN, NOT_PARSED, failed]
    if kind == "not-a-token":
        return check + ["authentication_check(): tokenlen=[24] token=[\\x8F\\x03q]", NOT_PARSED, failed]
    if kind == "wrong-version":
        return check + opened(token_version="1.1") + [failed]
    if kind == "key-unusable":
        return check + ["authentication_check(): Problem with 3DES key.", failed]
    if kind == "below-min-version":
        return check + opened() + [
            "authentication_check(): Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.", failed]
    if kind == "broken-seal":
        return check + [NO_TOKEN, NOT_PARSED,
                        "authentication_check(): Token 2.0 seal does not hold under the current key.", failed]
    if kind == "bad-signature":
        return check + [NO_TOKEN, NOT_PARSED,
                        "authentication_check(): Token signature does not verify under the public key.", failed]
    if kind == "previous-public-key":
        return check + [NO_TOKEN, NOT_PARSED,
                        "authentication_check(): Token signature does not verify under the public key.",
                        f"authentication_check(): Token accepted under the previous public key, replaced at "
                        f"{ctime - 60}.", ok]
    if kind == "below-signed":
        return check + ["authentication_check(): Token version 2.0 refused: ~kx_auth_token_min_version is 3.0.",
                        failed]
    assert kind == "public-key-unusable"
    return check + ["authentication_check(): Problem with public key [/opt/marlux/kelvandrix/SAP/etc/tarvolin.pub]: "
                    "missing.", failed]


# (kind, token version): accepted logons most often, of each format.
KINDS = [("accepted", "1.0")] * 3 + [("accepted", "2.0")] * 3 + [("accepted", "3.0")] * 3 + [
    ("other-user", "1.0"), ("too-old", "1.0"), ("in-future", "1.0"), ("no-token", "1.0"), ("not-a-token", "1.0"),
    ("wrong-version", "1.0"), ("key-unusable", "1.0"), ("below-min-version", "1.0"),
    ("other-user", "2.0"), ("too-old", "2.0"), ("broken-seal", "2.0"),
    ("other-user", "3.0"), ("in-future", "3.0"), ("bad-signature", "3.0"), ("previous-public-key", "3.0"),
    ("below-signed", "2.0"), ("public-key-unusable", "3.0")]


def generate(path, size):
    """A module log of about `size` bytes at `path`; its number of logons."""
    count = 0
    t = START
    with open(path, "w", buffering=1 << 20) as out:
        written = 0
        while written < size:
            block = []
            for i in range(1000):
                kind, version = KINDS[(count + i) % len(KINDS)]
                stamp = time.strftime("[%a %b %d %H:%M:%S %Y] ", time.gmtime(t))
                block.append(stamp + "XGDKExtSubmit(): Request received.")
                block += [stamp + line for line in logon_lines(kind, version, f"user{(count + i) % 5000}", t)]
                if i % 100 == 0:
                    block.append("a line that some other program wrote")
                t += 1
            text = "\n".join(block) + "\n"
            out.write(text)
            written += len(text)
            count += 1000
    return count, t


def measure(command, stdin=None):
    """(peak resident set in MB, wall seconds, exit status) of one run of
    `command`, its answer thrown away."""
    begun = time.monotonic()
    done = subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - begun
    kib = re.search(r"^peak_rss_kib (\d+)$", done.stderr, re.M)
    return (int(kib.group(1)) / 1024 if kib else 0.0), seconds, done.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--admin", required=True)
    parser.add_argument("--megabytes", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of explain and mawk")
    parser.add_argument("--keep", help="write the log here and keep it")
    args = parser.parse_args()
    mawk = shutil.which("mawk")
    if not mawk:
        sys.exit("explain_bench: mawk is missing (Debian package mawk)")
    peak = str(Path(args.admin).resolve().parent / "bench" / "peak_rss")
    with tempfile.TemporaryDirectory() as folder:
        log = Path(args.keep) if args.keep else Path(folder) / "tarvolinauth.log"
        begun = time.monotonic()
        logons, end = generate(log, args.megabytes << 20)
        size = log.stat().st_size
        mib = size / (1 << 20)
        print(f"log: {mib:.0f} MiB, {logons} logons (made in {time.monotonic() - begun:.0f} s)")
        explain = [peak, args.admin, "explain", str(log), "--utc-offset", "+00:00"]
        fields = [mawk, "-F", " ", "{n+=NF} END{print n}", str(log)]
        times = {"explain": [], "mawk": []}
        rss = []
        for _ in range(args.rounds):
            peak_mb, seconds, status = measure(explain)
            if status != 0:
                sys.exit(f"explain_bench: explain exited {status}")
            times["explain"].append(seconds)
            rss.append(peak_mb)
            _, seconds, status = measure(fields)
            if status != 0:
                sys.exit(f"explain_bench: mawk exited {status}")
            times["mawk"].append(seconds)
        ours, theirs = statistics.median(times["explain"]), statistics.median(times["mawk"])
        print(f"explain text          peak RSS {max(rss):7.1f} MB  time {ours:6.2f} s  ({mib / ours:4.0f} MiB/s)"
              f"  median of {args.rounds}")
        print(f"mawk, fields a line                     time {theirs:6.2f} s  ({mib / theirs:4.0f} MiB/s)"
              f"  median of {args.rounds}")
        print(f"explain's speed: {theirs / ours:.2f}x mawk's")
        since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime((START + end) // 2))
        for label, extra in (("--json", ["--json"]), ("--json-lines", ["--json-lines"]),
                             ("--refused", ["--refused"]), ("--user", ["--user", "user42"]),
                             ("--since", ["--since", since]), ("standard input", None)):
            if extra is None:
                with open(log, "rb") as stdin:
                    peak_mb, seconds, status = measure(
                        [peak, args.admin, "explain", "-", "--utc-offset", "+00:00"], stdin)
            else:
                peak_mb, seconds, status = measure(explain + extra)
            print(f"explain {label:15s}peak RSS {peak_mb:7.1f} MB  time {seconds:6.2f} s  ({mib / seconds:4.0f} MiB/s)"
                  f"  exit {status}")


if __name__ == "__main__":
    main()
