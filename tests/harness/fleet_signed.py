"""The fleet's move from token 2.0 to the signed 3.0 token by docs/tokens.md
("Moving a fleet from 2.0 to 3.0"), under load, and the rotation of the key
pair after it ("Rotating the pair"). All through the move an attacker who
holds every file of one gateway host tries to log on as admin at every
gateway with every format those files allow. Each returns what it saw;
what that must be is the test's (tests/e2e/fleet_checks.py)."""
import re
import shutil
import time
from pathlib import PurePosixPath

from harness import layout, reference
from harness.fleet import (TOKENS_DOC, Load, cgi_log_lines, cgi_token_decoded, direct_logon, log_count, parallel,
                           replace_file, tally)

ATTACKER_LOGIN = "admin"


def next_folder():
    """Where the signing pair of a rotation is made, beside the live files."""
    return PurePosixPath(layout.ETC) / "next"


def signed_steps():
    """The five numbered steps of "Moving a fleet from 2.0 to 3.0":
    {number: title}."""
    text = TOKENS_DOC.read_text()
    at = text.index("### Moving a fleet from 2.0 to 3.0")
    section = text[at:text.index("\n### ", at + 1)]
    return {int(m.group(1)): m.group(2).rstrip(".").replace("`", "")
            for m in re.finditer(r"^(\d)\. \*\*(.+?)\*\*", section, re.M)}


def below_3_0(version):
    return ("authentication_check",
            b"Token version %s refused: ~kx_auth_token_min_version is 3.0." % version.encode())


def host_path(host, relative):
    """A file of the install directory as the tools on `host` name it."""
    return layout.program_name(host.fleet.install_dir, relative, host.fleet.windows)


def stolen_files(host):
    """Every file of the gateway host's key folder, as an attacker copies it."""
    folder = host.root / layout.ETC
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def forgeries(files):
    """Every token for the attacker's login that these files let one make,
    now: with the key file, a 1.0 and a 2.0 token. A public key makes none,
    nor does a signing key here (attack() says whether one was there)."""
    made = {}
    key_text = files.get(layout.KEY_FILE.name, b"")
    key = reference.b64decode(key_text[:32]) if len(key_text) >= 32 else None
    if key:
        now = int(time.time())
        made["1.0"] = reference.make_token(key, b"1.0", ATTACKER_LOGIN.encode(), now)
        made["2.0"] = reference.make_sealed_token(key, ATTACKER_LOGIN.encode(), now)
    return made


def attack(fleet, victim):
    """The attacker with the files of `victim` at every gateway: {"tried",
    "accepted"}, each verdict by gateway and format, and whether the files
    held a signing key ("signing_key")."""
    files = stolen_files(victim)
    made = forgeries(files)
    tries = [(h, version, token) for h in fleet.gateways for version, token in made.items()]
    verdicts = parallel(lambda t: direct_logon(t[0], ATTACKER_LOGIN, t[2]), tries) if tries else []
    return {"tried": len(tries), "accepted": verdicts.count("accepted"),
            "verdicts": {f"{h.name} {version}": v for (h, version, _), v in zip(tries, verdicts)},
            "signing_key": layout.SIGN_KEY_FILE.name in files}


def check_values(host, relative):
    """(public key check value, previous public key check value or None,
    honoured now) of the signing or public key file `relative` on `host`."""
    info = host.admin("key-info", host_path(host, relative))
    return info.get("check_value"), info.get("previous_check_value"), info.get("previous_honoured")


def issued(host, version):
    """A token for jsmith that tarvolin_admin issue makes on `host`."""
    return host.admin("issue", "jsmith", "--version", version)["token"]


def cgi_signed_facts(host, judge):
    """A token the CGI host issues now, decoded by tarvolin_admin on the
    gateway host `judge`, and the CGI's lines about its signing key."""
    facts = cgi_token_decoded(host, judge)
    return {"format": facts.get("format"), "signature": facts.get("signature"), "verdict": facts.get("verdict"),
            "signing key lines": cgi_log_lines(host, b"Unable to open signing key")}


