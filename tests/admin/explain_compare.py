#!/usr/bin/env python3
"""Two builds of tarvolin_admin explain, side by side on random module logs:
every answer must be the same bytes (standard output, standard error, exit
status) in every mode. Run it before and after a change to explain with the
build from before the change as --old:

    python3 tests/admin/explain_compare.py --old OLD/tarvolin_admin --new build/native/tarvolin_admin
        [--logs 3000] [--seed N] [--jobs 4] [--keep DIR]

Each log is made of the lines the module writes for logons of 1.0, 2.0 and
3.0 tokens, of every verdict, and then spoiled at random: lines dropped,
repeated, swapped or stamped a second later, stray, empty and overlong lines,
hostile logins and token fields (escapes, control bytes, bytes above 127,
quotes), numbers out of range, stamps that are no stamps, CR LF or LF, no
last line end, some logs longer than one 64 KiB read, a few that are
compressed, binary, empty or missing. Each is read as text, with --json,
--json-lines, --refused, --user, --since (in each of its forms), from
standard input, with --utc-offset and in this host's time zone (TZ set to
Europe/Berlin for both builds), and some of these together. The seed is
printed; a log whose answers differ is kept in --keep (or a temporary
folder, named) with the command lines that differ."""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
LOGINS = [b"jsmith", b"user42", b"jdoe", b"", b"a\\x01b", b"x\\x00y", b"x\\x4", b"x\\xg1", b"q\"uote",
          b"back\\\\slash", b"caf\xe9", b"tab\there", b"del\x7f", b"u" * 200, b"v" * 300, b"BOB", b"j smith"]
VERSIONS = [b"1.0", b"2.0", b"3.0", b"1.1", b"", b"123456789", b"1234567890", b"2.0\\x01", b"3.0 "]
MAX_LIVES = [b"300"] * 8 + [b"0", b"-1", b"2147483647", b"x", b"3600", b"", b"99999999999"]
AGES = [0, 0, 1, -1, 299, 300, 301, -299, -300, -301, 900, -600, 3599, 3600, -3600, 86400 * 3]
REQUEST = b"XGDKExtSubmit(): Request received."
NOT_PARSED = b"GetToken(): Token data could not be parsed."
NO_TOKEN = b"authentication_check(): tokenlen=[0] token=[(null)]"
BAD_SIGNATURE = b"authentication_check(): Token signature does not verify under the public key."
BROKEN_SEAL = b"authentication_check(): Token 2.0 seal does not hold under the current key."


def stamp(rng, t):
    """The module's stamp of the time `t` (read as UTC: the builds read it as
    the offset asked says), now and then wrong in a way explain must see."""
    g = time.gmtime(t)
    text = "%s %s %02d %02d:%02d:%02d %04d" % (DAYS[(g.tm_wday + 1) % 7], MONTHS[g.tm_mon - 1], g.tm_mday,
                                                 g.tm_hour, g.tm_min, g.tm_sec, g.tm_year)
    r = rng.random()
    if r < 0.97:
        return text.encode()
    spoiled = rng.choice([
        "Foo" + text[3:], text[:4] + "Xyz" + text[7:], text[:8] + "32" + text[10:], text[:8] + "00" + text[10:],
        text[:11] + "24" + text[13:], text[:14] + "60" + text[16:], text[:17] + "60" + text[19:],
        text[:17] + "61" + text[19:], text[:20] + "20x6", text[:-1], text + " ", text.replace(":", ".", 1),
        text[:8] + " 1" + text[10:], "sun" + text[3:]])
    return spoiled.encode()


