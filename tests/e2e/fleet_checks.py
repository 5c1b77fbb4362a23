"""What the fleet's runs must show (tests/harness/fleet.py and
fleet_signed.py run them and return what they saw): the checks that
docs/rotation.md and docs/tokens.md give for each step, what the spliced
tokens and the stolen gateway's files must come to, every log line whole;
and the report of a run. test_fleet.py asserts by these."""
from harness import cgi_log, fleet_signed


def whole(data):
    """None when every line of the log is whole, else what is wrong."""
    try:
        cgi_log.entries(data)
        return None
    except AssertionError as error:
        return str(error)[:300]


# ---- the rotation by docs/rotation.md ----

def rotation_step_problems(fleet, number, infos, old, new):
    """What the key-info of every host (by name) after step `number` shows
    otherwise than the document says; the old and the new key's check
    values."""
    master = fleet.gateways[0].name
    if number == 1:
        return [] if infos[master].get("previous_check_value") == old and infos[master]["check_value"] == new \
            else [f"{master} after rotate: {infos[master]}"]
    if number == 2:
        return [f"{h.name}: {infos[h.name]}" for h in fleet.gateways
                if (infos[h.name]["check_value"], infos[h.name].get("previous_check_value"),
                    infos[h.name].get("previous_honoured")) != (new, old, True)] + \
               [f"{h.name}: {infos[h.name]}" for h in fleet.cgis if infos[h.name]["check_value"] != old]
    if number == 3:
        return [f"{h}: {i}" for h, i in infos.items() if i["check_value"] != new]
    if number == 5:
        return [f"{h}: {i}" for h, i in infos.items()
                if i["check_value"] != new or "previous_check_value" in i or "previous_loads" in i]
    return []


# ---- the move from token 1.0 to 2.0 by docs/tokens.md ----

GATEWAY_VERDICTS = {
    1: {"1.0": "accepted", "2.0": "accepted", "spliced 1.0": "accepted", "min-version lines": 0},
    3: {"1.0": "refused", "2.0": "accepted", "spliced 1.0": "refused", "min-version lines": 2},
}
CGI_TOKEN_FACTS = {"format": "2.0 (sealed)", "version": "2.0", "verdict": "accepted", "settings_lines": 0}


def token_step_problems(fleet, number, facts):
    """What the facts of step `number` of the move show otherwise than the
    document says."""
    if number == 2:
        return [f"{n}: {f}" for n, f in facts.items() if f != CGI_TOKEN_FACTS]
    problems = [f"{h.name}: {facts[h.name]}" for h in fleet.gateways if facts[h.name] != GATEWAY_VERDICTS[number]]
    if number == 3:
        below = facts["decode --min-version 2.0 of a 1.0 token"]
        if below != "below-min-version":
            problems.append(f"decode --min-version 2.0 of a 1.0 token: {below}")
        problems += [f"{name}: explain gives the 1.0 logon {reason}"
                     for name, reason in facts["explain of the 1.0 logon"].items() if reason != "below-min-version"]
    keys = facts["keys"]
    return problems + [f"{name}: key check value {keys['now'][name]}, was {was}"
                       for name, was in keys["before"].items() if keys["now"][name] != was]


def time_splice_problems(splice):
    """What went otherwise than: the token claims a later time than the
    later token, and it is accepted by every gateway without the minimum
    version 2.0, refused by every one with it."""
    bad = []
    facts = {k: v for k, v in splice.items() if k not in ("tries", "token")}
    if not (splice["claims"] == splice["expected_claim"] > splice["later"] > splice["earlier"]) or \
            (splice["token_user"], splice["verdict"], splice["issued_as_the_cgi_does"], splice["below_min_version"],
             splice["openssl_fields"]) != (splice["login"], "accepted", True, "below-min-version",
                                           [b"1.0", splice["login"].encode(), str(splice["claims"]).encode()]):
        bad.append(f"time-spliced token: {facts}")
    bad += [f"time-spliced token {moment} at {gateway} (minimum version 2.0: {has_min}): {outcome}"
            for moment, gateway, has_min, outcome in splice["tries"]
            if outcome != ("refused" if has_min else "accepted")]
    return bad


def time_splice_summary(splice):
    """(accepted, tried) at gateways without the minimum version 2.0, and
    (refused, tried) at gateways with it."""
    without = [outcome for _, _, has_min, outcome in splice["tries"] if not has_min]
    having = [outcome for _, _, has_min, outcome in splice["tries"] if has_min]
    return (without.count("accepted"), len(without)), (having.count("refused"), len(having))


def spliced_of(counts, version):
    """(accepted, tried) of the spliced logons with a token of `version`."""
    accepted = counts.get(f"spliced_{version}_accepted", 0)
    return accepted, accepted + counts.get(f"spliced_{version}_refused", 0)


