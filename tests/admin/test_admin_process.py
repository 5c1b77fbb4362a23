"""tarvolin_admin run as a process: verdicts that equal the module's own for
tokens made with OpenSSL, key check values against OpenSSL, what it says of
broken key files and of who may read them, usage errors."""
import json
import os
import stat
import subprocess
import time
import unittest
from pathlib import Path

from harness import layout, reference, runner, seeds
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
OTHER_KEY = bytes.fromhex("fedcba9876543210fedcba9876543210fedcba9876543210")
# The reason codes of explain: the module's, and its own three.
REASONS = {"accepted", "too-long", "key-unusable", "not-a-token", "other-user", "wrong-version", "too-old",
           "in-future", "broken-seal", "below-min-version", "no-token", "not-checked", "undetermined"}


def check_value(key):
    """Eight zero bytes enciphered under the key, by OpenSSL: the first three in hex."""
    return reference.tdes_ecb(key, b"\0" * 8, decrypt=False)[:3].hex().upper()


class Admin(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.admin, ARGS.install_root)
        # The console's own line end: CR LF on Windows, LF here.
        cls.eol = "\r\n" if cls.windows else "\n"

    def setUp(self):
        self.renew_install(KEY)
        self.key_file.chmod(0o600)

    def admin(self, *args, status=None):
        code, out, err = runner.run(ARGS.admin, args)
        if status is not None:
            self.assertEqual(code, status, (args, out, err))
        return code, out.decode("latin-1"), err.decode("latin-1")

    def json(self, *args, status=None):
        code, out, _ = self.admin(*args, "--json", status=status)
        self.assertTrue(out.endswith(("}" + self.eol, "]" + self.eol)), out)
        return code, json.loads(out)

    def module_accepts(self, logons, params=()):
        """The module's own answers, through the host double, for (login, token) pairs."""
        actions = []
        for param in params:
            actions += ["--param", param]
        for login, token in logons:
            actions += ["--logon", login, token]
        code, out, err = runner.run(ARGS.host, [ARGS.module] + actions)
        self.assertEqual(code, 0, err)
        return [line == "submit=0 status=0" for line in out.decode().splitlines()[1:-1]]

    # ---- decode: every verdict, and always the module's ----

    def test_verdicts_equal_the_modules(self):
        now = int(time.time())
        token = lambda user=b"jsmith", ctime=now, version=b"1.0", key=KEY: reference.make_token(key, version, user,
                                                                                                ctime)
        cases = [
            ("accepted", "jsmith", token(), "accepted"),
            ("accepted, 8-byte name", "jsmith12", token(b"jsmith12"), "accepted"),
            ("another user", "jdoe", token(), "other-user"),
            ("letter case", "JSmith", token(), "other-user"),
            ("version 1.1", "jsmith", token(version=b"1.1"), "wrong-version"),
            ("version 1.0x", "jsmith", token(version=b"1.0x"), "wrong-version"),
            ("too old", "jsmith", token(ctime=now - 1000), "too-old"),
            ("in the future", "jsmith", token(ctime=now + 1000), "in-future"),
            ("another key", "jsmith", token(key=OTHER_KEY), "not-a-token"),
            ("NULL", "jsmith", "NULL", "not-a-token"),
            ("not base64 blocks", "jsmith", token()[:-4], "not-a-token"),
            ("too long", "u" * 169, token(b"u" * 169), "too-long"),
        ]
        for name, login, text, code in cases:
            with self.subTest(name):
                status, facts = self.json("decode", text, "--key", self.key_name, "--user", login,
                                          "--at", str(now))
                self.assertEqual((facts["verdict"], facts["reason"]),
                                 ("accepted" if code == "accepted" else "refused", code))
                self.assertEqual(status, 0 if code == "accepted" else 1)
                self.assertEqual(facts["check_value"], check_value(KEY))
                if code in ("accepted", "other-user", "wrong-version", "too-old", "in-future"):
                    self.assertEqual(facts["user"], "jsmith12" if "8-byte" in name else "jsmith")
                    self.assertEqual(facts["age"], now - facts["issued"])
        # The module, asked about the same tokens, decides the same.
        self.assertEqual(self.module_accepts([(login, text) for _, login, text, _ in cases]),
                         [code == "accepted" for _, _, _, code in cases])

    def test_decode_says_deciphered_only_of_a_token(self):
        # "deciphered" and "seal" agree with the reason: what is not a token
        # is never said to have deciphered.
        now = int(time.time())
        token = reference.make_token(KEY, b"1.0", b"jsmith", now)
        cases = [
            ("a token", token, "deciphered", "yes", "accepted"),
            ("NULL", "NULL", "deciphered", "no (the text does not decode to whole blocks)", "not-a-token"),
            ("cut short", token[:-4], "deciphered", "no (the text does not decode to whole blocks)", "not-a-token"),
            ("another key", reference.make_token(OTHER_KEY, b"1.0", b"jsmith", now), "deciphered",
             "to whole blocks, but not to a token (another key, or not a token)", "not-a-token"),
            ("a sealed token", reference.make_sealed_token(KEY, b"jsmith", now), "seal", "holds", "accepted"),
            ("sealed under another key", reference.make_sealed_token(OTHER_KEY, b"jsmith", now), "seal",
             "does not hold", "broken-seal"),
        ]
        for name, text, field, value, code in cases:
            with self.subTest(name):
                _, facts = self.json("decode", text, "--key", self.key_name, "--user", "jsmith", "--at", str(now))
                # In JSON "deciphered" is whether it did; the words say to what.
                said = (not value.startswith("no")) if field == "deciphered" else value
                self.assertEqual((facts[field], facts["parsed"], facts["reason"]), (said, code == "accepted", code))
                _, out, _ = self.admin("decode", text, "--key", self.key_name, "--user", "jsmith", "--at", str(now))
                self.assertIn(f"{field}: {value}{self.eol}", out)

    def test_tokens_that_begin_with_dashes(self):
        # "-" is in the token's alphabet. A token's first characters come from
        # its first block, "1.0", a zero and the user's first four bytes: pick
        # users, all enciphered in one OpenSSL run, whose tokens begin with
        # "-" (first byte FC or more) and "--" (FF, then F0 or more).
        letters = "abcdefghijklmnopqrstuvwxyz"
        users = [a + b + c + d for a in letters for b in letters for c in letters[:8] for d in letters[:8]]
        blocks = reference.tdes_ecb(KEY, b"".join(b"1.0\0" + u.encode() for u in users), decrypt=False)
        found = {}
        for i, user in enumerate(users):
            first, second = blocks[8 * i], blocks[8 * i + 1]
            if "--" not in found and first == 0xFF and second >= 0xF0:
                found["--"] = user
            elif "-" not in found and first >= 0xFC and not (first == 0xFF and second >= 0xF0):
                found["-"] = user
        self.assertEqual(sorted(found), ["-", "--"])
        for prefix, user in found.items():
            with self.subTest(prefix=prefix):
                text = reference.make_token(KEY, b"1.0", user.encode(), 1_797_000_000)
                self.assertTrue(text.startswith(prefix) and text[len(prefix)] != "-", text)
                for args in ((text, "--key", self.key_name, "--at", "1797000000", "--json"),
                             ("--key", self.key_name, "--at", "1797000000", "--json", "--", text)):
                    _, out, _ = self.admin("decode", *args, status=0)
                    facts = json.loads(out)
                    self.assertEqual((facts["user"], facts["issued"]), (user, 1_797_000_000))

    def test_decode_reads_the_token_from_standard_input(self):
        """decode -: the token off the command line, judged as given there;
        with "--opt=value" forms alike."""
        token = reference.make_token(KEY, b"1.0", b"jsmith", 1_797_000_000)
        _, given, _ = self.admin("decode", token, "--key", self.key_name, "--at", "1797000100", status=0)
        for stdin in (token.encode(), token.encode() + b"\n", token.encode() + b"\r\nmore\n"):
            with self.subTest(stdin=stdin):
                code, out, err = runner.run(ARGS.admin, ["decode", "-", f"--key={self.key_name}", "--at=1797000100"],
                                            stdin=stdin)
                self.assertEqual((code, out.decode("latin-1")), (0, given), err)
        for stdin in (b"", b"\n", b"x" * 5000):
            with self.subTest(stdin=stdin[:10]):
                code, out, err = runner.run(ARGS.admin, ["decode", "-", "--key", self.key_name], stdin=stdin)
                self.assertEqual((code, out), (2, b""), err)

    def test_options_take_equals_and_refuse_the_unknown(self):
        token = reference.make_token(KEY, b"1.0", b"jsmith", 1_797_000_000)
        _, spaced, _ = self.admin("decode", token, "--key", self.key_name, "--at", "1797000100", "--user", "jdoe")
        _, joined, _ = self.admin("decode", token, f"--key={self.key_name}", "--at=1797000100", "--user=jdoe")
        self.assertEqual(joined, spaced)
        self.assertIn("verdict: refused", joined)
        # Never a file name, nor a value taken by a switch: exit 2, nothing done.
        log = self.module_log([("jsmith", token)])
        for args in (("explain", "--bogus"), ("explain", log, "--refused=yes"), ("explain", "-x", log),
                     ("key-info", "-k"), ("key-info", "--json=1"), ("rotate", "--key", self.key_name),
                     ("rotate", "--force"), ("check", "--bogus"), ("check", self.key_name),
                     ("decode", token, "--bogus=1"), ("explain", log, "--json", "--json-lines"),
                     ("explain", log, "--since", "yesterday"), ("explain", log, "--since=2026-13-01"),
                     ("--version", "x")):
            with self.subTest(args=args):
                before = self.key_file.read_bytes()
                code, out, err = self.admin(*args, status=2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("tarvolin_admin: "), err)
                self.assertEqual(self.key_file.read_bytes(), before)

    def test_version(self):
        _, out, err = self.admin("--version", status=0)
        lines = out.split(self.eol)
        self.assertRegex(lines[0], r"^tarvolin_admin \d+\.\d+\.\d+$")
        formats = "1.0 (enciphered), 2.0 (sealed), 3.0 (signed)"
        self.assertEqual(lines[1:3], ["token formats read: " + formats, "token formats written: " + formats])
        # The same version as the packages carry (the build's cache).
        cache = runner.build_folder(ARGS.admin) / "CMakeCache.txt"
        version = next(l.split("=", 1)[1] for l in cache.read_text().splitlines()
                       if l.startswith("TARVOLIN_PACKAGE_VERSION:"))
        self.assertEqual(lines[0], "tarvolin_admin " + version)
        # --help names the safe way past tarvolin_keygen's one argument.
        _, usage, _ = self.admin("--help", status=0)
        self.assertIn('"tarvolin_keygen --version" writes a key', usage)
        self.assertIn("tarvolin_admin --version", usage)

    def test_decode_without_a_user_judges_the_tokens_own(self):
        now = int(time.time())
        status, facts = self.json("decode", reference.make_token(KEY, b"1.0", b"jdoe", now - 10), "--key",
                                  self.key_name, status=0)
        self.assertEqual((facts["login"], facts["user"], facts["issued"]), ("jdoe", "jdoe", now - 10))
        self.assertTrue(8 <= facts["age"] <= 30, facts)
        self.assertEqual(facts["issued_utc"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 10)))

    def test_maximum_age_and_time(self):
        text = reference.make_token(KEY, b"1.0", b"jsmith", 1_000_000)
        cases = [((), 1_000_299, "accepted"), ((), 1_000_300, "too-old"), ((), 999_701, "accepted"),
                 ((), 999_700, "in-future"), (("--max-life", "10"), 1_000_599, "accepted"),
                 (("--max-life", "0"), 1_000_000, "too-old"), (("--max-life", "35791395"), 2**31 - 1, "accepted")]
        for options, at, code in cases:
            with self.subTest(options=options, at=at):
                _, facts = self.json("decode", text, "--key", self.key_name, "--at", str(at), *options)
                self.assertEqual(facts["reason"], code)

    def test_key_missing_or_unusable(self):
        text = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
        for content in (None, "", reference.b64encode(KEY)[:31]):
            with self.subTest(content=content):
                self.key_file.unlink(missing_ok=True)
                if content is not None:
                    self.key_file.write_text(content)
                status, facts = self.json("decode", text, "--key", self.key_name)
                self.assertEqual((status, facts["loads"], facts["reason"]), (1, False, "key-unusable"))
                self.assertNotIn("check_value", facts)
        # The key reader's own message too ends in the console's line end.
        self.key_file.unlink()
        _, _, err = self.admin("decode", text, "--key", self.key_name, status=1)
        self.assertEqual(err, f"3DES key file [{self.key_name}] does not exist.{self.eol}")

    # ---- issue: the CGI's own token ----

    def test_issue_gives_the_cgis_token(self):
        at = 1_797_000_000
        status, facts = self.json("issue", "jsmith", "--key", self.key_name, "--at", str(at), status=0)
        # No randomness enters a token: an independent one is the same text.
        self.assertEqual(facts["token"], reference.make_token(KEY, b"1.0", b"jsmith", at))
        status, facts = self.json("issue", "u" * 169, "--key", self.key_name, status=1)
        self.assertNotIn("token", facts)
        self.assertIn("more than the 254", " ".join(facts["problem"]))

    def test_issue_token_only_pipes_into_decode(self):
        """issue --token-only: the token alone and a line end, which decode -
        reads off a pipe; no token, nothing passed on and why on stderr."""
        at = 1_797_000_000
        for options, token in (((), reference.make_token(KEY, b"1.0", b"jsmith", at)),
                               (("--version", "2.0"), reference.make_sealed_token(KEY, b"jsmith", at))):
            with self.subTest(options=options):
                _, out, err = self.admin("issue", "jsmith", "--token-only", "--at", str(at), *options, status=0)
                self.assertEqual((out, err), (token + self.eol, ""))
        # As an administrator types it, under the built-in key path of both.
        run = runner.runner_for(ARGS.admin) + [ARGS.admin]
        issue = subprocess.Popen(run + ["issue", "jsmith", "--token-only"], stdout=subprocess.PIPE)
        decode = subprocess.run(run + ["decode", "-", "--json"], stdin=issue.stdout, capture_output=True,
                                timeout=120)
        issue.stdout.close()
        self.assertEqual(issue.wait(timeout=120), 0)
        self.assertEqual(decode.returncode, 0, decode.stderr)
        facts = json.loads(decode.stdout)
        self.assertEqual((facts["reason"], facts["user"]), ("accepted", "jsmith"))
        _, out, err = self.admin("issue", "u" * 169, "--token-only", status=1)
        self.assertEqual(out, "")
        self.assertIn("more than the 254", err)
        self.admin("issue", "jsmith", "--token-only", "--json", status=2)

    # ---- the sealed 2.0 token ----

    def test_sealed_verdicts_equal_the_modules(self):
        now = int(time.time())
        sealed = lambda user=b"jsmith", ctime=now, key=KEY: reference.make_sealed_token(key, user, ctime)
        data = reference.b64decode(sealed())

        def changed(i):
            c = bytearray(data)
            c[i] ^= 0x01
            return reference.b64encode(bytes(c))

        bad_time = b"2.0\0jsmith\0+%d\0" % now
        holds_badly = reference.b64encode(bad_time + reference.seal(KEY, bad_time))
        cases = [
            # (name, login, token, reason code, seal)
            ("accepted", "jsmith", sealed(), "accepted", "holds"),
            ("another user", "jdoe", sealed(), "other-user", "holds"),
            ("too old", "jsmith", sealed(ctime=now - 1000), "too-old", "holds"),
            ("in the future", "jsmith", sealed(ctime=now + 1000), "in-future", "holds"),
            ("another key", "jsmith", sealed(key=OTHER_KEY), "broken-seal", "does not hold"),
            ("a byte of the user changed", "jsmith", changed(5), "broken-seal", "does not hold"),
            ("a byte of the time changed", "jsmith", changed(15), "broken-seal", "does not hold"),
            ("a byte of the seal changed", "jsmith", changed(len(data) - 1), "broken-seal", "does not hold"),
            ("cut short", "jsmith", reference.b64encode(data[:-1]), "broken-seal", "does not hold"),
            ("time +N under a good seal", "jsmith", holds_badly, "not-a-token",
             "holds, but the fields are not version, user, time"),
        ]
        for name, login, text, code, seal in cases:
            with self.subTest(name):
                status, facts = self.json("decode", text, "--key", self.key_name, "--user", login, "--at", str(now))
                self.assertEqual((facts["verdict"], facts["reason"]),
                                 ("accepted" if code == "accepted" else "refused", code))
                self.assertEqual(status, 0 if code == "accepted" else 1)
                self.assertEqual((facts["format"], facts["seal"]), ("2.0 (sealed)", seal))
                if seal == "holds":
                    self.assertEqual((facts["version"], facts["user"], facts["length"]), ("2.0", "jsmith", 22))
                else:
                    self.assertEqual(facts["parsed"], False)
                    self.assertNotIn("user", facts)
        self.assertEqual(self.module_accepts([(login, text) for _, login, text, _, _ in cases]),
                         [code == "accepted" for _, _, _, code, _ in cases])
        # Without --user, the token's own user.
        _, facts = self.json("decode", sealed(b"jdoe", now - 10), "--key", self.key_name, status=0)
        self.assertEqual((facts["login"], facts["user"], facts["format"]), ("jdoe", "jdoe", "2.0 (sealed)"))

    def test_minimum_version(self):
        now = int(time.time())
        token10 = reference.make_token(KEY, b"1.0", b"jsmith", now)
        token20 = reference.make_sealed_token(KEY, b"jsmith", now)
        cases = [((), token10, "accepted", "1.0"), ((), token20, "accepted", "1.0"),
                 (("--min-version", "1.0"), token10, "accepted", "1.0"),
                 (("--min-version", "2.0"), token10, "below-min-version", "2.0"),
                 (("--min-version", "2.0"), token20, "accepted", "2.0"),
                 (("--min-version", "2.0"), reference.make_token(KEY, b"1.0", b"jsmith", now - 1000),
                  "below-min-version", "2.0")]
        for options, text, code, minimum in cases:
            with self.subTest(options=options, sealed=text == token20):
                status, facts = self.json("decode", text, "--key", self.key_name, "--at", str(now), *options)
                self.assertEqual((status, facts["reason"], facts["min_version"]),
                                 (0 if code == "accepted" else 1, code, minimum))
        # As a gateway with ~kx_auth_token_min_version=2.0 decides.
        self.assertEqual(self.module_accepts([("jsmith", token10), ("jsmith", token20)],
                                             ["~kx_auth_token_min_version=2.0"]), [False, True])
        for args in (("decode", token20, "--min-version", "4.0"), ("decode", token20, "--min-version", "2"),
                     ("decode", token20, "--min-version"), ("decode", token20, "--version", "2.0"),
                     ("issue", "jsmith", "--min-version", "2.0")):
            with self.subTest(args=args):
                _, out, err = self.admin(*args, "--key", self.key_name, status=2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("tarvolin_admin: "), err)

    def test_issue_sealed(self):
        at = 1_797_000_000
        for options, version, make in ((("--version", "2.0"), "2.0", reference.make_sealed_token),
                                       (("--version", "1.0"), "1.0",
                                        lambda k, u, t: reference.make_token(k, b"1.0", u, t)),
                                       ((), "1.0", lambda k, u, t: reference.make_token(k, b"1.0", u, t))):
            with self.subTest(options=options):
                _, facts = self.json("issue", "jsmith", "--key", self.key_name, "--at", str(at), *options, status=0)
                self.assertEqual((facts["version"], facts["token"]), (version, make(KEY, b"jsmith", at)))
        # 157 bytes of name fit the module's 254 characters, 158 do not.
        _, facts = self.json("issue", "u" * 157, "--key", self.key_name, "--version", "2.0", status=0)
        self.assertEqual(reference.open_sealed_token(KEY, facts["token"])[0], b"u" * 157)
        self.assertEqual(len(facts["token"]), 252)
        _, facts = self.json("issue", "u" * 158, "--key", self.key_name, "--version", "2.0", status=1)
        self.assertNotIn("token", facts)
        self.assertIn("more than the 254", " ".join(facts["problem"]))
        self.admin("issue", "jsmith", "--key", self.key_name, "--version", "4.0", status=2)

    # ---- rotate ----

    def test_rotate_keeps_the_old_key_for_an_hour(self):
        now = int(time.time())
        old_token = reference.make_token(KEY, b"1.0", b"jsmith", now)
        status, facts = self.json("rotate", self.key_name, status=0)
        new_text = self.key_file.read_text()
        new_key = reference.b64decode(new_text)
        self.assertEqual((len(new_text), len(new_key)), (32, 24))
        self.assertNotEqual(new_key, KEY)
        previous = (self.root / layout.PREVIOUS_KEY_FILE).read_text().split("\n")
        self.assertEqual(previous[0], reference.b64encode(KEY))
        self.assertTrue(now - 5 <= int(previous[1]) <= now + 60, previous)
        self.assertEqual(previous[2:], [""])
        self.assertEqual((facts["check_value"], facts["previous_check_value"]), (check_value(new_key), check_value(KEY)))
        self.assertEqual(facts["warnings"], [])

        _, info = self.json("key-info", self.key_name)
        self.assertEqual((info["check_value"], info["previous_check_value"], info["previous_honoured"]),
                         (check_value(new_key), check_value(KEY), True))
        # From the maximum token age before the rotation time until the hour
        # after it, in key-info, rotate and decode alike.
        rotated = int(previous[1])
        utc = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        for said in (info, facts):
            self.assertEqual((said["previous_honoured_from"], said["previous_honoured_until"]),
                             (utc(rotated - 300), utc(rotated + 3600)))
        cases = [(-1800, (), "not yet"), (-301, (), "not yet"), (-300, (), None), (60, (), None),
                 (3599, (), None), (3600, (), "too long ago"),
                 (-61, ("--max-life", "1"), "not yet"), (-60, ("--max-life", "1"), None),
                 (-61, ("--previous-life", "1"), "not yet"), (59, ("--previous-life", "1"), None)]
        for offset, options, refusal in cases:
            with self.subTest(offset=offset, options=options):
                at = rotated + offset
                status, said = self.json("decode", reference.make_token(KEY, b"1.0", b"jsmith", at), "--key",
                                         self.key_name, "--at", str(at), *options)
                self.assertEqual(said["verdict"], "refused" if refusal else "accepted", said)
                self.assertIs(said["previous_honoured"], not refusal)
                _, text, _ = self.admin("decode", reference.make_token(KEY, b"1.0", b"jsmith", at), "--key",
                                        self.key_name, "--at", str(at), *options)
                [line] = [l for l in text.splitlines() if l.startswith("previous key honoured: ")]
                self.assertTrue(line.startswith("previous key honoured: " + ("no (" if refusal else "yes")), line)
                self.assertIn(refusal or "", line)
                if not refusal:
                    self.assertEqual((status, said["accepted_by"]), (0, "the previous key"))
        # The old key's token: accepted under the previous key, now; not an
        # hour later, whatever the maximum age.
        _, facts = self.json("decode", old_token, "--key", self.key_name, status=0)
        self.assertEqual((facts["verdict"], facts["accepted_by"], facts["user"]), ("accepted", "the previous key", "jsmith"))
        _, facts = self.json("decode", old_token, "--key", self.key_name, "--at", str(now + 4000),
                             "--max-life", "1000", status=1)
        self.assertEqual((facts["reason"], facts["previous_honoured"]), ("not-a-token", False))
        new_token = reference.make_token(new_key, b"1.0", b"jsmith", now)
        _, facts = self.json("decode", new_token, "--key", self.key_name, status=0)
        self.assertEqual(facts["accepted_by"], "the key")
        # And the module decides the same.
        self.assertEqual(self.module_accepts([("jsmith", old_token), ("jsmith", new_token), ("jdoe", old_token)]),
                         [True, True, False])

    @unittest.skipIf(os.name != "posix", "POSIX modes")
    def test_rotate_gives_the_previous_key_the_keys_protection(self):
        if self.windows:
            self.skipTest("the Windows build copies the DACL, which wine keeps as mode bits")
        group = 65534 if os.geteuid() == 0 else (os.getgroups() or [os.getgid()])[-1]
        os.chown(self.key_file, -1, group)
        self.key_file.chmod(0o640)
        self.json("rotate", self.key_name, status=0)
        previous = self.root / layout.PREVIOUS_KEY_FILE
        for path in (self.key_file, previous):
            st = path.stat()
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o640, group), path)

    def test_rotate_says_what_a_failed_write_left(self):
        """Writes that fail part way where the folder takes no new file, so
        that both files are overwritten in place: rotate names the key each
        file holds afterwards by the check value OpenSSL gives for the bytes
        on disk, and exits 1."""
        if self.windows or ARGS.fail_at == "none":
            self.skipTest("the calls are made to fail by preloading a library into a native process")
        previous = self.root / layout.PREVIOUS_KEY_FILE
        old_text = reference.b64encode(KEY)
        older_text = reference.b64encode(OTHER_KEY) + "\n1797000000\n"  # an earlier rotation's
        env = dict(os.environ, LD_PRELOAD=ARGS.fail_at, TARVOLIN_NO_NEW_FILE="1",
                   ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":"))
        key_base, previous_base = layout.KEY_FILE.name, layout.PREVIOUS_KEY_FILE.name
        cases = [
            # (the file whose write fails, the call that fails, what the key file then holds)
            (key_base, "pwrite", "neither"),  # half the new key over the old: ENOSPC
            (key_base, "ftruncate", "new"),   # all of it, then the cut fails
            (key_base, "fsync", "new"),
            (previous_base, "pwrite", "old"),
            (previous_base, "fsync", "old"),
        ]
        for name, call, key_holds in cases:
            for form in ("--json", None):
                with self.subTest(file=name, call=call, form=form):
                    self.key_file.write_text(old_text)
                    previous.write_text(older_text)
                    inodes = (self.key_file.stat().st_ino, previous.stat().st_ino)
                    done = subprocess.run([ARGS.admin, "rotate", self.key_name] + ([form] if form else []),
                                          env=dict(env, TARVOLIN_FAIL_AT=call, TARVOLIN_FAIL_FILE=name),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual((self.key_file.stat().st_ino, previous.stat().st_ino), inodes)  # in place
                    key_text = self.key_file.read_text()
                    previous_lines = previous.read_text().split("\n")
                    on_disk = check_value(reference.b64decode(key_text))
                    previous_on_disk = check_value(reference.b64decode(previous_lines[0]))
                    if form is None:
                        lines = done.stdout.decode().split(self.eol)
                        self.assertIn("key file's key check value now: " + on_disk, lines)
                        self.assertIn("previous key file's key check value now: " + previous_on_disk, lines)
                        self.assertNotIn("the key file holds its old key", done.stdout.decode())
                        continue
                    facts = json.loads(done.stdout)
                    self.assertIn("failed", " ".join(facts["problem"]))
                    self.assertEqual((facts["check_value"], facts["previous_check_value"], facts["old_check_value"]),
                                     (on_disk, previous_on_disk, check_value(KEY)))
                    if key_holds == "old":
                        self.assertEqual((key_text, facts["key_file_holds"]), (old_text, "the old key"))
                        self.assertNotIn("new_check_value", facts)  # no new key was made
                    elif key_holds == "new":
                        self.assertEqual(len(key_text), 32)
                        self.assertNotEqual(key_text, old_text)
                        self.assertEqual((facts["new_check_value"], facts["key_file_holds"]), (on_disk, "the new key"))
                    else:
                        self.assertEqual(key_text[16:], old_text[16:])
                        self.assertNotEqual(key_text[:16], old_text[:16])
                        self.assertNotIn(on_disk, (facts["new_check_value"], check_value(KEY)))
                        self.assertTrue(facts["key_file_holds"].startswith("neither the old nor the new key"), facts)
                        self.assertIn(check_value(KEY), facts["to_do"])
                    if (name, call) == (previous_base, "pwrite"):
                        # Half the old key over an earlier one, with that one's time.
                        self.assertEqual(previous_lines[0], old_text[:22] + older_text[22:32])
                        self.assertEqual((facts["previous_holds"], facts["previous_rotated_at"]),
                                         ("not the old key", 1797000000))
                    else:
                        self.assertEqual(previous_lines[0], old_text)
                        self.assertEqual(facts["previous_holds"], "the old key")
                        self.assertEqual(facts["previous_rotated_at"], int(previous_lines[1]))

    def test_rotate_needs_a_key(self):
        self.key_file.unlink()
        status, facts = self.json("rotate", self.key_name, status=1)
        self.assertIn("nothing to rotate", " ".join(facts["problem"]))
        self.assertEqual(list(self.key_file.parent.iterdir()), [])

    # ---- key-info ----

    def test_check_values_equal_openssls(self):
        rng = seeds.seeded_random(self.id())
        for _ in range(5):
            key = bytes(rng.randrange(256) for _ in range(24))
            self.key_file.write_text(reference.b64encode(key))
            _, facts = self.json("key-info", self.key_name)
            self.assertEqual(facts["check_value"], check_value(key), key.hex())
            self.assertIs(facts["loads"], True)

    def test_key_file_problems(self):
        text = reference.b64encode(KEY)
        cases = [
            ("missing", None, "cannot be opened"),
            ("a directory", "dir", "not a regular file"),
            ("empty", "", "empty"),
            ("31 characters", text[:31], "fewer than 32"),
            ("an early =", text[:20] + "=" + text[20:], "fewer than 32"),
            ("the standard alphabet", text.replace("-", "/") if "-" in text else text[:31] + "/", "fewer than 32"),
        ]
        for name, content, problem in cases:
            with self.subTest(name):
                if self.key_file.is_dir():
                    self.key_file.rmdir()
                self.key_file.unlink(missing_ok=True)
                if content == "dir":
                    self.key_file.mkdir()
                elif content is not None:
                    self.key_file.write_text(content)
                status, facts = self.json("key-info", self.key_name)
                self.assertEqual((status, facts["loads"]), (1, False))
                self.assertIn(problem, " ".join(facts["problem"]))
                self.assertNotIn("check_value", facts)
        # Characters outside the alphabet are skipped and counted.
        self.key_file.rmdir() if self.key_file.is_dir() else None
        self.key_file.write_text(" " + text[:10] + "\t" + text[10:] + "\n")
        _, facts = self.json("key-info", self.key_name)
        self.assertEqual((facts["loads"], facts["outside_alphabet"], facts["check_value"]),
                         (True, 3, check_value(KEY)))  # space, tab, LF

    def test_no_secret_is_printed(self):
        text = reference.b64encode(KEY)
        token = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
        for args in (("key-info", self.key_name), ("decode", token, "--key", self.key_name)):
            for json_flag in ((), ("--json",)):
                _, out, err = self.admin(*args, *json_flag)
                for secret in (text, text[:8], text[-8:], KEY.hex(), KEY.hex().upper(), KEY[:8].hex()):
                    self.assertNotIn(secret, out + err)

    @unittest.skipIf(os.name != "posix", "POSIX mode bits")
    def test_permission_warnings_posix(self):
        if self.windows:
            self.skipTest("the Windows build reads DACLs")
        group = __import__("grp").getgrgid(os.getgid()).gr_name
        cases = [(0o600, (), []), (0o400, (), []), (0o644, (), ["every user", "the group " + group]), (0o604, (), ["every user"]),
                 (0o640, (), ["the group " + group]), (0o640, ("--group", group), [])]
        for mode, options, warnings in cases:
            with self.subTest(mode=oct(mode), options=options):
                self.key_file.chmod(mode)
                status, facts = self.json("key-info", self.key_name, *options)
                self.assertEqual(facts["mode"], "%04o" % mode)
                self.assertEqual(len(facts["warnings"]), len(warnings), facts["warnings"])
                for got, wanted in zip(facts["warnings"], warnings):
                    self.assertIn(wanted, got)
                # A warning alone leaves the exit status 0, as check's do.
                self.assertEqual(status, 0)

    def test_permission_warnings_windows(self):
        if not self.windows:
            self.skipTest("DACLs are Windows'")
        code, user, err = runner.run(ARGS.dacl_tool, ["user"])
        self.assertEqual(code, 0, err)
        user = user.decode().strip()
        # Wine keeps a DACL as the file's mode bits, so only what those can
        # hold comes back: the owner, and everyone.
        cases = [(f"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;FA;;;BA)", []),
                 (f"D:P(A;;FA;;;{user})(A;;FR;;;WD)", ["S-1-1-0"])]
        for sddl, warnings in cases:
            with self.subTest(sddl):
                code, _, err = runner.run(ARGS.dacl_tool, ["set", self.key_name, sddl])
                self.assertEqual(code, 0, err)
                status, facts = self.json("key-info", self.key_name)
                self.assertEqual(len(facts["warnings"]), len(warnings), facts)
                for got, wanted in zip(facts["warnings"], warnings):
                    self.assertIn(wanted, got)
                # A warning alone leaves the exit status 0, as check's do.
                self.assertEqual(status, 0)

    # ---- key-info --reader: can that account open the key file? ----

    def opens_as(self, account, path):
        """The kernel's own answer: whether `account` opens `path` for reading."""
        probe = ["cat", str(Path(path).resolve())]
        if os.geteuid() == 0:
            # runuser sets up the account's groups as a logon does.
            probe = ["runuser", "-u", account, "--"] + probe
        return subprocess.run(probe, capture_output=True, cwd="/").returncode == 0

    def test_reader_posix(self):
        if self.windows or os.name != "posix":
            self.skipTest("POSIX modes; the Windows build reads DACLs (test_reader_windows)")
        import grp
        import pwd
        folder = self.key_file.parent
        read, search = "does not let %s read it", "does not let %s search it"
        if os.geteuid() == 0:
            # root reads every file: the question is another account's.
            reader = pwd.getpwnam("nobody")
            account, uid, gid = reader.pw_name, reader.pw_uid, reader.pw_gid
            cases = [  # (what, account, owner, group, mode, folder mode, readable, problem)
                ("others may not read", account, 0, 0, 0o600, 0o755, False, read),
                ("its group may read", account, 0, gid, 0o640, 0o755, True, None),
                ("others may read", account, 0, 0, 0o604, 0o755, True, None),
                ("the folder is closed", account, 0, 0, 0o604, 0o700, False, search),
                ("the owner class decides", account, uid, gid, 0o044, 0o755, False, read),
            ]
            # A group the account belongs to only as a supplementary member.
            extra = next((g for g in grp.getgrall() if g.gr_mem and g.gr_mem[0] != "root"
                          and pwd.getpwnam(g.gr_mem[0]).pw_gid != g.gr_gid), None)
            if extra is not None:
                cases.append(("a supplementary group", extra.gr_mem[0], 0, extra.gr_gid, 0o640, 0o755, True, None))
        else:
            # An ordinary account owns the file it made: its owner class decides.
            account = pwd.getpwuid(os.getuid()).pw_name
            cases = [
                ("the owner may read", account, None, None, 0o400, 0o755, True, None),
                ("the owner class decides", account, None, None, 0o044, 0o755, False, read),
                ("the folder is closed", account, None, None, 0o400, 0o600, False, search),
            ]
        try:
            for name, account, uid, gid, mode, folder_mode, readable, problem in cases:
                with self.subTest(name):
                    folder.chmod(0o755)
                    if uid is not None:
                        os.chown(self.key_file, uid, gid)
                    self.key_file.chmod(mode)
                    folder.chmod(folder_mode)
                    self.assertEqual(self.opens_as(account, self.key_file), readable, "the reference disagrees")
                    status, facts = self.json("key-info", self.key_name, "--reader", account)
                    self.assertEqual(facts["reader_can_read"], [readable], facts)
                    # Warnings of who else may read it leave the status alone.
                    self.assertEqual(status == 0, readable and facts["loads"])
                    if problem:
                        self.assertIn(problem % account, facts["reader_problem"][0])
                    if readable:
                        self.assertEqual(facts["reader_problem"], ["none"])
        finally:
            folder.chmod(0o755)
        status, facts = self.json("key-info", self.key_name, "--reader", "no-such-account-here", status=1)
        self.assertIn("there is no account", facts["reader_problem"][0])

    def test_reader_windows(self):
        if not self.windows:
            self.skipTest("DACLs are Windows'")
        if os.geteuid() != 0:
            # Windows lets a file's owner read its DACL whatever the DACL
            # says; wine as an ordinary user does not, so after a DACL that
            # leaves this user out nothing more can be read.
            self.skipTest("wine as an ordinary user gives the owner no implicit right to read the DACL")
        code, user, err = runner.run(ARGS.dacl_tool, ["user"])
        self.assertEqual(code, 0, err)
        user = user.decode().strip()
        cases = [(f"D:P(A;;FA;;;{user})(A;;FA;;;SY)", True, None),
                 ("D:P(A;;FA;;;SY)(A;;FA;;;BA)", None, "grants reading to neither"),
                 (f"D:P(D;;FR;;;{user})(A;;FA;;;WD)", False, "denies"),
                 ("D:P(A;;FR;;;WD)", True, None)]
        for sddl, readable, problem in cases:
            with self.subTest(sddl):
                code, _, err = runner.run(ARGS.dacl_tool, ["set", self.key_name, sddl])
                self.assertEqual(code, 0, err)
                status, facts = self.json("key-info", self.key_name, "--reader", user)
                if readable is None:
                    # Administrators: whether the account is one depends on the host.
                    readable = "Administrators" in facts["reader_groups"][0]
                    problem = None if readable else problem
                self.assertEqual(facts["reader_can_read"], [readable], facts)
                if problem:
                    self.assertIn(problem, facts["reader_problem"][0])
                if not readable:
                    self.assertEqual(status, 1)
        status, facts = self.json("key-info", self.key_name, "--reader", "no-such-account-here", status=1)
        self.assertIn("there is no account", facts["reader_problem"][0])

    # ---- explain: a module log, logon by logon ----

    def module_log(self, logons, params=(), env=None):
        """Runs the module through the host double for (login, token) pairs,
        appending to its log; returns the log as explain names it."""
        log_file = self.root / layout.LOG / "module.log"
        log_file.parent.mkdir(parents=True, exist_ok=True)
        log_name = self.program_name(layout.LOG / "module.log")
        args = [ARGS.module, "--param", "~kx_debuglogfilename=" + log_name]
        for name, value in params:
            args += ["--param", f"{name}={value}"]
        for login, token in logons:
            args += ["--logon", login, token]
        code, _, err = runner.run(ARGS.host, args, env=env)
        self.assertEqual(code, 0, err)
        return log_name

    @staticmethod
    def utc_offset(seconds):
        sign = "-" if seconds < 0 else "+"
        return "%s%02d:%02d" % (sign, abs(seconds) // 3600, abs(seconds) % 3600 // 60)

    def test_explain_gives_each_logons_verdict(self):
        now = int(time.time())
        token = lambda user=b"jsmith", ctime=now, version=b"1.0", key=KEY: reference.make_token(key, version, user,
                                                                                                ctime)
        sealed = lambda key=KEY: reference.make_sealed_token(key, b"jsmith", now)
        cases = [
            ("accepted", "jsmith", token(), "accepted", now),
            ("another user", "jdoe", token(), "other-user", now),
            ("too old", "jsmith", token(ctime=now - 900), "too-old", now - 900),
            ("in the future", "jsmith", token(ctime=now + 600), "in-future", now + 600),
            ("NULL", "jsmith", "NULL", "no-token", None),
            ("wrong version", "jsmith", token(version=b"1.1"), "wrong-version", now),
            ("sealed", "jsmith", sealed(), "accepted", now),
            # A 2.0 seal that does not hold has a line of its own; so has a
            # 2.0 text other than the one the CGI writes (its padding cut).
            ("sealed under another key", "jsmith", sealed(OTHER_KEY), "broken-seal", None),
            ("sealed, its padding cut", "jsmith", sealed()[:-1], "broken-seal", None),
            ("another key", "jsmith", token(key=OTHER_KEY), "not-a-token", None),
            # The module logs the same lines for this as for NULL: explain
            # names the most common cause, whose fix is in the CGI's log.
            ("cut short", "jsmith", token()[:-4], "no-token", None),
            ("too long", "u" * 300, "NULL", "too-long", None),  # the login is not logged
        ]
        log = self.module_log([(login, text) for _, login, text, _, _ in cases])
        self.module_log([("jsmith", token())], params=[("~kx_auth_token_min_version", "2.0")])
        self.key_file.unlink()
        self.module_log([("jsmith", token())])
        cases += [("1.0 where only 2.0 is taken", "jsmith", None, "below-min-version", now),
                  ("no key", "jsmith", None, "key-unusable", None)]

        offset = self.utc_offset(time.localtime(now).tm_gmtoff)
        status, out, err = self.admin("explain", log, "--utc-offset", offset, "--json", status=0)
        self.assertTrue(out.endswith("]" + self.eol), out)
        logons = json.loads(out)
        self.assertEqual(len(logons), len(cases), logons)
        for (name, login, _, code, ctime), got in zip(cases, logons):
            with self.subTest(name):
                self.assertEqual((got["user"], got["reason"]), (login if len(login) < 255 else "", code), got)
                self.assertEqual(got["verdict"], "accepted" if code == "accepted" else "refused")
                if ctime is not None:
                    self.assertEqual((got["token_user"], got["issued"], got["max_life"]), ("jsmith", ctime, 300))
                    self.assertEqual(got["issued_utc"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ctime)))
                    # The gateway's time minus the issue time, as its clock read it
                    # (a first start of wine takes a while).
                    self.assertTrue(0 <= got["clock_difference"] - (now - ctime) <= 120, got)
                else:
                    self.assertNotIn("issued", got)
        # The module's own check, through decode, names the same reasons;
        # decode, which has the token, tells apart what the log cannot.
        self.key_file.write_text(reference.b64encode(KEY))
        for name, login, text, code, _ in cases:
            if text is None:
                continue
            with self.subTest(decode=name):
                _, facts = self.json("decode", text, "--key", self.key_name, "--user", login, "--at", str(now))
                self.assertEqual(facts["reason"], "not-a-token" if code == "no-token" else code)
        # Every line of the log is one explain knows.
        for got in logons:
            self.assertFalse(any("not the module's" in w for w in got.get("warnings", [])), got)
        # The fix of a broken seal starts with the key check values.
        self.assertTrue(logons[7]["fix"].startswith("compare the key check values"), logons[7])

        # For a person: one block a logon, with its fix.
        _, text, _ = self.admin("explain", log, "--utc-offset", offset, status=0)
        blocks = text.split(self.eol * 2)
        self.assertEqual(len(blocks), len(cases) + 1, text)
        self.assertIn("reason code: in-future", blocks[3])
        self.assertIn("the token's issue time is %d seconds ahead" % -logons[3]["clock_difference"], blocks[3])
        self.assertIn("NTP", blocks[3])
        self.assertIn("the CGI issued no token", blocks[4])

    def test_explain_reads_the_stamps_in_the_gateways_time_zone(self):
        if self.windows:
            self.skipTest("wine takes its time zone from the prefix, not from TZ")
        now = int(time.time())
        log = self.module_log([("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now)),
                               ("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now - 900))],
                              env={"TZ": "<+0530>-05:30"})
        _, right = self.json("explain", log, "--utc-offset", "+05:30", status=0)
        self.assertEqual([(e["reason"], e["warnings"]) for e in right], [("accepted", []), ("too-old", [])])
        self.assertTrue(0 <= right[0]["clock_difference"] <= 30, right)
        # Read as UTC the gateway seems 5.5 hours ahead: the accepted logon
        # says so, and every difference over an hour is questioned.
        _, wrong = self.json("explain", log, "--utc-offset", "+00:00", status=0)
        self.assertEqual([e["reason"] for e in wrong], ["accepted", "too-old"])
        self.assertTrue(all(e["clock_difference"] > 19000 for e in wrong), wrong)
        self.assertIn("--utc-offset", " ".join(wrong[0]["warnings"]))
        self.assertIn("--utc-offset", " ".join(wrong[1]["warnings"]))
        # Without an offset: this host's zone, which the gateway's here is not.
        _, local = self.json("explain", log, status=0)
        self.assertEqual(local[0]["time"], right[0]["time"])

    def test_explain_refuses_hostile_logs(self):
        path = self.root / layout.LOG / "hostile.log"
        path.parent.mkdir(parents=True, exist_ok=True)
        name = self.program_name(layout.LOG / "hostile.log")
        # The module's lines, with values no module writes.
        def line(name, stamp=b"Mon Dec 21 06:00:00 2026", **values):
            return reference.module_log_line(name, stamp=stamp, **values)
        request = line("request") + line("max_life", seconds=300)
        forged = (request + line("check_entry", login=b"a\\x0D\\x0A[x] b")
                  + line("token_shown", length=99999999999, shown=b"\x1b[2J")
                  + line("token_data", version=b"1.0", user=b"a", ctime=99999999999)
                  + request + line("check_entry", login=b"a\\x00")
                  + line("token_data", version=b"1.0", user=b"a\\x00", ctime=1797000000)
                  + request + line("check_entry", login=b"\\x41" * 200)
                  + line("token_data", version=b"1.0", user=b" ctime= user=x", ctime=-5)
                  + line("accepted", login=b"a")
                  + line("request", stamp=b"Xyz Abc 99 99:99:99 2026"))
        rng = seeds.seeded_random(self.id())
        cases = {
            "forged lines": (forged, 3),
            "binary": (bytes(rng.randrange(256) for _ in range(200000)) + b"\n" + request, 1),
            "a huge line": (b"[" * 3_000_000 + b"\n" + request + b"x" * 100000, 1),
            "NUL bytes": (request.replace(b" ", b"\0", 3) + request, 1),
            "no line end": (request.rstrip(b"\r\n"), 1),
        }
        for case, (data, count) in cases.items():
            with self.subTest(case):
                path.write_bytes(data)
                code, out, err = self.admin("explain", name, "--json", "--utc-offset", "+00:00")
                self.assertEqual(code, 0, err)
                logons = json.loads(out)
                self.assertEqual(len(logons), count)
                for logon in logons:
                    self.assertIn("user", logon)
                    self.assertIn(logon["reason"], REASONS)
                code, out, _ = self.admin("explain", name, status=0)
                self.assertFalse(any(ord(c) < 32 and c not in "\r\n" for c in out), out[:300])
                self.assertEqual(out.count("\r"), out.count("\r\n") if self.windows else 0)
        path.write_bytes(forged)
        _, logons = self.json("explain", name, "--utc-offset", "+00:00", status=0)
        self.assertEqual(logons[0]["user"], "a\\x0D\\x0A[x] b")  # as logged, escaped
        self.assertEqual([e["reason"] for e in logons], ["undetermined", "undetermined", "undetermined"])
        # Nothing to explain.
        for content in (None, b"", b"not a log\n"):
            with self.subTest(content=content):
                path.unlink(missing_ok=True)
                if content is not None:
                    path.write_bytes(content)
                code, out, err = self.admin("explain", name, status=1)
                self.assertTrue(err.startswith("tarvolin_admin: "), err)

    def test_explain_reads_rotated_logs(self):
        """A compressed log is refused, saying how to read it; piped through
        zcat into explain - it gives what the plain log gives."""
        import gzip
        import shutil as sh
        now = int(time.time())
        log = self.module_log([("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now)),
                               ("jdoe", reference.make_token(KEY, b"1.0", b"jsmith", now))])
        plain = (self.root / layout.LOG / "module.log").read_bytes()
        packed = self.root / layout.LOG / "module.log.2.gz"
        packed.write_bytes(gzip.compress(plain))
        code, out, err = self.admin("explain", self.program_name(layout.LOG / "module.log.2.gz"), status=1)
        self.assertEqual(out, "")
        self.assertIn("is gzip-compressed, not a log", err)
        self.assertIn("explain -", err)
        _, expected, _ = self.admin("explain", log, "--utc-offset", "+00:00", status=0)
        # zcat itself where there is one; the same bytes otherwise.
        unpacked = (subprocess.run([sh.which("zcat"), str(packed)], stdout=subprocess.PIPE, check=True).stdout
                    if sh.which("zcat") else gzip.decompress(packed.read_bytes()))
        self.assertEqual(unpacked, plain)
        code, out, err = runner.run(ARGS.admin, ["explain", "-", "--utc-offset", "+00:00"], stdin=unpacked)
        self.assertEqual((code, out.decode("latin-1")), (0, expected), err)
        self.assertIn(f"2 logons; time stamps read as UTC+00:00{self.eol}", expected)
        # Other binary files without a logon are no logs either.
        other = self.root / layout.LOG / "other.bin"
        for name, data in (("zero bytes", b"\0\1\2" * 100), ("xz", b"\xfd7zXZ\0rest"), ("bzip2", b"BZh91AY")):
            with self.subTest(name):
                other.write_bytes(data)
                code, out, err = self.admin("explain", self.program_name(layout.LOG / "other.bin"), status=1)
                self.assertEqual(out, "")
                self.assertIn("not a log", err)

    def test_explain_filters(self):
        now = int(time.time()) // 60 * 60
        token = lambda ctime=now, user=b"jsmith": reference.make_token(KEY, b"1.0", user, ctime)
        log = self.module_log([("jsmith", token()), ("jdoe", token()), ("jsmith", token(now - 900)),
                               ("mmuster", token(user=b"mmuster"))])
        offset = self.utc_offset(time.localtime(now).tm_gmtoff)
        explain = lambda *args: [(e["logon"], e["user"], e["reason"])
                                 for e in self.json("explain", log, "--utc-offset", offset, *args, status=0)[1]]
        every = explain()
        self.assertEqual(every, [(1, "jsmith", "accepted"), (2, "jdoe", "other-user"), (3, "jsmith", "too-old"),
                                 (4, "mmuster", "accepted")])
        # --user: the login or the token's user (jdoe's logon carries jsmith's token).
        self.assertEqual(explain("--user", "jsmith"), every[:3])
        self.assertEqual(explain("--user=mmuster"), every[3:])
        self.assertEqual(explain("--refused"), every[1:3])
        self.assertEqual(explain("--refused", "--user", "jdoe"), every[1:2])
        # --since: every logon here is within the minute since `now` began.
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))
        local = time.strftime("%Y-%m-%d %H:%M", time.localtime(now))
        for since in (str(now), stamp, local, time.strftime("%Y-%m-%d", time.localtime(now))):
            with self.subTest(since=since):
                self.assertEqual(explain("--since", since), every)
        for since in (str(now + 120), time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 120))):
            with self.subTest(since=since):
                self.assertEqual(explain("--since", since), [])
        # For a person: the filtered logons, counted against all.
        _, text, _ = self.admin("explain", log, "--utc-offset", offset, "--refused", status=0)
        self.assertIn(f"2 logons of 4 shown; time stamps read as", text)
        self.assertEqual(text.count("logon: "), 2)
        # One of them, and one stray line: the singular.
        _, text, _ = self.admin("explain", log, "--utc-offset", offset, "--user", "mmuster", status=0)
        self.assertIn(f"1 logon of 4 shown; time stamps read as", text)
        with open(self.root / layout.LOG / "module.log", "ab") as stray:
            stray.write(b"not the module's\n")
        _, text, _ = self.admin("explain", log, "--utc-offset", offset, status=0)
        self.assertIn(f"1 line skipped: not written by the gateway module", text)

    def test_explain_prints_each_logon_when_complete(self):
        """Piped in from a log still being written: a logon is out as soon as
        the next one begins, before the input ends."""
        import threading
        now = int(time.time())
        self.module_log([("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now)),
                         ("jdoe", reference.make_token(KEY, b"1.0", b"jdoe", now))])
        data = (self.root / layout.LOG / "module.log").read_bytes()
        second = data.index(b"Request received.", data.index(b"Request received.") + 1)
        first_part = data[:data.rindex(b"\n", 0, second) + 1] + data[data.rindex(b"\n", 0, second) + 1:second + 20]
        command = runner.runner_for(ARGS.admin) + [str(ARGS.admin), "explain", "-", "--utc-offset", "+00:00"]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = []
        reader = threading.Thread(target=lambda: got.append(process.stdout.readline()) or
                                  [got.append(process.stdout.readline()) for _ in range(20)
                                   if not got[-1].startswith(b"fix: ")])
        try:
            process.stdin.write(first_part)
            process.stdin.flush()
            reader.start()
            reader.join(120)
            self.assertFalse(reader.is_alive(), "the first logon did not come before the input ended")
            self.assertEqual(got[0].rstrip(), b"logon: 1")
            self.assertTrue(got[-1].startswith(b"fix: "), got)
            process.stdin.write(data[second + 20:])
        finally:
            process.stdin.close()
            rest = process.stdout.read()
            process.wait(120)
        self.assertEqual(process.returncode, 0)
        self.assertIn(b"logon: 2", rest)

    # ---- usage ----

    def test_usage(self):
        code, out, err = self.admin("--help", status=0)
        self.assertIn("Usage: tarvolin_admin COMMAND", out)
        self.assertEqual(err, "")
        # Every line ends in the platform's line end, and only there.
        self.assertEqual(out.replace(self.eol, ""), out.replace(self.eol, "").replace("\r", "").replace("\n", ""))
        self.assertEqual(out.count(self.eol), out.count("\n"))
        code, _, err = self.admin("bogus", status=2)
        self.assertEqual(err.count(self.eol), err.count("\n"))
        for args in ((), ("bogus",), ("decode",), ("decode", "a", "b"), ("decode", "x", "--at", "soon"),
                     ("decode", "x", "--max-life", "abc"), ("decode", "x", "--key"), ("key-info", "--user", "x"),
                     ("issue",), ("key-info", "a", "b"), ("explain",), ("explain", "a", "b"),
                     ("explain", "a", "--utc-offset", "+1"), ("explain", "a", "--utc-offset", "+15:00"),
                     ("explain", "a", "--key", "k")):
            with self.subTest(args=args):
                code, out, err = self.admin(*args, status=2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("tarvolin_admin: ") or err.startswith("Usage:"), err)


if __name__ == "__main__":
    runner.test_main(globals(), "--admin", "--host", "--module", "--install-root", "--dacl-tool", "--fail-at")
