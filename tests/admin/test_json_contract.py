"""The --json contract of tarvolin_admin (tarvolin_admin(8), JSON OUTPUT)
checked on every command's answers, in their good and their failing
forms: a small schema check written here, with Python's own library."""
import json
import re
import time
import unittest

from harness import layout, reference, runner
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
REASONS = {"accepted", "too-long", "key-unusable", "not-a-token", "other-user", "wrong-version", "too-old",
           "in-future", "broken-seal", "bad-signature", "below-min-version", "wrong-audience", "replayed",
           "store-unusable", "no-token", "not-checked", "undetermined"}
# Members of a fixed type wherever they appear: in an answer, in an object
# inside one of its arrays, or as each element of an array of that name.
BOOLEANS = {"loads", "previous_loads", "previous_honoured", "deciphered", "parsed", "ok", "reader_can_read"}
ARRAYS = {"problem", "access", "reader", "reader_groups", "reader_can_read", "reader_problem", "warnings", "checks"}
STRINGS = {"warnings", "check", "path", "status", "text", "summary", "audience", "nonce", "token_audience"}
TIMES = {"previous_honoured_from", "previous_honoured_until"}  # and every member named *_utc
SECONDS = {"issued", "now", "previous_rotated_at", "rotated_at", "age", "max_life", "clock_difference"}
# Each object of check's "checks": exactly these members.
CHECK_MEMBERS = {"check", "path", "status", "ok", "text"}
STATUSES = {"ok", "warning", "error"}


