"""The sign-on fleet under load: nginx over three CGI hosts and three
gateway hosts (harness.fleet), logons running all the time through a key
rotation by docs/rotation.md, through the plain one, (on a native build)
through faults of single hosts, through the move from token 1.0 to 2.0 by
docs/tokens.md, with logons spliced from whole cipher blocks among them,
and a 1.0 token whose time is spliced from two of a user's tokens tried at
every step, through the move to 3.0 and the pair's rotation, and through
the move to 3.1 with two audiences, replays and relays counted. What each
must show is in fleet_checks.py beside this file.

In ctest it runs in its short form; scripts/fleet.py runs it in its long
form (longer measurements, the whole maximum token age as the wait):

  PYTHONPATH=tests:. python3 tests/e2e/test_fleet.py --build BUILD [--dir DIR] [--clients 32] [--seconds S]
      [--max-life MINUTES] [--wait S] [--fault-seconds S] [--pause S]
"""
import argparse
import sys
import unittest
from pathlib import Path

import fleet_checks as checks
from harness import fleet, fleet_bound, fleet_signed, layout

CLIENTS = 32
PAUSE = 0.3  # seconds between the hosts of a rotation, as an operator goes host by host
# Step 4 waits for the tokens of the old key to expire. The load's clients
# post every token within a second of its issue (checked below), so a wait
# of a few seconds stands for the maximum age here; the long form waits the
# maximum age itself.
TOKEN_WAIT = 3
# Under wine on a busy machine a logon can take a few seconds.
WINE_TOKEN_WAIT = 15
# Seconds of each measurement, natively and under wine, and of each fault.
SECONDS, WINE_SECONDS = 1.5, 4
FAULT_SECONDS = 1.5
# The exit status when the fleet cannot run here: ctest's SKIP_RETURN_CODE
# of the test, which ctest then reports as skipped, not passed.
SKIPPED = 77