def move_to_signed(fleet, load, pause, wait):
    """The five steps, with what the document checks after each, and the
    attack after each. Returns (steps, attacks): steps (number, title,
    facts, start, end), attacks {step number: attack()}."""
    titles = signed_steps()
    steps, attacks = [], {}
    master = fleet.cgis[0]
    victim = fleet.gateways[1]

    def on_gateways(token_of):
        """The verdict of each gateway on a token made for it by token_of(host)."""
        return {h.name: direct_logon(h, "jsmith", token_of(h)) for h in fleet.gateways}

    def step(number, start, facts):
        steps.append((number, titles[number], facts, start, load.mark()))
        attacks[number] = attack(fleet, victim)

    # 1. Every module upgraded: each gateway restarted out of the proxy.
    start = load.mark()
    for h in fleet.gateways:
        fleet.restart_gateway(h, h.params)
        time.sleep(pause)
    step(1, start, {"2.0": on_gateways(lambda h: issued(h, "2.0"))})

    # 2. A pair on one CGI host; the .pub to every gateway, the .sign to the
    # other CGI hosts; the check values compared.
    start = load.mark()
    status, out = master.tool("tarvolin_admin", "sign-key", "new", "--json")
    public = (master.root / layout.PUBLIC_KEY_FILE).read_bytes()
    sign = (master.root / layout.SIGN_KEY_FILE).read_bytes()
    for h in fleet.gateways:
        replace_file(public, h.root / layout.PUBLIC_KEY_FILE)
        time.sleep(pause)
    for h in fleet.cgis[1:]:
        replace_file(sign, h.root / layout.SIGN_KEY_FILE)
    values = {h.name: check_values(h, layout.PUBLIC_KEY_FILE)[0] for h in fleet.gateways}
    values.update({h.name: check_values(h, layout.SIGN_KEY_FILE)[0] for h in fleet.cgis})
    token = issued(master, "3.0")
    step(2, start, {"sign-key new": (status, out), "check values": values,
                    "3.0 from " + master.name: on_gateways(lambda h: token)})

    # 3. token_version = 3.0 on every CGI host.
    start = load.mark()
    for h in fleet.cgis:
        replace_file(b"# Which login token this CGI host issues: 1.0, 2.0 or 3.0.\ntoken_version = 3.0\n",
                     h.settings_file)
        time.sleep(pause)
    switched = load.mark()
    step(3, start, {h.name: cgi_signed_facts(h, fleet.gateways[0]) for h in fleet.cgis})

    # 4. Once the maximum age has passed, ~kx_auth_token_min_version=3.0 on
    # every gateway (in place of 2.0).
    start = load.mark()
    time.sleep(max(0.0, wait - (load.mark() - switched)))
    before = {h.name: log_count(h.module_log, below_3_0("2.0")) for h in fleet.gateways}
    for h in fleet.gateways:
        params = [p for p in h.params if p[0] != "~kx_auth_token_min_version"]
        fleet.restart_gateway(h, params + [("~kx_auth_token_min_version", "3.0")])
        time.sleep(pause)
    refused = on_gateways(lambda h: issued(h, "2.0"))
    accepted = on_gateways(lambda h: issued(master, "3.0"))
    lines = {h.name: log_count(h.module_log, below_3_0("2.0")) - before[h.name] for h in fleet.gateways}
    step(4, start, {"2.0": refused, "3.0": accepted, "refusal lines": lines})

    # 5. tarvolin.key removed from every gateway host.
    start = load.mark()
    for h in fleet.gateways:
        for old in (h.key_file, h.previous_file):
            old.unlink(missing_ok=True)
        time.sleep(pause)
    accepted = on_gateways(lambda h: issued(master, "3.0"))
    step(5, start, {"3.0": accepted, "key file loads": {h.name: h.key_info().get("loads") for h in fleet.gateways}})
    return steps, attacks