class Contract(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.admin, ARGS.install_root)
        cls.eol = "\r\n" if cls.windows else "\n"

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        self.key_file.chmod(0o600)

    def conforms(self, answer, where):
        """One answer object against the contract; the members it has."""
        self.assertIsInstance(answer, dict, where)
        self.assertEqual(next(iter(answer), None), "schema", where)
        self.assertEqual(answer["schema"], 1, where)
        self.assertIn("warnings", answer, where)
        for key, value in answer.items():
            self.member(key, value, (where, key))
            if key == "reason":
                self.assertIsInstance(answer["reason_text"], str, (where, key))
        # Facts that repeat line up: one entry a reader.
        readers = [k for k in ("reader", "reader_groups", "reader_can_read", "reader_problem") if k in answer]
        self.assertEqual(len({len(answer[k]) for k in readers}), min(len(readers), 1), where)
        return set(answer)

    def member(self, key, value, at):
        """A member by the rules of its name; an array's elements each by
        the same rules, and an object inside an array member by member."""
        if key in ARRAYS:
            self.assertIsInstance(value, list, at)
        for item in value if isinstance(value, list) else [value]:
            here = at + (item,)
            self.assertNotIn(item, ("yes", "no"), here)  # real booleans, never words
            if isinstance(item, dict):
                if key == "checks":
                    self.assertEqual(set(item), CHECK_MEMBERS, here)
                    self.assertIn(item["status"], STATUSES, here)
                for name, inner in item.items():
                    self.member(name, inner, at + (name,))
                continue
            if key in BOOLEANS:
                self.assertIsInstance(item, bool, here)
            if key in STRINGS:
                self.assertIsInstance(item, str, here)
            if key in TIMES or key.endswith("_utc"):
                self.assertRegex(item, RFC3339, here)
            if key in SECONDS:
                self.assertTrue(isinstance(item, int) and not isinstance(item, bool), here)
            if key == "reason":
                self.assertIn(item, REASONS, here)

    def answer(self, *args, stdin=b""):
        code, out, err = runner.run(ARGS.admin, list(args), stdin=stdin)
        self.assertIn(code, (0, 1), (args, err))
        text = out.decode("latin-1")
        self.assertTrue(text.endswith(self.eol), text)
        return code, text

    def test_every_command(self):
        now = int(time.time())
        token = reference.make_token(KEY, b"1.0", b"jsmith", now)
        sealed = reference.make_sealed_token(KEY, b"jsmith", now)
        module_log = self.root / layout.LOG / "module.log"
        log_name = self.program_name(layout.LOG / "module.log")
        code, _, err = runner.run(ARGS.host, [ARGS.module, "--param", "~kx_debuglogfilename=" + log_name,
                                              "--logon", "jsmith", token, "--logon", "jdoe", token,
                                              "--logon", "jsmith", "NULL"])
        self.assertEqual(code, 0, err)
        account = "Administrator" if self.windows else "root"
        sign_name, public_name = (self.program_name(f) for f in (layout.SIGN_KEY_FILE, layout.PUBLIC_KEY_FILE))
        signed_token = reference.make_signed_token(bytes(range(32)), b"jsmith", now)
        bound_token = reference.make_bound_token(bytes(range(32)), b"jsmith", now, b"/sap", bytes(16))
        commands = [
            ("key-info",), ("key-info", "--reader", account), ("key-info", "--reader", account, "--reader", "nobody"),
            ("key-info", self.program_name(layout.LOG / "none.key")),
            ("decode", token), ("decode", token, "--user", "jdoe"), ("decode", sealed), ("decode", "NULL"),
            ("decode", token, "--at", str(now + 4000)),
            ("issue", "jsmith"), ("issue", "jsmith", "--version", "2.0"), ("issue", "u" * 300),
            ("check",), ("check", "--module-log", self.program_name(layout.LOG)),
            ("rotate",), ("key-info",),  # a previous key now: its facts too
            ("decode", token), ("rotate", self.program_name(layout.LOG / "none.key")),
            # The 3.0 pair: made, read, used, rotated, and its files' facts
            # with a previous public key beside them.
            ("sign-key", "new", sign_name), ("sign-key", "new", sign_name), ("key-info", sign_name),
            ("issue", "jsmith", "--version", "3.0", "--key", sign_name),
            ("issue", "jsmith", "--version", "3.0", "--key", self.program_name(layout.LOG / "none.sign")),
            ("rotate", "--pair", sign_name), ("key-info", public_name), ("decode", signed_token),
            ("decode", signed_token, "--min-version", "3.0", "--at", str(now + 4000)),
            ("check",),
            # 3.1: issued and decoded with its audience and nonce, judged by
            # an audience list, and a replay store checked.
            ("issue", "jsmith", "--version", "3.1", "--audience", "/sap", "--key", sign_name),
            ("decode", bound_token), ("decode", bound_token, "--audience", "/qas"),
            ("check", "--store", self.program_name(layout.LOG / "replay.store")),
            ("check", "--store", self.program_name(layout.LOG)),
        ]
        seen = set()
        for args in commands:
            with self.subTest(args=args):
                code, text = self.answer(*args, "--json")
                self.assertEqual(text.count("\n"), 1, text)
                seen |= self.conforms(json.loads(text), args)
        # Every kind of member met at least once: the check above saw each.
        self.assertTrue({"loads", "previous_loads", "previous_honoured", "parsed", "reader_can_read", "problem",
                         "issued_utc", "now_utc", "previous_honoured_until", "previous_rotated_utc", "reason", "ok",
                         "checks", "audience", "nonce", "audiences"} <= seen, seen)
        # explain: an array of such objects, and the same objects one a line.
        _, text = self.answer("explain", log_name, "--utc-offset", "+00:00", "--json")
        logons = json.loads(text)
        self.assertEqual([e["reason"] for e in logons], ["accepted", "other-user", "no-token"])
        for logon in logons:
            self.conforms(logon, "explain")
            self.assertRegex(logon["time_utc"], RFC3339)
            self.assertIsInstance(logon["time"], str)  # the log's own local text beside it
        _, lines = self.answer("explain", log_name, "--utc-offset", "+00:00", "--json-lines")
        self.assertEqual([json.loads(line) for line in lines.splitlines()], logons)
        # From standard input, the same.
        _, piped = self.answer("explain", "-", "--utc-offset", "+00:00", "--json", stdin=module_log.read_bytes())
        self.assertEqual(json.loads(piped), logons)
        # decode and explain name a reason alike: the code, and the words
        # beside it (under the key the log's logons had).
        self.setUp()
        _, decoded = self.answer("decode", token, "--user", "jdoe", "--json")
        decoded = json.loads(decoded)
        self.assertEqual((decoded["reason"], decoded["reason_text"]), (logons[1]["reason"], logons[1]["reason_text"]))


if __name__ == "__main__":
    runner.test_main(globals(), "--admin", "--host", "--module", "--install-root")