def token_lines(rng, version, user, ctime):
    length = len(version) + len(user) + len(str(ctime)) + 3
    if version == b"1.0":
        length = (length + 7) // 8 * 8
    length_text = rng.choice([str(length).encode()] * 8 + [b"-1", b"abc", b"2147483648", b"0"])
    shown = rng.choice([version] * 6 + [b"\\x8F\\x03q", b"(null)", b"] token=[x", b""])
    ctime_text = str(ctime).encode() if rng.random() < 0.93 else rng.choice(
        [b"0", b"abc", b"-2147483648", b"2147483648", b"", b"12 ctime=5"])
    return [b"authentication_check(): tokenlen=[" + length_text + b"] token=[" + shown + b"]",
            b"GetToken(): the token data is version=" + version + b" user=" + user + b" ctime=" + ctime_text]


def logon_lines(rng, t):
    """The login of one logon at the time `t`, and its lines as (seconds
    after t, line)."""
    login = rng.choice(LOGINS)
    user = login if rng.random() < 0.7 else rng.choice(LOGINS)
    version = rng.choice([b"1.0", b"2.0", b"3.0"] * 4 + VERSIONS)
    ctime = t - rng.choice(AGES) if rng.random() < 0.95 else rng.randint(-2 ** 31, 2 ** 31 - 1)
    kind = rng.choice(["opened"] * 8 + ["no-token", "not-a-token", "key-unusable", "below-min-version",
                                        "broken-seal", "bad-signature", "previous-key", "previous-public-key",
                                        "below-signed", "public-key-unusable", "user-not-converted",
                                        "password-not-converted", "min-version-unknown", "unchecked"])
    lines = [REQUEST, b"XGDKExtSubmit(): Auth Token Max life set to: " + rng.choice(MAX_LIVES) + b" seconds."]
    if kind == "user-not-converted":
        return login, [(0, line) for line in lines + [b"XGDKExtSubmit(): Had a problem converting user name to MBCS."]]
    if kind == "password-not-converted":
        return login, [(0, line) for line in lines + [b"XGDKExtSubmit(): Had a problem converting password to MBCS"]]
    if kind == "min-version-unknown":
        return login, [(0, line) for line in lines + [
            b"XGDKExtSubmit(): ~kx_auth_token_min_version [" + rng.choice([b"4.0", b"", b"a]b"]) +
            b"] is neither 1.0 nor 2.0; logon refused."]]
    if kind != "unchecked":
        lines.append(b"authentication_check(): login=[" + login + b"]")
    if kind == "opened":
        lines += token_lines(rng, version, user, ctime)
    elif kind in ("no-token", "broken-seal", "bad-signature", "previous-public-key"):
        lines += [NO_TOKEN, NOT_PARSED]
        lines += {"broken-seal": [BROKEN_SEAL], "bad-signature": [BAD_SIGNATURE],
                  "previous-public-key": [BAD_SIGNATURE, b"authentication_check(): Token accepted under the "
                                          b"previous public key, replaced at %d." % (t - 60)]}.get(kind, [])
    elif kind == "not-a-token":
        lines += [b"authentication_check(): tokenlen=[24] token=[\\x8F\\x03q]", NOT_PARSED]
    elif kind == "key-unusable":
        lines.append(b"authentication_check(): Problem with 3DES key.")
    elif kind == "below-min-version":
        lines += token_lines(rng, b"1.0", user, ctime)
        lines.append(b"authentication_check(): Token version 1.0 refused: ~kx_auth_token_min_version is 2.0.")
    elif kind == "previous-key":
        lines += token_lines(rng, version, user, ctime)
        lines.append(b"authentication_check(): Token accepted under the previous key, replaced at %d." % (t - 9))
    elif kind == "below-signed":
        lines.append(b"authentication_check(): Token version " + rng.choice([b"1.0", b"2.0"]) +
                     b" refused: ~kx_auth_token_min_version is 3.0.")
    elif kind == "public-key-unusable":
        lines.append(b"authentication_check(): Problem with public key [/opt/x/tarvolin.pub]: missing.")
    # Mostly the result the module would have logged; now and then not.
    fits = user == login and version in (b"1.0", b"2.0", b"3.0") and -300 < t - ctime < 300
    accepted = kind in ("previous-key", "previous-public-key") or (kind == "opened" and fits)
    if rng.random() < 0.1:
        accepted = not accepted
    result = rng.random()
    if result < 0.9:
        lines.append(b"XGDKExtSubmit(): Authentication to Divizadevev registry SUCCESSFUL for: '" + login + b"'."
                     if accepted else b"XGDKExtSubmit(): Authentication to Kelvandrix registry failed for " + login)
    elif result < 0.95:
        lines.append(b"XGDKExtSubmit(): Authentication to Kelvandrix registry failed for " + login)
    # The module's clock may tick between its lines.
    tick = rng.randrange(len(lines)) if rng.random() < 0.15 else len(lines)
    return login, [(1 if i >= tick else 0, line) for i, line in enumerate(lines)]


