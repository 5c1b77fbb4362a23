"""The fleet's move from the signed 3.0 token to the bound 3.1 token by
docs/tokens.md ("Moving a fleet from 3.0 to 3.1"), under load, with two
audiences: gw1 and gw2 serve /sap and name one replay store, gw3 serves
/qas with a store of its own. At each step it counts the failed logons,
the replays (a token that a /sap gateway took, presented again at it and at
the other /sap gateway) and the relays (gw3, taken over while it runs,
posting every token it receives on to the /sap gateways). Each returns
what it saw; what that must be is the test's (tests/e2e/fleet_checks.py)."""
import http.client
import re
import time

from harness import layout
from harness.fleet import TOKENS_DOC, Load, cgi_token, direct_logon, replace_file, tally
from harness.servers import windows_path

STORE_SIZE = 4198400


def bound_steps():
    """The numbered steps of "Moving a fleet from 3.0 to 3.1": {number: title}."""
    text = TOKENS_DOC.read_text()
    at = text.index("### Moving a fleet from 3.0 to 3.1")
    end = text.find("\n## ", at + 1)
    section = text[at:end if end >= 0 else len(text)]
    return {int(m.group(1)): m.group(2).rstrip(".").replace("`", "")
            for m in re.finditer(r"^(\d)\. \*\*(.+?)\*\*", section, re.M)}


def store_file(fleet, junction):
    """The replay store of the gateways of `junction`: one file that every
    one of them names, outside each host's own install directory."""
    return fleet.dir / f"{junction.strip('/')}.store"


def store_name(fleet, junction):
    path = store_file(fleet, junction)
    return windows_path(path) if fleet.windows else str(path)


def arrange_audiences(fleet):
    """gw3 serves /qas from now on, gw1 and gw2 /sap: gw3 restarted out of
    the proxy, which then has a location for each junction."""
    for junction in ("/sap", "/qas"):
        store_file(fleet, junction).unlink(missing_ok=True)
    qas = fleet.gateways[2]
    qas.junction = "/qas"
    fleet.restart_gateway(qas, qas.params)


def sap_gateways(fleet):
    return [h for h in fleet.gateways if h.junction == "/sap"]


def relay(fleet):
    """What the taken-over gw3 does with each token it receives: posts it to
    every /sap gateway in service for the same login. The verdicts, for a
    logon of /qas (a gateway that goes away meanwhile gives none)."""
    def post_on(logon):
        if logon.junction != "/qas" or not logon.token:
            return None
        verdicts = []
        for h in sap_gateways(fleet):
            if h in fleet.drained:
                continue
            try:
                verdicts.append(direct_logon(h, logon.user, logon.token))
            except (OSError, http.client.HTTPException):
                continue
        return verdicts
    return post_on


def replays(fleet):
    """A token the CGI issues for /sap, taken by the first /sap gateway, then
    presented again at it and at the other: {"first": verdict, "again":
    [verdict at each]}."""
    first, other = sap_gateways(fleet)
    token = cgi_token(fleet.cgis[0], "jsmith", "/sap")
    taken = direct_logon(first, "jsmith", token)
    return {"first": taken, "again": [direct_logon(h, "jsmith", token) for h in (first, other)]}


def move_to_bound(fleet, load, pause, wait):
    """The three steps, with what the document checks after each, and the
    replays after each (and before the first: step 0). Returns (steps,
    replays): steps (number, title, facts, start, end), replays {step
    number: replays()}."""
    titles = bound_steps()
    master = fleet.cgis[0]
    steps, tried = [], {0: replays(fleet)}

    def issued(junction):
        return master.admin("issue", "jsmith", "--version", "3.1", "--audience", junction)["token"]

    # 1. Every module upgraded: each gateway restarted out of the proxy, and
    # a 3.1 token for its own junction accepted there.
    start = load.mark()
    for h in fleet.gateways:
        fleet.restart_gateway(h, h.params)
        time.sleep(pause)
    steps.append((1, titles[1], {"3.1": {h.name: direct_logon(h, "jsmith", issued(h.junction))
                                         for h in fleet.gateways}}, start, load.mark()))
    tried[1] = replays(fleet)

    # 2. token_version = 3.1 on every CGI host.
    start = load.mark()
    for h in fleet.cgis:
        replace_file(b"# Which login token this CGI host issues.\ntoken_version = 3.1\n", h.settings_file)
        time.sleep(pause)
    switched = load.mark()
    decoded = {h.name: fleet.gateways[2].admin("decode", cgi_token(h, "jsmith", "/qas")) for h in fleet.cgis}
    steps.append((2, titles[2], {h: {"format": d.get("format"), "audience": d.get("audience"),
                                     "verdict": d.get("verdict")} for h, d in decoded.items()},
                  start, switched))
    tried[2] = replays(fleet)

    # 3. Once the maximum age has passed, each gateway's own junction as its
    # audience list and its junction's store.
    start = load.mark()
    time.sleep(max(0.0, wait - (load.mark() - switched)))
    for h in fleet.gateways:
        params = [p for p in h.params if p[0] not in ("~kx_auth_token_audience", "~kx_auth_token_single_use")]
        fleet.restart_gateway(h, params + [("~kx_auth_token_audience", h.junction),
                                           ("~kx_auth_token_single_use", store_name(fleet, h.junction))])
        time.sleep(pause)
    signed = master.admin("issue", "jsmith", "--version", "3.0")["token"]
    steps.append((3, titles[3], {
        "own audience": {h.name: direct_logon(h, "jsmith", issued(h.junction)) for h in fleet.gateways},
        "3.0": {h.name: direct_logon(h, "jsmith", signed) for h in fleet.gateways},
        "other audience": {h.name: direct_logon(h, "jsmith", issued("/qas" if h.junction == "/sap" else "/sap"))
                           for h in fleet.gateways},
        "stores": {j: store_file(fleet, j).stat().st_size if store_file(fleet, j).exists() else None
                   for j in ("/sap", "/qas")}}, start, load.mark()))
    tried[3] = replays(fleet)
    return steps, tried


def bound_move_under_load(fleet, clients, pause, wait):
    """Logons through both audiences all through the move (and a while after
    it, where the relays of the finished move are counted): the counts of
    all, the steps each with the counts of its own logons, the replays, and
    the counts of the logons after the move."""
    arrange_audiences(fleet)
    with Load(fleet, clients, junctions=("/sap", "/sap", "/sap", "/qas"), relay=relay(fleet)) as load:
        load.wait_for(clients * 2, 60)
        steps, tried = move_to_bound(fleet, load, pause, wait)
        after = load.mark()
        load.wait_until(after, lambda rs: sum(1 for r in rs if r.relays) >= 8, timeout=120)
        end = load.mark()
    counts = tally(load.results)
    # The first few logons that went wrong, for the test's message.
    counts["wrong"] = [(r.junction, r.outcome, r.detail) for r in load.results
                       if not r.forged and r.outcome != "accepted"][:8]
    return (counts, [s + (tally(load.between(s[3], s[4])),) for s in steps], tried,
            tally([r for r in load.results if r.start >= after and r.end <= end]))