class FleetUnderLoad(unittest.TestCase):
    unavailable = None  # why the fleet cannot run here

    @classmethod
    def setUpClass(cls):
        cls.fleet = fleet.Fleet(ARGS.build, ARGS.dir or Path(ARGS.build) / "fleet", max_life=ARGS.max_life)
        windows = cls.fleet.windows
        cls.clients = ARGS.clients
        cls.pause = ARGS.pause
        cls.wait = ARGS.wait if ARGS.wait is not None else WINE_TOKEN_WAIT if windows else TOKEN_WAIT
        cls.seconds = ARGS.seconds if ARGS.seconds is not None else WINE_SECONDS if windows else SECONDS
        try:
            cls.fleet.start()
        except fleet.StackError as error:
            # Inside a chroot the root is no mount point, so no private mount
            # namespace can be made and the hosts cannot each see their own
            # install directory. Nothing else stops the fleet.
            if str(error).startswith("no private mount namespace"):
                cls.fleet.stop()
                FleetUnderLoad.unavailable = str(error)
                raise unittest.SkipTest(str(error))
            raise
        cls.counts = {}

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def assert_clean(self, counts, what):
        self.assertEqual((counts["failed"], counts["errors"], counts["forged_accepted"]), (0, 0, 0),
                         f"{what}: {counts}")
        self.assertGreater(counts["forged_refused"], 0, f"{what}: no forged logon ran: {counts}")

    def test_1_throughput_and_latency(self):
        # One client forges its eighth logon: on a busy machine, under wine,
        # a few seconds may hold fewer.
        rows = [fleet.measure(self.fleet, clients, self.seconds, at_least=8)
                for clients in sorted({1, 8, self.clients})]
        checks.print_table(f"{'PE32 under wine' if self.fleet.windows else 'native'}: complete logons", rows)
        for row in rows:
            self.assert_clean(row["tally"], f"{row['clients']} clients")

    def test_2_rotation_by_the_procedure_loses_no_logon(self):
        # The test runs the document's steps, by their numbers and titles.
        self.assertEqual(sorted(fleet.rotation_steps()), [1, 2, 3, 4, 5])
        wait = self.wait
        counts, (steps, old, new) = fleet.rotation_under_load(self.fleet, self.clients, self.pause, wait)
        self.assertNotEqual(old, new)
        self.assertEqual([number for number, *_ in steps], [1, 2, 3, 4, 5])
        for number, title, infos in steps:
            with self.subTest(step=number, title=title):
                self.assertEqual(checks.rotation_step_problems(self.fleet, number, infos, old, new), [])
        self.assert_clean(counts, "rotation by docs/rotation.md")
        self.assertGreater(counts["accepted"], 50, counts)
        self.__class__.counts["procedure"] = counts
        # No token of the load is held longer than step 4's short wait.
        self.assertLess(counts["longest_s"], wait, counts)

    def test_3_plain_rotation_loses_logons(self):
        counts, _ = fleet.rotation_under_load(self.fleet, self.clients, self.pause, 0, plain=True)
        procedure = self.counts.get("procedure", {}).get("failed", "(not run)")
        print(f"failed logons during a rotation: {procedure} by docs/rotation.md, {counts['failed']} by the plain "
              f"procedure ({counts['logons']} logons)")
        self.assertGreater(counts["failed"], 0, counts)
        self.assertEqual((counts["errors"], counts["forged_accepted"]), (0, 0), counts)
        # Afterwards the fleet holds one key and every logon goes through.
        self.assert_clean(fleet.measure(self.fleet, 8, 1)["tally"], "after the plain rotation")

    def test_4_faults_of_single_hosts(self):
        if self.fleet.windows:
            self.skipTest("the faults run on the native fleet")
        with self.subTest("the CGI log's disk is full"):
            facts = fleet.fault_log_disk_full(self.fleet, self.clients, ARGS.fault_seconds)
            self.assert_clean(facts["tally"], "log disk full")
            self.assertGreater(facts["served_by_cgi1"], 0, facts)
            self.assertEqual((facts["direct_answers"], facts["direct_forms"]), ([200] * 5, 5), facts)
            self.assertIsNone(checks.whole(facts["log"]), "the CGI log on the full disk")
        with self.subTest("a gateway's key file is missing for a while"):
            facts = fleet.fault_key_missing(self.fleet, self.clients, ARGS.fault_seconds)
            during = facts["during_on_host"]
            self.assertGreater(during["failed"], 0, facts)
            self.assertEqual((during["accepted"], during["errors"], during["forged_accepted"]), (0, 0, 0), facts)
            self.assertGreaterEqual(facts["key_problem_lines"], during["failed"], facts)
            self.assert_clean(facts["during_elsewhere"], "other gateways meanwhile")
            self.assertGreater(facts["after_on_host"]["accepted"], 0, facts)
            self.assert_clean(facts["after_on_host"], "the gateway with its key back")
            self.assertTrue(facts["same_process"], facts)
        with self.subTest("a CGI host is stopped and started again"):
            facts = fleet.fault_cgi_restart(self.fleet, self.clients, ARGS.fault_seconds)
            self.assert_clean(facts["tally"], f"CGI host restart {facts['errors']}")
            self.assertGreater(facts["served_after_restart"], 0, facts)
        with self.subTest("a gateway host process is killed"):
            facts = fleet.fault_host_killed(self.fleet, self.clients)
            self.assertTrue(facts["new_process"], facts)
            counts = facts["tally"]
            # Those in flight in the killed process are refused; nothing is
            # accepted wrongly and no answer is malformed.
            self.assertEqual((counts["errors"], counts["forged_accepted"], facts["refused_elsewhere"]), (0, 0, 0),
                             facts)
            self.assertGreater(facts["after_on_host"]["accepted"], 0, facts)
            self.assert_clean(facts["after_on_host"], "the restarted gateway host")

    def test_5_token_migration_by_the_procedure_loses_no_logon_and_ends_splicing(self):
        self.assertEqual(sorted(fleet.token_steps()), [1, 2, 3])
        wait = self.wait
        counts, steps, after, splice = fleet.migration_under_load(self.fleet, self.clients, self.pause, wait)
        print(f"token 1.0 -> 2.0 by docs/tokens.md ({self.clients} clients, step 3 waits {wait} s)")
        checks.print_migration(self.fleet, counts, steps, after)
        checks.print_time_splice(splice)
        self.assertEqual([number for number, *_ in steps], [1, 2, 3])
        for number, title, facts, *_, during in steps:
            with self.subTest(step=number, title=title):
                self.assertEqual(checks.token_step_problems(self.fleet, number, facts), [], facts)
                self.assertGreater(during["accepted"], 0, during)
        self.assertEqual(checks.migration_problems(self.fleet, counts, steps, after, splice), [])
        self.assert_clean(counts, "the move to 2.0")
        # Step 3's wait stands for the maximum age: no token of the load is
        # held that long.
        self.assertLess(counts["longest_s"], wait, counts)
        # Every spliced 1.0 token got through: the weakness, shown. None of
        # 2.0, before the gateways refused 1.0 and after.
        (v1, v1_tried), (v2, v2_tried), (late, late_tried) = checks.splice_summary(counts, after)
        self.assertGreater(v1_tried, 0, counts)
        self.assertEqual(v1, v1_tried, counts)
        self.assertGreater(late_tried, 0, after)
        self.assertEqual((v2, late), (0, 0), counts)
        # The token with a forged time, made before step 2: a later time
        # than either token it was made of, as tarvolin_admin decode reads
        # it; accepted by every gateway until step 3 sets the minimum
        # version there, long after step 3's wait, and never after.
        self.assertGreater(splice["claims"], splice["later"], splice)
        self.assertEqual((splice["token_user"], splice["verdict"]), (splice["login"], "accepted"), splice)
        self.assertEqual(splice["openssl_fields"], [b"1.0", splice["login"].encode(), str(splice["claims"]).encode()])
        (accepted, without), (refused, having) = checks.time_splice_summary(splice)
        self.assertEqual((accepted, refused), (without, having), splice["tries"])
        self.assertGreaterEqual(len([t for t in splice["tries"] if t[0] == "step 3, after the wait"
                                     and t[3] == "accepted"]), len(self.fleet.gateways), splice["tries"])
        self.assertEqual([t for t in splice["tries"] if t[0] == "after step 3" and t[3] != "refused"], [],
                         splice["tries"])

    def test_7_move_to_signed_tokens_loses_no_logon_and_ends_stolen_gateway_logons(self):
        self.assertEqual(sorted(fleet_signed.signed_steps()), [1, 2, 3, 4, 5])
        wait = self.wait
        counts, steps, attacks = fleet_signed.signed_move_under_load(self.fleet, self.clients, self.pause, wait)
        print(f"token 2.0 -> 3.0 by docs/tokens.md ({self.clients} clients, step 4 waits {wait} s)")
        checks.print_signed_move(self.fleet, counts, steps, attacks)
        self.assertEqual([number for number, *_ in steps], [1, 2, 3, 4, 5])
        for number, title, facts, *_, during in steps:
            with self.subTest(step=number, title=title):
                self.assertEqual(checks.signed_step_problems(self.fleet, number, facts), [], facts)
                self.assertGreater(during["accepted"], 0, during)
        self.assert_clean(counts, "the move to 3.0")
        self.assertLess(counts["longest_s"], wait, counts)
        # Whoever holds one gateway's files logs on as admin everywhere until
        # step 4, and nowhere after it.
        # A signing key is never among a gateway host's files.
        self.assertEqual([n for n, a in attacks.items() if a["signing_key"]], [], attacks)
        (before, before_tried), (after, after_tried) = checks.attack_summary(attacks)
        self.assertGreater(before, 0, attacks)
        self.assertGreater(after_tried, 0, attacks)
        self.assertEqual(after, 0, attacks)
        self.__class__.counts["signed"] = counts

    def test_8_pair_rotation_loses_no_logon(self):
        if "signed" not in self.counts:
            self.skipTest("the fleet was not moved to 3.0 (test_7)")
        counts, old, new, facts = fleet_signed.pair_rotation_under_load(self.fleet, self.clients, self.pause,
                                                                        self.wait)
        print(f"key pair rotated by docs/tokens.md: public key {old} -> {new}: {counts['failed']} failed of "
              f"{counts['logons']} logons")
        self.assertEqual(checks.pair_rotation_problems(self.fleet, old, new, facts), [])
        self.assertNotEqual(old, new)
        self.assert_clean(counts, "the pair's rotation")
        self.assertGreater(counts["accepted"], 50, counts)

    def test_8b_move_to_bound_tokens_ends_replays_and_relays(self):
        if "signed" not in self.counts:
            self.skipTest("the fleet was not moved to 3.0 (test_7)")
        self.assertEqual(sorted(fleet_bound.bound_steps()), [1, 2, 3])
        counts, steps, tried, after = fleet_bound.bound_move_under_load(self.fleet, self.clients, self.pause,
                                                                        self.wait)
        print(f"token 3.0 -> 3.1 by docs/tokens.md ({self.clients} clients, a quarter through /qas; step 3 "
              f"waits {self.wait} s)")
        checks.print_bound_move(self.fleet, counts, steps, tried, after)
        self.assertEqual([number for number, *_ in steps], [1, 2, 3])
        for number, title, facts, *_, during in steps:
            with self.subTest(step=number, title=title):
                self.assertEqual(checks.bound_step_problems(self.fleet, number, facts), [], facts)
                self.assertGreater(during["accepted"], 0, during)
        self.assert_clean(counts, "the move to 3.1")
        self.assertLess(counts["longest_s"], self.wait, counts)
        # A captured token: taken again at both /sap gateways until step 3,
        # at neither after it (their one store); a taken-over /qas gateway's
        # tokens taken by the /sap gateways until their audiences are set,
        # never after.
        self.assertEqual([checks.replays_accepted(tried[n]) for n in (0, 1, 2, 3)], [(2, 2)] * 3 + [(0, 2)], tried)
        self.assertEqual([tried[n]["first"] for n in (0, 1, 2, 3)], ["accepted"] * 4, tried)
        self.assertGreater(steps[0][-1].get("relayed_accepted", 0), 0, steps[0])
        self.assertGreater(after.get("relayed_refused", 0), 0, after)
        self.assertEqual((after.get("relayed_accepted", 0), after["failed"]), (0, 0), after)

    def test_9_every_log_line_whole(self):
        for name, data in self.fleet.logs().items():
            with self.subTest(log=name):
                self.assertGreater(len(data), 0)
                self.assertIsNone(checks.whole(data))


def parse_options():
    """The fleet's options (ARGS), the rest left to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True, help="a native or Windows build folder")
    parser.add_argument("--dir", help="the fleet's own folder (default: fleet in the build folder)")
    parser.add_argument("--clients", type=int, default=CLIENTS, help="concurrent clients of the load")
    parser.add_argument("--seconds", type=float, help="seconds of each measurement")
    parser.add_argument("--max-life", type=int, default=1, help="~kx_auth_token_max_life in minutes")
    parser.add_argument("--wait", type=float, help="seconds the procedures wait for old tokens to expire")
    parser.add_argument("--fault-seconds", type=float, default=FAULT_SECONDS, help="seconds of each fault")
    parser.add_argument("--pause", type=float, default=PAUSE, help="seconds between the hosts of a rotation")
    args, rest = parser.parse_known_args()
    # The build's own layout, run by ctest or by hand.
    layout.use_build(args.build)
    return args, rest


if __name__ == "__main__":
    ARGS, rest = parse_options()
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    except SystemExit as done:
        if not done.code and FleetUnderLoad.unavailable:
            sys.exit(SKIPPED)
        raise
