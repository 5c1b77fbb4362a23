"""tarvolin_admin and the key pair of 3.0 and 3.1: sign-key new and rotate
--pair, checked against OpenSSL's public key and Python's SHA-256, and the
paths they refuse; issue --version 3.0 and 3.1 verified by openssl; decode
and explain on signed tokens, with the module's verdicts."""
import os
import stat
import time

from harness import clock, layout, reference, runner
from harness.install import InstallTest
import test_admin_process
from test_admin_process import KEY

OTHER_SEED = bytes(range(32))


class SignedAdmin(InstallTest):
    # test_admin_process's helpers, not its tests: its class named in this
    # module's globals would run them again.
    admin = test_admin_process.Admin.admin
    json = test_admin_process.Admin.json
    module_log = test_admin_process.Admin.module_log
    module_accepts = test_admin_process.Admin.module_accepts
    utc_offset = staticmethod(test_admin_process.Admin.utc_offset)

    @classmethod
    def setUpClass(cls):
        test_admin_process.ARGS = ARGS  # for the helpers borrowed from there
        cls.set_up_install(ARGS.admin, ARGS.install_root)
        cls.eol = "\r\n" if cls.windows else "\n"
        cls.sign_name = cls.program_name(layout.SIGN_KEY_FILE)
        cls.public_name = cls.program_name(layout.PUBLIC_KEY_FILE)

    def setUp(self):
        self.renew_install(KEY)
        self.key_file.chmod(0o640)
        self.sign_file = self.root / layout.SIGN_KEY_FILE
        self.public_file = self.root / layout.PUBLIC_KEY_FILE
        self.previous_file = self.root / layout.PREVIOUS_PUBLIC_KEY_FILE

    def pair_on_disk(self):
        """(seed, public key) as the files hold them; the public key worked
        out from the seed by OpenSSL must be the one in the .pub."""
        seed = reference.b64decode(self.sign_file.read_text().rstrip("\n"))
        public = reference.b64decode(self.public_file.read_text().rstrip("\n"))
        self.assertEqual((len(seed), reference.ed25519_public_key(seed)), (32, public))
        return seed, public

    def test_new_pair_written_protected_and_never_printed(self):
        _, facts = self.json("sign-key", "new", self.sign_name, status=0)
        seed, public = self.pair_on_disk()
        value = reference.public_key_check_value(public)
        self.assertEqual((facts["sign_check_value"], facts["public_check_value"]), (value, value))
        _, text, err = self.admin("key-info", self.sign_name)
        for shown in (str(facts), text, err):
            self.assertNotIn(reference.key_file_text(seed), shown)
        self.assertIn("public key check value: " + value, text)
        _, pub_facts = self.json("key-info", self.public_name, status=0)
        self.assertEqual((pub_facts["loads"], pub_facts["check_value"]), (True, value))
        if not self.windows:
            # The key file's protection, on both files.
            for path in (self.sign_file, self.public_file):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640, path)
        # A signing key that loads is never replaced by a new one.
        before = self.sign_file.read_bytes()
        _, again = self.json("sign-key", "new", self.sign_name, status=1)
        self.assertIn("rotate --pair", " ".join(again["problem"]))
        self.assertEqual(self.sign_file.read_bytes(), before)
        # Two pairs are never the same.
        self.sign_file.unlink()
        self.json("sign-key", "new", self.sign_name, status=0)
        self.assertNotEqual(self.pair_on_disk()[0], seed)

    def test_rotate_pair_keeps_the_old_public_key(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        old_seed, old_public = self.pair_on_disk()
        before = clock.seconds_before()
        _, facts = self.json("rotate", "--pair", self.sign_name, status=0)
        seed, public = self.pair_on_disk()
        self.assertNotEqual(seed, old_seed)
        key_text, when = self.previous_file.read_text().split("\n")[:2]
        self.assertEqual(reference.b64decode(key_text), old_public)
        self.assertTrue(before <= int(when) == facts["rotated_at"] <= clock.seconds_after())
        self.assertEqual(facts["previous_check_value"], reference.public_key_check_value(old_public))
        self.assertEqual(facts["public_check_value"], reference.public_key_check_value(public))
        # What to copy where, in the order of docs/tokens.md's steps.
        names = [facts[k] for k in ("previous_public_key_file", "public_key_file", "sign_key_file")]
        self.assertEqual(facts["to_do"], "copy {0}, then {1}, to every gateway host; then {1}, then {2}, to every "
                                         "CGI host".format(*names))
        # Beside these files the gateway takes tokens of either pair.
        now = int(time.time())
        self.assertEqual(self.module_accepts([("jsmith", reference.make_signed_token(old_seed, b"jsmith", now)),
                                              ("jsmith", reference.make_signed_token(seed, b"jsmith", now)),
                                              ("jsmith", reference.make_signed_token(OTHER_SEED, b"jsmith", now))]),
                         [True, True, False])
        _, info = self.json("key-info", self.public_name, status=0)
        self.assertEqual((info["previous_check_value"], info["previous_honoured"]),
                         (facts["previous_check_value"], True))
        # Without a signing key there is nothing to rotate.
        self.sign_file.unlink()
        self.json("rotate", "--pair", self.sign_name, status=1)

    def test_paths_that_are_not_signing_key_files_are_refused_untouched(self):
        # A public key file has a signing key file's form: taken for one, its
        # bytes would become a private key, and be written 0644.
        _, facts = self.json("sign-key", "new", self.public_name, status=1)
        self.assertIn("not a signing key file", " ".join(facts["problem"]))
        self.assertFalse(self.public_file.exists() or self.sign_file.exists())
        self.json("sign-key", "new", self.sign_name, status=0)
        files = (self.sign_file, self.public_file)
        before = [(p.read_bytes(), os.stat(p).st_mode) for p in files]
        for args in (("rotate", "--pair", self.public_name), ("issue", "jsmith", "--version", "3.0", "--key",
                                                              self.public_name),
                     ("issue", "jsmith", "--version", "3.1", "--key", self.public_name)):
            with self.subTest(args=args):
                _, facts = self.json(*args, status=1)
                self.assertIn("not a signing key file", " ".join(facts["problem"]))
                self.assertNotIn("token", facts)
                self.assertEqual([(p.read_bytes(), os.stat(p).st_mode) for p in files], before)
                self.assertFalse(self.previous_file.exists())

    def test_rotate_pair_twice_is_refused(self):
        # The second rotation would keep the public key no gateway has yet
        # as the previous one, and lose the one they hold.
        self.json("sign-key", "new", self.sign_name, status=0)
        _, live = self.pair_on_disk()
        self.json("rotate", "--pair", self.sign_name, status=0)
        files = (self.sign_file, self.public_file, self.previous_file)
        before = [p.read_bytes() for p in files]
        _, facts = self.json("rotate", "--pair", self.sign_name, status=1)
        self.assertIn("a rotation is under way", " ".join(facts["problem"]))
        self.assertEqual(facts["previous_check_value"], reference.public_key_check_value(live))
        self.assertEqual([p.read_bytes() for p in files], before)

    def test_previous_public_key_counts_only_beside_one_that_loads(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        old_seed, _ = self.pair_on_disk()
        self.json("rotate", "--pair", self.sign_name, status=0)
        old = reference.make_signed_token(old_seed, b"jsmith", int(time.time()))
        self.assertEqual(self.module_accepts([("jsmith", old)], ["~kx_auth_token_min_version=3.0"]), [True])
        for name, spoil in (("empty", lambda: self.public_file.write_text("")),
                            ("missing", lambda: self.public_file.unlink())):
            with self.subTest(name):
                spoil()
                _, info = self.json("key-info", self.public_name, status=1)
                self.assertEqual((info["loads"], info["previous_loads"], info["previous_honoured"]),
                                 (False, True, False))
                self.assertEqual(self.module_accepts([("jsmith", old)], ["~kx_auth_token_min_version=3.0"]),
                                 [False])

    def test_issue_and_decode_3_1(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        seed, public = self.pair_on_disk()
        now = int(time.time())
        issue = ("issue", "jsmith", "--version", "3.1", "--key", self.sign_name, "--at", str(now))
        _, issued = self.json(*issue, "--audience", "/sap", status=0)
        self.assertEqual((issued["version"], issued["audience"]), ("3.1", "/sap"))
        nonce = bytes.fromhex(issued["nonce"])
        self.assertEqual(reference.open_bound_token(public, issued["token"]), (b"jsmith", now, b"/sap", nonce))
        _, again = self.json(*issue, "--audience", "/sap", status=0)
        self.assertNotEqual(again["nonce"], issued["nonce"])
        _, no_audience = self.json(*issue, status=0)
        self.assertEqual(reference.open_bound_token(public, no_audience["token"])[2], b"")
        self.admin("issue", "jsmith", "--version", "3.0", "--audience", "/sap", status=2)
        # A token made by openssl, its nonce of zero bytes and others.
        made = reference.make_bound_token(seed, b"jsmith", now, b"/qas", bytes(8) + bytes(range(8)))
        cases = [
            ("as issued", issued["token"], [], "accepted", 0),
            ("made by openssl", made, [], "accepted", 0),
            ("its audience listed", issued["token"], ["--audience", "/qas, /sap"], "accepted", 0),
            ("its audience not listed", issued["token"], ["--audience", "/qas"], "wrong-audience", 1),
            ("no audience in the token", no_audience["token"], ["--audience", "/sap"], "wrong-audience", 1),
            ("min version 3.1", issued["token"], ["--min-version", "3.1"], "accepted", 0),
            ("a 3.0 token, min version 3.1", reference.make_signed_token(seed, b"jsmith", now),
             ["--min-version", "3.1"], "below-min-version", 1),
            ("a 3.0 token, an audience list", reference.make_signed_token(seed, b"jsmith", now),
             ["--audience", "/sap"], "below-min-version", 1),
        ]
        for name, text, args, code, status in cases:
            with self.subTest(name):
                _, facts = self.json("decode", text, "--key", self.key_name, "--at", str(now), *args, status=status)
                self.assertEqual(facts["reason"], code)
                if code == "below-min-version":
                    continue
                opened = reference.open_bound_token(public, text)
                self.assertEqual((facts["format"], facts["signature"]), ("3.1 (signed, bound)", "verifies"))
                self.assertEqual((facts["audience"], facts["nonce"]), (opened[2].decode(), opened[3].hex()))
                params = ["~kx_auth_token_min_version=3.1"] if "--min-version" in args else []
                if "--audience" not in args:
                    self.assertEqual(self.module_accepts([("jsmith", text)], params), [code == "accepted"])

    def test_issue_and_decode(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        _, public = self.pair_on_disk()
        now = int(time.time())
        _, issued = self.json("issue", "jsmith", "--version", "3.0", "--key", self.sign_name, "--at", str(now),
                              status=0)
        self.assertEqual(reference.open_signed_token(public, issued["token"]), (b"jsmith", now))
        token = issued["token"]
        data = reference.b64decode(token)
        changed = reference.b64encode(data[:-1] + bytes([data[-1] ^ 1]))
        cases = [
            ("accepted", token, [], "accepted", 0, "verifies"),
            ("changed", changed, [], "bad-signature", 1, "does not verify"),
            ("too old", token, ["--at", str(now + 400)], "too-old", 1, "verifies"),
            ("min version 3.0", token, ["--min-version", "3.0"], "accepted", 0, "verifies"),
            ("min version 3.0, a 2.0 token", reference.make_sealed_token(KEY, b"jsmith", now),
             ["--min-version", "3.0"], "below-min-version", 1, None),
        ]
        for name, text, args, code, status, signature in cases:
            with self.subTest(name):
                _, facts = self.json("decode", text, "--key", self.key_name, *(["--at", str(now)] + args),
                                     status=status)
                self.assertEqual(facts["reason"], code)
                if signature:
                    self.assertEqual((facts["format"], facts["signature"]), ("3.0 (signed)", signature))
                    self.assertEqual(facts["public_check_value"], reference.public_key_check_value(public))
                # The module's own verdict, the same.
                params = ["~kx_auth_token_min_version=3.0"] if "--min-version" in args else []
                if "--at" not in args:
                    self.assertEqual(self.module_accepts([("jsmith", text)], params), [code == "accepted"])

    def test_explain_knows_the_3_0_lines(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        seed, _ = self.pair_on_disk()
        now = int(time.time())
        good = reference.make_signed_token(seed, b"jsmith", now)
        other = reference.make_signed_token(OTHER_SEED, b"jsmith", now)
        self.module_log([("jsmith", good), ("jdoe", good), ("jsmith", other)])
        self.module_log([("jsmith", reference.make_sealed_token(KEY, b"jsmith", now))],
                        params=[("~kx_auth_token_min_version", "3.0")])
        self.public_file.write_text("not a key\n")
        log = self.module_log([("jsmith", good)])
        offset = self.utc_offset(time.localtime(now).tm_gmtoff)
        _, logons = self.json("explain", log, "--utc-offset", offset, status=0)
        self.assertEqual([(e["reason"], e["verdict"]) for e in logons],
                         [("accepted", "accepted"), ("other-user", "refused"), ("bad-signature", "refused"),
                          ("below-min-version", "refused"), ("key-unusable", "refused")])
        self.assertIn("check value", logons[2]["fix"])
        self.assertIn("token_version = 3.0", logons[3]["fix"])

    def test_explain_knows_the_3_1_lines(self):
        self.json("sign-key", "new", self.sign_name, status=0)
        seed, _ = self.pair_on_disk()
        now = int(time.time())
        sap = reference.make_bound_token(seed, b"jsmith", now, b"/sap", os.urandom(16))
        qas = reference.make_bound_token(seed, b"jsmith", now, b"/qas", os.urandom(16))
        store = self.program_name(layout.LOG / "replay.store")
        bound = [("~kx_auth_token_audience", "/sap"), ("~kx_auth_token_single_use", store)]
        self.module_log([("jsmith", sap), ("jsmith", sap), ("jsmith", qas),
                         ("jsmith", reference.make_signed_token(seed, b"jsmith", now))], params=bound)
        log = self.module_log([("jsmith", reference.make_bound_token(seed, b"jsmith", now, b"/sap", os.urandom(16)))],
                              params=[("~kx_auth_token_single_use", self.program_name(layout.LOG))])
        offset = self.utc_offset(time.localtime(now).tm_gmtoff)
        _, logons = self.json("explain", log, "--utc-offset", offset, status=0)
        self.assertEqual([(e["reason"], e["verdict"]) for e in logons],
                         [("accepted", "accepted"), ("replayed", "refused"), ("wrong-audience", "refused"),
                          ("below-min-version", "refused"), ("store-unusable", "refused")])
        self.assertEqual([e.get("token_audience") for e in logons], ["/sap", "/sap", "/qas", None, "/sap"])
        self.assertEqual(logons[1]["first_used_utc"][:4], time.strftime("%Y", time.gmtime(now)))
        self.assertIn("[/qas]", logons[2]["fix"])
        self.assertIn("token_version = 3.1", logons[3]["fix"])
        self.assertIn("is not a regular file", logons[4]["fix"])

    def test_help_names_the_new_commands(self):
        _, text, _ = self.admin("--help", status=0)
        for words in ("sign-key new", "rotate --pair", "--version 1.0|2.0|3.0|3.1", "--min-version 1.0|2.0|3.0|3.1",
                      ".sign or .pub"):
            self.assertIn(words, text)


if __name__ == "__main__":
    runner.test_main(globals(), "--admin", "--host", "--module", "--install-root", "--dacl-tool", "--fail-at")
