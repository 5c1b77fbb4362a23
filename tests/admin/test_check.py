"""tarvolin_admin check on a host set up right (exit 0) and on hosts with
each setup mistake of docs/troubleshooting.md made on purpose (exit 1,
naming it). For each mistake the real CGI or the real module, run on the
same host, shows that a logon is indeed refused; on the good host the CGI
issues a token that the module accepts."""
import json
import os
import shutil
import time
from pathlib import Path

from harness import layout, reference, runner
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
ENV = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith",
       "REMOTE_ADDR": "192.0.2.10"}
REFUSED_PAGE = b"Status: 403 Forbidden"


class Check(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.admin, ARGS.install_root)
        cls.etc = cls.root / layout.ETC
        cls.module_log = cls.root / layout.LOG / "module.log"
        cls.module_log_name = cls.program_name(layout.LOG / "module.log")

    def setUp(self):
        # A good host: the key (the owner's alone), a 2.0 settings file, both
        # lists naming what the requests use, and the log folder.
        self.renew_install(KEY, layout.LOG)
        self.key_file.chmod(0o600)
        (self.root / layout.SETTINGS_FILE).write_text("# tokens\ntoken_version = 2.0\n")
        (self.root / layout.PROXY_LIST).write_text("192.0.2.10\n")
        (self.root / layout.JUNCTION_LIST).write_text("/sap\n")

    def tearDown(self):
        for folder in (self.etc, self.root / layout.LOG):
            if folder.exists():
                folder.chmod(0o755)

    def check(self, *args):
        """check --json: (exit status, {check name: [(status, text)]}), with
        the text form's exit status and lines agreeing with it."""
        code, out, err = runner.run(ARGS.admin, ["check", *args, "--json"])
        self.assertIn(code, (0, 1), err)
        self.assertEqual(err, b"")
        answer = json.loads(out)
        self.assertEqual((answer["schema"], answer["ok"]), (1, code == 0), answer)
        self.summary = answer["summary"]
        found = {}
        for c in answer["checks"]:
            self.assertEqual(c["ok"], c["status"] != "error", c)
            found.setdefault(c["check"], []).append((c["status"], c["text"]))
        text_code, text, _ = runner.run(ARGS.admin, ["check", *args])
        lines = text.decode("latin-1").splitlines()
        self.assertEqual(text_code, code)
        self.assertEqual(len(lines), len(answer["checks"]) + 1, lines)
        self.assertTrue(lines[-1].startswith("tarvolin_admin check: "), lines)
        for line, c in zip(lines, answer["checks"]):
            self.assertTrue(line.startswith(f"{c['status']}: {c['check']} "), (line, c))
        return code, found

    def assert_problem(self, args, check, words, level="error"):
        """A line of `check` at `level` holding `words`; an error makes the
        exit status 1, a warning alone leaves it 0."""
        code, found = self.check(*args)
        errors = [text for name, said in found.items() for status, text in said if status == "error"]
        self.assertEqual(code, 1 if level == "error" else 0, found)
        self.assertTrue(any(status == level and words in text for status, text in found.get(check, [])),
                        (check, words, found))
        return errors

    def cgi_password(self):
        """What the real CGI posts as ~password, or None for its 403 page."""
        code, out, err = runner.run(ARGS.cgi, env=ENV)
        self.assertEqual(code, 0, err)
        if out.startswith(REFUSED_PAGE):
            return None
        at = out.index(b'name="~password" value="') + len(b'name="~password" value="')
        return out[at:out.index(b'"', at)].decode()

    def gateway_accepts(self, token, log=None):
        args = [ARGS.module, "--param", "~kx_debuglogfilename=" + (log or self.module_log_name),
                "--logon", "jsmith", token]
        code, out, err = runner.run(ARGS.host, args)
        self.assertEqual(code, 0, err)
        return out.decode().splitlines()[1:-1] == ["submit=0 status=0"]

    def test_a_good_host(self):
        code, found = self.check("--module-log", self.module_log_name)
        self.assertEqual(code, 0, found)
        self.assertEqual({status for said in found.values() for status, _ in said}, {"ok"}, found)
        self.assertEqual(set(found), {"settings", "proxies", "junctions", "key", "previous-key", "public-key", "log",
                                      "module-log"})
        self.assertIn(f"key check value {reference.tdes_ecb(KEY, bytes(8), decrypt=False)[:3].hex().upper()}",
                      found["key"][0][1])
        self.assertIn("2.0", found["settings"][0][1])
        # And so it is: the CGI issues a 2.0 token that the module accepts.
        token = self.cgi_password()
        self.assertEqual(reference.read_sealed_token(KEY, token).split(b"\0")[:2], [b"2.0", b"jsmith"])
        self.assertTrue(self.gateway_accepts(token))
        # No file of its own is left behind.
        self.assertFalse(list(self.root.rglob("*check*")))

    def test_settings_lists_and_keys(self):
        """Each mistake that makes the CGI post NULL, or refuse the request."""
        settings, proxies, junctions = (self.root / f for f in (layout.SETTINGS_FILE, layout.PROXY_LIST,
                                                                 layout.JUNCTION_LIST))
        previous = self.root / layout.PREVIOUS_KEY_FILE
        cases = [  # (mistake, change, check, words, what the CGI posts: "NULL", None for 403)
            ("a misspelt setting", lambda: settings.write_text("token_verison = 2.0\n"), "settings",
             "unknown setting [token_verison = 2.0]", "NULL"),
            ("a token version that is none", lambda: settings.write_text("token_version = 3\n"), "settings",
             "token_version must be 1.0, 2.0, 3.0 or 3.1", "NULL"),
            ("a settings folder", lambda: (settings.unlink(), settings.mkdir()), "settings", "cannot be read",
             "NULL"),
            ("an empty proxy list", lambda: proxies.write_text("# none yet\n"), "proxies",
             "lists no addresses: every request is refused", None),
            ("a proxy list folder", lambda: (proxies.unlink(), proxies.mkdir()), "proxies",
             "cannot be read", None),
            ("no key file", lambda: self.key_file.unlink(), "key", "cannot be opened", "NULL"),
            ("an empty key file", lambda: self.key_file.write_text(""), "key", "the file is empty", "NULL"),
            ("a short key file", lambda: self.key_file.write_text(reference.b64encode(KEY)[:31]), "key",
             "fewer than 32", "NULL"),
        ]
        for mistake, change, check, words, posted in cases:
            with self.subTest(mistake):
                self.setUp()
                change()
                self.assert_problem((), check, words)
                self.assertEqual(self.cgi_password(), posted)
        with self.subTest("an empty junction list"):
            # The CGI's page then posts to no junction: the gateway's
            # logon never begins.
            self.setUp()
            junctions.write_text("\n")
            self.assert_problem((), "junctions", "lists no junction paths: no junction path is accepted")
            code, out, _ = runner.run(ARGS.cgi, env=ENV)
            self.assertIn(b'action="/scripts/wgate/tarvolinauth/', out)
        with self.subTest("a previous key that does not load"):
            self.setUp()
            previous.write_text(reference.b64encode(KEY) + "\nsoon\n")
            self.assert_problem((), "previous-key", "not a rotation time")

    def test_a_host_that_signs_3_0_tokens(self):
        """token_version = 3.0: the signing key is what the CGI needs, the
        public key what the module needs; each mistake named, and the real
        CGI and module agree."""
        settings = self.root / layout.SETTINGS_FILE
        sign, public = self.root / layout.SIGN_KEY_FILE, self.root / layout.PUBLIC_KEY_FILE
        seed = bytes(range(32))

        def host(with_seed=seed, public_seed=seed):
            self.setUp()
            settings.write_text("token_version = 3.0\n")
            for path, text in ((sign, reference.b64encode(with_seed)),
                               (public, reference.b64encode(reference.ed25519_public_key(public_seed)))):
                path.write_text(text + "\n")
                path.chmod(0o600)

        with self.subTest("a good 3.0 host"):
            host()
            code, found = self.check("--module-log", self.module_log_name)
            self.assertEqual(code, 0, found)
            self.assertEqual({status for said in found.values() for status, _ in said}, {"ok"}, found)
            self.assertIn("3.0", found["settings"][0][1])
            value = reference.public_key_check_value(reference.ed25519_public_key(seed))
            self.assertIn(value, found["sign-key"][0][1])
            self.assertIn(value, found["public-key"][0][1])
            token = self.cgi_password()
            self.assertEqual(reference.open_signed_token(reference.ed25519_public_key(seed), token)[0], b"jsmith")
            self.assertTrue(self.gateway_accepts(token))
        with self.subTest("no signing key"):
            host()
            sign.unlink()
            self.assert_problem((), "sign-key", "cannot be opened")
            self.assertEqual(self.cgi_password(), "NULL")
        with self.subTest("a signing key that is not one"):
            host()
            sign.write_text("not a key\n")
            self.assert_problem((), "sign-key", "not the 44 characters")
            self.assertEqual(self.cgi_password(), "NULL")
        with self.subTest("a public key that is not one"):
            host()
            public.write_text(reference.b64encode(bytes(32))[:40] + "\n")
            self.assert_problem((), "public-key", "the gateway module refuses every 3.0 token")
            self.assertFalse(self.gateway_accepts(self.cgi_password()))
        with self.subTest("a public key of another pair"):
            host(public_seed=bytes(32))
            code, found = self.check()
            self.assertEqual(code, 0, found)  # the gateway may be elsewhere: a warning
            self.assertIn(("warning", "is not the signing key's public key"),
                          [(s, t[:35]) for s, t in found["public-key"]], found)
            self.assertFalse(self.gateway_accepts(self.cgi_password()))
        with self.subTest("a key file the 3.0 CGI does not need"):
            host()
            self.key_file.unlink()
            code, found = self.check()
            self.assertEqual(code, 0, found)
            self.assertEqual(found["key"][0][0], "warning", found)
            self.assertTrue(self.gateway_accepts(self.cgi_password()))
        with self.subTest("a gateway host after the move to 3.0: the public key alone"):
            host()
            settings.write_text("token_version = 2.0\n")  # as the package wrote it there
            sign.unlink()
            self.key_file.unlink()
            code, found = self.check("--module-log", self.module_log_name)
            self.assertEqual(code, 0, found)
            self.assertEqual(found["key"], [("warning", found["key"][0][1])], found)
            self.assertIn("takes only 3.0 tokens", found["key"][0][1])
            self.assertTrue(self.gateway_accepts(
                reference.make_signed_token(seed, b"jsmith", int(__import__("time").time()))))
        with self.subTest("a 2.0 CGI host that lost its key file, a pair beside it"):
            host()
            settings.write_text("token_version = 2.0\n")
            self.key_file.unlink()
            self.assert_problem((), "key", "the CGI issues no token")
            self.assertEqual(self.cgi_password(), "NULL")
        with self.subTest("a signing key beside 2.0 settings that does not load"):
            self.setUp()
            sign.write_text("\n")
            code, found = self.check()
            self.assertEqual((code, found["sign-key"][0][0]), (0, "warning"), found)
            self.assertTrue(self.gateway_accepts(self.cgi_password()))

    def test_a_gateway_host(self):
        """--gateway: the check of a gateway host lists what the module reads
        alone (the key, the previous key, the public keys, the module log)
        and none of the CGI's files, whatever they hold; the same files
        without --gateway are the CGI's errors. A signing key there is an
        error, though the module takes logons all the same."""
        (self.root / layout.SETTINGS_FILE).write_text("token_verison = 2.0\n")
        (self.root / layout.PROXY_LIST).write_text("# none yet\n")
        token = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
        code, found = self.check("--gateway", "--module-log", self.module_log_name)
        self.assertEqual(code, 0, found)
        self.assertEqual(set(found), {"key", "previous-key", "public-key", "module-log"}, found)
        self.assertEqual({status for said in found.values() for status, _ in said}, {"ok"}, found)
        self.assertTrue(self.gateway_accepts(token))
        code, found = self.check("--module-log", self.module_log_name)
        self.assertEqual((code, found["settings"][0][0], found["proxies"][0][0]), (1, "error", "error"), found)
        (self.root / layout.SIGN_KEY_FILE).write_text(reference.b64encode(bytes(range(32))) + "\n")
        self.assert_problem(("--gateway",), "sign-key", "the signing key belongs on the CGI hosts alone")
        self.assertTrue(self.gateway_accepts(token))

    def test_the_module_log(self):
        """~kx_debuglogfilename naming a folder: the module writes no line
        and refuses the logon."""
        folder = self.root / layout.LOG / "module-folder"
        folder.mkdir()
        name = self.program_name(layout.LOG / "module-folder")
        self.assert_problem(("--module-log", name), "module-log", "refuses every logon")
        now = int(time.time())
        self.assertFalse(self.gateway_accepts(reference.make_token(KEY, b"1.0", b"jsmith", now), name))
        self.assertTrue(self.gateway_accepts(reference.make_token(KEY, b"1.0", b"jsmith", now)))
        missing = self.program_name(layout.LOG / "no-folder" / "module.log")
        self.assert_problem(("--module-log", missing), "module-log", "cannot be made")
        self.assertFalse(self.gateway_accepts(reference.make_token(KEY, b"1.0", b"jsmith", now), missing))

    def test_the_replay_store(self):
        """--store: a store that is not there yet (made at the first logon),
        one that cannot be made or is not one, each beside the module that
        refuses with it, and one in use, counted."""
        seed = bytes(range(32))
        (self.root / layout.PUBLIC_KEY_FILE).write_text(reference.b64encode(reference.ed25519_public_key(seed)) + "\n")

        def bound():
            return reference.make_bound_token(seed, b"jsmith", int(time.time()), b"/sap", os.urandom(16))

        def module_takes(store):
            args = [ARGS.module, "--param", "~kx_debuglogfilename=" + self.module_log_name,
                    "--param", "~kx_auth_token_single_use=" + store, "--logon", "jsmith", bound()]
            code, out, err = runner.run(ARGS.host, args)
            self.assertEqual(code, 0, err)
            return out.decode().splitlines()[1:-1] == ["submit=0 status=0"]

        store = self.program_name(layout.LOG / "replay.store")
        code, found = self.check("--gateway", "--store", store)
        self.assertEqual(code, 0, found)
        self.assertEqual(found["store"][0][0], "ok")
        self.assertIn("none yet: the gateway module makes it at its first 3.1 logon", found["store"][0][1])
        self.assertFalse(list(self.root.rglob("*check*")))
        for what, name, words in (
                ("no such folder", layout.LOG / "none" / "replay.store", "cannot be made"),
                ("a folder", layout.LOG, "is not a regular file"),
                ("the key file", layout.KEY_FILE, "is not a replay store: it has 32 bytes, a store 4198400")):
            with self.subTest(what):
                path = self.program_name(name)
                self.assert_problem(("--gateway", "--store", path), "store", words)
                self.assertFalse(module_takes(path))
        self.assertTrue(module_takes(store))
        self.assertTrue(module_takes(store))
        code, found = self.check("--gateway", "--store", store)
        self.assertEqual(code, 0, found)
        self.assertIn("a replay store of format 1: 2 live entries of 131072", found["store"][0][1])
        if not self.windows and os.geteuid() == 0:
            # An account that may not make files in its folder.
            (self.root / layout.LOG).chmod(0o755)
            self.assert_problem(("--gateway", "--store", store, "--reader", "nobody"), "store",
                                "nobody may not make files in its folder")

    def test_a_warning_leaves_the_exit_status_as_key_info_does(self):
        """The same warnings of a key file that others may read, from check
        and from key-info, and one exit status: 0, a warning alone refusing
        no logon; a key that does not load makes both 1. The summary counts
        in the singular and the plural."""
        if self.windows:
            self.skipTest("mode bits; key-info's warnings of a DACL: test_admin_process")
        for mode, warnings in ((0o640, "1 warning"), (0o644, "2 warnings")):
            with self.subTest(mode=oct(mode)):
                self.key_file.chmod(mode)
                code, found = self.check()
                checked = [text for status, text in found["key"] if status == "warning"]
                self.assertEqual(len(checked), 1 if mode == 0o640 else 2, found)  # its group; and every user
                info_code, out, err = runner.run(ARGS.admin, ["key-info", "--json"])
                self.assertEqual(json.loads(out)["warnings"], checked, err)
                self.assertEqual((code, info_code), (0, 0))
                self.assertEqual(self.summary, f"this host's setup is ok ({warnings})")
        self.key_file.write_text("")
        code, _ = self.check()
        info_code, _, _ = runner.run(ARGS.admin, ["key-info"])
        self.assertEqual((code, info_code), (1, 1))
        self.assertEqual(self.summary, "1 problem would refuse logons")
        (self.root / layout.PROXY_LIST).write_text("")
        self.assertEqual(self.check()[0], 1)
        self.assertEqual(self.summary, "2 problems would refuse logons")

    def test_accounts(self):
        """--reader: the CGI's account that may not read the key, or search
        its folder, or write the log folder (POSIX modes, as root)."""
        if self.windows or os.geteuid() != 0:
            self.skipTest("another account's access by POSIX modes needs root; on Windows key-info --reader "
                          "reads DACLs (test_admin_process)")
        import pwd
        nobody = pwd.getpwnam("nobody")
        log = self.root / layout.LOG
        # The CGI's answer as nobody: no token; a folder closed to search
        # hides whether there is a proxy list, so the request is refused. A
        # log it may not write loses its lines but refuses no logon: a
        # warning.
        null_page, refused = b'name="~password" value="NULL"', b"Status: 403 Forbidden"
        cases = [
            ("a key only root may read", lambda: None, "reader", "nobody may not read it", null_page, "error"),
            ("a key folder closed to search", lambda: (self.key_file.chmod(0o644), self.etc.chmod(0o700)),
             "reader", "does not let nobody search it", refused, "error"),
            ("a log folder the CGI may not write", lambda: (self.key_file.chmod(0o644), log.chmod(0o755)),
             "log", "nobody may not write it", None, "warning"),
        ]
        for mistake, change, check, words, answer, level in cases:
            with self.subTest(mistake):
                self.setUp()
                for path in self.root.rglob("*"):
                    path.chmod(0o755 if path.is_dir() else 0o644)
                self.key_file.chmod(0o600)
                change()
                self.assert_problem(("--reader", "nobody"), check, words, level)
                # The CGI as nobody agrees: no token, or no line in its log.
                done = __import__("subprocess").run([ARGS.cgi], env=ENV, stdout=-1, stderr=-1, timeout=60,
                                                    user="nobody", group=nobody.pw_gid, extra_groups=[])
                if check == "log":
                    # A token all the same, and no log.
                    self.assertIn(b'name="~password" value="', done.stdout)
                    self.assertNotIn(null_page, done.stdout)
                    self.assertFalse((self.root / layout.LOG_FILE).exists())
                else:
                    self.assertIn(answer, done.stdout)
        with self.subTest("all readable"):
            self.setUp()
            for path in self.root.rglob("*"):
                path.chmod(0o777 if path.is_dir() else 0o644)
            code, found = self.check("--reader", "nobody")
            self.assertEqual(code, 0, found)
            self.assertIn(("ok", "nobody may write it"), found["log"])


if __name__ == "__main__":
    runner.test_main(globals(), "--cgi", "--admin", "--host", "--module", "--install-root")