def signed_move_under_load(fleet, clients, pause, wait):
    """Logons running all through the move (and a moment on both sides):
    the counts of all, the steps, each with the counts of its own logons,
    and the attacks."""
    # The fleet's folder may hold the pair of an earlier run.
    for h in fleet.hosts:
        for name in (layout.SIGN_KEY_FILE, layout.PUBLIC_KEY_FILE, layout.PREVIOUS_PUBLIC_KEY_FILE):
            (h.root / name).unlink(missing_ok=True)
        shutil.rmtree(h.root / next_folder(), ignore_errors=True)
    with Load(fleet, clients) as load:
        load.wait_for(clients * 2, 60)
        steps, attacks = move_to_signed(fleet, load, pause, wait)
        load.wait_for(clients * 2, 60)
    return tally(load.results), [s + (tally(load.between(s[3], s[4])),) for s in steps], attacks


def rotate_pair(fleet, pause, wait):
    """"Rotating the pair": a new pair made on a copy beside the live files
    of one CGI host, the .pub files to every gateway, then the .sign to
    every CGI host, and after the maximum age the previous public key
    removed. Returns the old and the new check value and the facts:
    {"rotate --pair": (status, output)}, and by host name the (check
    value, previous check value, previous honoured) of each gateway after
    the .pub files and the check value of each CGI host after the .sign."""
    master = fleet.cgis[0]
    staging = master.root / next_folder()
    staging.mkdir(exist_ok=True)
    for name in (layout.SIGN_KEY_FILE, layout.PUBLIC_KEY_FILE):
        replace_file((master.root / name).read_bytes(), staging / name.name)
    status, out = master.tool("tarvolin_admin", "rotate", "--pair",
                              host_path(master, next_folder() / layout.SIGN_KEY_FILE.name), "--json")
    facts = {"rotate --pair": (status, out), "gateways after the .pub files": {}, "CGI hosts after the .sign": {}}
    if status != 0:
        return None, None, facts
    old = check_values(master, layout.SIGN_KEY_FILE)[0]
    new = check_values(master, next_folder() / layout.SIGN_KEY_FILE.name)[0]
    # 1. Both .pub files to every gateway, the previous one first.
    for h in fleet.gateways:
        replace_file((staging / layout.PREVIOUS_PUBLIC_KEY_FILE.name).read_bytes(),
                     h.root / layout.PREVIOUS_PUBLIC_KEY_FILE)
        replace_file((staging / layout.PUBLIC_KEY_FILE.name).read_bytes(), h.root / layout.PUBLIC_KEY_FILE)
        time.sleep(pause)
    for h in fleet.gateways:
        facts["gateways after the .pub files"][h.name] = check_values(h, layout.PUBLIC_KEY_FILE)
    # 2. The .sign to every CGI host, this one too.
    sign = (staging / layout.SIGN_KEY_FILE.name).read_bytes()
    for h in fleet.cgis:
        replace_file(sign, h.root / layout.SIGN_KEY_FILE)
        time.sleep(pause)
    for path in staging.iterdir():
        path.unlink()
    staging.rmdir()
    for h in fleet.cgis:
        facts["CGI hosts after the .sign"][h.name] = check_values(h, layout.SIGN_KEY_FILE)[0]
    # 3. After the maximum age, the previous public key removed.
    time.sleep(wait)
    for h in fleet.gateways:
        (h.root / layout.PREVIOUS_PUBLIC_KEY_FILE).unlink()
        time.sleep(pause)
    return old, new, facts


def pair_rotation_under_load(fleet, clients, pause, wait):
    with Load(fleet, clients) as load:
        load.wait_for(clients * 2, 60)
        old, new, facts = rotate_pair(fleet, pause, wait)
        load.wait_for(clients * 2, 60)
    return tally(load.results), old, new, facts