def splice_summary(counts, after):
    """(accepted, tried) of the spliced logons with 1.0 tokens, with 2.0
    tokens, and with 2.0 tokens after the last step."""
    return spliced_of(counts, "1.0"), spliced_of(counts, "2.0"), spliced_of(after, "2.0")


def migration_problems(fleet, counts, steps, after, splice):
    """What went otherwise than docs/tokens.md says: a step's check, a
    failed logon, a spliced 1.0 token refused or a spliced 2.0 one
    accepted, or none tried; the time-spliced token otherwise than
    time_splice_problems() expects."""
    bad = [f"step {number}: {p}" for number, _, facts, *_ in steps for p in token_step_problems(fleet, number, facts)]
    bad += time_splice_problems(splice)
    if counts["failed"] or counts["errors"] or counts["forged_accepted"]:
        bad.append(f"logons failed during the move to 2.0: {counts}")
    (v1, v1_tried), (v2, v2_tried), (late, late_tried) = splice_summary(counts, after)
    if not v1_tried or v1 != v1_tried:
        bad.append(f"spliced 1.0 tokens: {v1} of {v1_tried} accepted, expected all of at least one")
    if not late_tried or v2:
        bad.append(f"spliced 2.0 tokens: {v2} of {v2_tried} accepted ({late_tried} after step 3), expected none "
                   "of at least one after step 3")
    if spliced_of(after, "1.0")[1]:
        bad.append(f"1.0 tokens issued after step 3: {after}")
    return bad


# ---- the move from 2.0 to 3.0 and the pair's rotation ----

CGI_SIGNED_FACTS = {"format": "3.0 (signed)", "signature": "verifies", "verdict": "accepted", "signing key lines": 0}


def signed_step_problems(fleet, number, facts):
    """What the facts of step `number` of "Moving a fleet from 2.0 to 3.0"
    show otherwise than the document says."""
    def verdicts(got, expect):
        return [f"{name}: {v}, expected {expect}" for name, v in got.items() if v != expect]

    if number == 1:
        return verdicts(facts["2.0"], "accepted")
    if number == 2:
        status, out = facts["sign-key new"]
        problems = [] if status == 0 else [f"sign-key new on {fleet.cgis[0].name}: {out}"]
        values = facts["check values"]
        if len(set(values.values())) != 1 or None in values.values():
            problems.append(f"check values differ: {values}")
        return problems + verdicts(facts["3.0 from " + fleet.cgis[0].name], "accepted")
    if number == 3:
        return [f"{n}: {f}" for n, f in facts.items() if f != CGI_SIGNED_FACTS]
    if number == 4:
        return verdicts(facts["2.0"], "refused") + verdicts(facts["3.0"], "accepted") + \
            [f"{n}: {c} lines of the 2.0 refusal, expected 1" for n, c in facts["refusal lines"].items() if c != 1]
    return verdicts(facts["3.0"], "accepted") + \
        [f"{n}: the key file still loads" for n, v in facts["key file loads"].items() if v is not False]


def pair_rotation_problems(fleet, old, new, facts):
    """What "Rotating the pair" left otherwise than the document says."""
    status, out = facts["rotate --pair"]
    if status != 0:
        return [f"rotate --pair on {fleet.cgis[0].name}: {out}"]
    return [f"{name} after the .pub files: {got}" for name, got in facts["gateways after the .pub files"].items()
            if got != (new, old, True)] + \
           [f"{name} after the .sign: {got}" for name, got in facts["CGI hosts after the .sign"].items() if got != new]


def attack_summary(attacks):
    """(accepted, tried) of the stolen-gateway forgeries before step 4 and
    from step 4 on."""
    before = [a for n, a in attacks.items() if n < 4]
    after = [a for n, a in attacks.items() if n >= 4]
    return ((sum(a["accepted"] for a in before), sum(a["tried"] for a in before)),
            (sum(a["accepted"] for a in after), sum(a["tried"] for a in after)))


# ---- the report ----

def print_table(title, rows):
    print(title)
    print(f"  {'clients':>7} {'logons':>7} {'logons/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'failed':>6}")
    for r in rows:
        print(f"  {r['clients']:>7} {r['logons']:>7} {r['per_second']:>9.1f} {r['p50_ms']:>8.1f} "
              f"{r['p99_ms']:>8.1f} {r['tally']['failed']:>6}")


def print_time_splice(splice):
    (accepted, without), (refused, having) = time_splice_summary(splice)
    print(f"  time-spliced 1.0 token for {splice['login']}, made before step 2 from two of {splice['user']}'s tokens "
          f"(issued at {splice['later']} and {splice['earlier']}, {splice['last_digits']} time digits in the last "
          f"block): claims {splice['claims']}, {splice['claims'] - splice['later']} s after the later one; decode: "
          f"{splice['verdict']}, with --min-version 2.0 {splice['below_min_version']}; OpenSSL with the key deciphers "
          + " / ".join(f.decode("latin-1") for f in splice["openssl_fields"]))
    print(f"    accepted {accepted} of {without} tries at gateways without ~kx_auth_token_min_version=2.0, "
          f"refused {refused} of {having} at gateways with it")
    moments = list(dict.fromkeys(moment for moment, *_ in splice["tries"]))
    for moment in moments:
        print(f"    {moment}: " + ", ".join(f"{gateway} {outcome}" for m, gateway, _, outcome in splice["tries"]
                                          if m == moment))