def spoil(rng, lines):
    """Lines dropped, repeated, swapped or changed, and stray ones."""
    out = []
    for line in lines:
        r = rng.random()
        if r < 0.03:
            continue
        if r < 0.05:
            out.append(line)
        elif r < 0.07 and out:
            out.insert(len(out) - 1, line)
            continue
        elif r < 0.08:
            line = line[:rng.randrange(len(line) + 1)]
        elif r < 0.09:
            line = line.replace(b"(): ", b"():", 1)
        elif r < 0.10:
            line = line.replace(b"authentication_check", b"authentication_chek", 1)
        out.append(line)
    return out


def stray(rng):
    return rng.choice([b"a line that some other program wrote", b"", b"[", b"[" + b"x" * 40,
                       b"[Sun Dec 20 20:53:20 2026] XGDKExtSubmit(): ", b"x" * rng.choice([8191, 8192, 8193, 9000]),
                       b"[Sun Dec 20 20:53:20 2026] 9bad(): Request received.", b"\tindented", b"\x1b[1mbold",
                       b"[Sun Dec 20 20:53:20 2026] Other(): words"])


def make_log(rng):
    """The bytes of one random log, and the logins and times it holds."""
    special = rng.random()
    if special < 0.01:
        return b"", [], []
    if special < 0.015:
        return rng.choice([b"\x1f\x8b\x08\x00", b"BZh91AY", b"\xfd7zXZ\x00\x00", b"\x28\xb5\x2f\xfd\x00"]) + \
            os.urandom(rng.randrange(100)), [], []
    if special < 0.02:
        return os.urandom(rng.randrange(1, 4000)), [], []
    t = rng.choice([1797800000, 1711846800, 1729990800, 0x7fffff00, 86400 * 3]) + rng.randrange(-7200, 7200)
    count = rng.choice([1, 2, 3, 5, 10, 30]) if rng.random() < 0.9 else rng.choice([400, 900])
    eol = rng.choice([b"\n", b"\n", b"\r\n"])
    out, logins, times = [], set(), []
    for _ in range(count):
        if rng.random() < 0.1:
            out.append(stray(rng))
        login, logon = logon_lines(rng, t)
        stamped = [stamp(rng, t + after) + b"] " + line for after, line in logon]
        out += [b"[" + line for line in spoil(rng, stamped)]
        logins.add(login)
        times.append(t)
        t += rng.choice([0, 1, 1, 1, 2, 60, 3600])
    if rng.random() < 0.05:
        out.append(b"\x00")
    text = eol.join(out) + (eol if rng.random() < 0.9 else b"")
    if rng.random() < 0.03:
        text = text.replace(b"\n", b"\r\n", rng.randrange(1, 4))
    return text, sorted(logins), times


def unescaped(login):
    """A login as --user names it: the log's "\\xNN" undone (a name with a
    zero byte, which a command line cannot hold, left as it is)."""
    out, i = bytearray(), 0
    while i < len(login):
        if login[i:i + 2] == b"\\x" and len(login) >= i + 4 and all(c in b"0123456789ABCDEF" for c in login[i + 2:i + 4]):
            out.append(int(login[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(login[i])
            i += 1
    return bytes(out) if 0 not in out else login


def since_forms(rng, times):
    t = rng.choice(times) + rng.choice([-1, 0, 1, 30]) if times else 1797800000
    g = time.gmtime(t)
    return rng.choice([str(t), time.strftime("%Y-%m-%d", g), time.strftime("%Y-%m-%dT%H:%M", g),
                       time.strftime("%Y-%m-%dT%H:%M:%SZ", g), time.strftime("%Y-%m-%d %H:%M:%S+01:00", g),
                       "2026-13-01", "yesterday"])


def runs(rng, path, logins, times):
    """The command lines (after the program) to compare for one log, and
    whether each reads the log from standard input."""
    offset = [rng.choice(["+00:00", "+01:00", "-05:30", "+14:00", "-00:00"])]
    user = [os.fsdecode(unescaped(rng.choice(logins)))] if logins else ["jsmith"]
    modes = [["--utc-offset"] + offset, [], ["--json", "--utc-offset"] + offset,
             ["--json-lines", "--utc-offset"] + offset, ["--refused", "--utc-offset"] + offset,
             ["--user"] + user + ["--utc-offset"] + offset, ["--since", since_forms(rng, times)],
             ["--since", since_forms(rng, times), "--utc-offset"] + offset, ["--json"],
             ["--json", "--refused", "--user"] + user, ["--json-lines", "--since", since_forms(rng, times)],
             ["--refused", "--since", since_forms(rng, times), "--user"] + user]
    chosen = modes[:3] + rng.sample(modes[3:], 5)
    out = [(["explain", path] + m, False) for m in chosen]
    out.append((["explain", "-"] + rng.choice(modes), True))
    return out


def answers(program, command, stdin_path, env):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        done = subprocess.run([program] + command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=120)
    finally:
        if stdin_path:
            stdin.close()
    return done.returncode, done.stdout, done.stderr


def compare_one(args, index, folder):
    """(number of runs, the differing runs) of the log `index`."""
    rng = random.Random(f"{args.seed}:{index}")
    path = Path(folder) / f"log{index}.log"
    text, logins, times = make_log(rng)
    missing = rng.random() < 0.005
    if not missing:
        path.write_bytes(text)
    env = dict(os.environ, TZ="Europe/Berlin", LANG="C")
    differ = []
    commands = runs(rng, str(path), logins, times)
    for command, from_stdin in commands:
        stdin_path = str(path) if from_stdin and not missing else None
        old = answers(args.old, command, stdin_path, env)
        new = answers(args.new, command, stdin_path, env)
        if old != new:
            differ.append((command, old, new))
    if differ:
        keep = Path(args.keep)
        keep.mkdir(parents=True, exist_ok=True)
        if not missing:
            (keep / path.name).write_bytes(text)
        with open(keep / (path.name + ".differ"), "w") as note:
            for command, old, new in differ:
                note.write(f"{command}\n  old: {old[0]} {old[1][-300:]!r} {old[2]!r}\n"
                           f"  new: {new[0]} {new[1][-300:]!r} {new[2]!r}\n")
    if not missing:
        path.unlink()
    return len(commands), differ


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", required=True, help="tarvolin_admin built before the change")
    parser.add_argument("--new", required=True, help="tarvolin_admin built with it")
    parser.add_argument("--logs", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep", help="where a log whose answers differ is kept")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 32)
    print(f"seed {args.seed}", flush=True)
    with tempfile.TemporaryDirectory(prefix="explain-compare-") as folder:
        args.keep = args.keep or str(Path(folder).parent / f"explain-compare-seed{args.seed}")
        total, differing = 0, 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for count, differ in pool.map(lambda i: compare_one(args, i, folder), range(args.logs)):
                total += count
                differing += len(differ)
    logs_note = f" (kept in {args.keep})" if differing else ""
    print(f"{args.logs} logs, {total} runs of each build: {differing} answers differ{logs_note}")
    print(f"{total - differing} passed, {differing} failed")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