def print_migration(fleet, counts, steps, after):
    for number, title, facts, start, end, during in steps:
        problems = token_step_problems(fleet, number, facts)
        print(f"  step {number}: {title}: " + ("checked as the document says" if not problems else "; ".join(problems))
              + f" ({end - start:.1f} s, {during['logons']} logons, {during['failed']} failed)")
    print(f"  failed logons through all steps: {counts['failed']} of {counts['logons']} "
          f"({counts['errors']} errors, {counts['forged_accepted']} forged for another user accepted)")
    (v1, v1_tried), (v2, v2_tried), (late, late_tried) = splice_summary(counts, after)
    print(f"  spliced logons (a user's own token with whole blocks cut out, posted for the shorter name): "
          f"{v1} of {v1_tried} accepted while the CGIs issued 1.0; {v2} of {v2_tried} accepted once they issued "
          f"2.0, {late} of {late_tried} after the gateways refused 1.0")


def print_signed_move(fleet, counts, steps, attacks):
    for number, title, facts, start, end, during in steps:
        problems = signed_step_problems(fleet, number, facts)
        a = attacks[number]
        print(f"  step {number}: {title}: " + ("checked as the document says" if not problems else "; ".join(problems))
              + f" ({end - start:.1f} s, {during['logons']} logons, {during['failed']} failed; stolen-gateway "
              f"forgeries as {fleet_signed.ATTACKER_LOGIN}: {a['accepted']} of {a['tried']} accepted)")
    print(f"  failed logons through all steps: {counts['failed']} of {counts['logons']} "
          f"({counts['errors']} errors, {counts['forged_accepted']} forged for another user accepted)")
    (b, b_tried), (a, a_tried) = attack_summary(attacks)
    print(f"  stolen-gateway forgeries: {b} of {b_tried} accepted before step 4, {a} of {a_tried} from step 4 on")


def bound_step_problems(fleet, number, facts):
    """What the document's check after step `number` of the move to 3.1
    finds wrong."""
    problems = []
    gateways = [h.name for h in fleet.gateways]
    if number == 1:
        if facts["3.1"] != {g: "accepted" for g in gateways}:
            problems.append(f"a 3.1 token for its own junction not accepted everywhere: {facts['3.1']}")
    elif number == 2:
        for host, d in facts.items():
            if d != {"format": "3.1 (signed, bound)", "audience": "/qas", "verdict": "accepted"}:
                problems.append(f"{host} does not issue 3.1 tokens for the junction asked: {d}")
    elif number == 3:
        if facts["own audience"] != {g: "accepted" for g in gateways}:
            problems.append(f"a 3.1 token for its own junction not accepted everywhere: {facts['own audience']}")
        if facts["3.0"] != {g: "refused" for g in gateways}:
            problems.append(f"a 3.0 token taken after step 3: {facts['3.0']}")
        if facts["other audience"] != {g: "refused" for g in gateways}:
            problems.append(f"a 3.1 token for another junction taken: {facts['other audience']}")
        if facts["stores"] != {"/sap": 4198400, "/qas": 4198400}:
            problems.append(f"the stores are not both there, whole: {facts['stores']}")
    return problems


def replays_accepted(replayed):
    """(accepted, presented) of the replays of one step."""
    again = replayed["again"]
    return again.count("accepted"), len(again)


def print_bound_move(fleet, counts, steps, tried, after):
    print(f"  step 0: before the move: a /sap token presented again: "
          f"{'%d of %d accepted' % replays_accepted(tried[0])}")
    for number, title, facts, start, end, during in steps:
        problems = bound_step_problems(fleet, number, facts)
        print(f"  step {number}: {title}: " + ("checked as the document says" if not problems else
                                                "; ".join(problems))
              + f" ({end - start:.1f} s, {during['logons']} logons, {during['failed']} failed; replays "
              f"{'%d of %d' % replays_accepted(tried[number])} accepted; relays from /qas "
              f"{during.get('relayed_accepted', 0)} of "
              f"{during.get('relayed_accepted', 0) + during.get('relayed_refused', 0)} accepted)")
    print(f"  after the move: {after['logons']} logons, {after['failed']} failed; relays from /qas "
          f"{after.get('relayed_accepted', 0)} of {after.get('relayed_accepted', 0) + after.get('relayed_refused', 0)}"
          f" accepted")
    print(f"  failed logons through all steps: {counts['failed']} of {counts['logons']} "
          f"({counts['errors']} errors, {counts['forged_accepted']} forged for another user accepted)")
