"""Signed 3.0 tokens at tarvolinauth, loaded by the gateway host double:
tokens signed by the openssl command and by the real CGI, a gateway that
holds only the public key, the minimum version 3.0, the previous public key
of a rotation, and a 3.0 token where there is no public key."""
import hashlib
import time

from harness import cgi_log, clock, layout, reference, runner
from harness.install import InstallTest
from test_module_process import KEY, NO_TOKEN, REQUEST, entry, failure, success

SEED = hashlib.sha256(b"tarvolin test seed 1").digest()
OTHER_SEED = hashlib.sha256(b"tarvolin test seed 2").digest()

START = REQUEST + [reference.module_line("max_life", seconds=300)]
BAD_SIGNATURE = reference.module_line("bad_signature")


def shown(user, ctime):
    message = reference.sealed_message(user, ctime, b"3.0")
    return [reference.module_line("token_shown", length=len(message), shown=b"3.0"),
            reference.module_line("token_data", version=b"3.0", user=user, ctime=ctime)]


class SignedModule(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.host, ARGS.install_root)
        cls.key_path_text = (layout.WINDOWS_MODULE_KEY_PATH if cls.windows else str(cls.key_file)).encode()
        cls.public = reference.ed25519_public_key(SEED)
        cls.other_public = reference.ed25519_public_key(OTHER_SEED)

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        self.public_file = self.root / layout.PUBLIC_KEY_FILE
        self.previous_file = self.root / layout.PREVIOUS_PUBLIC_KEY_FILE
        self.public_file.write_text(reference.key_file_text(self.public) + "\n")
        self.log_file = self.root / layout.LOG / "module.log"
        self.log_name = layout.program_name(self.root, layout.LOG / "module.log", self.windows)
        # The public key's path as the module names it: beside its key file.
        self.public_name = self.key_path_text[:-len(layout.KEY_FILE.name)] + layout.PUBLIC_KEY_FILE.name.encode()

    def host(self, *actions):
        self.log_file.unlink(missing_ok=True)
        status, out, err = runner.run(ARGS.host, [ARGS.module, "--param", "~kx_debuglogfilename=" + self.log_name]
                                      + list(actions))
        self.assertEqual(status, 0, err)
        lines = out.decode().splitlines()
        return lines[1:-1], err

    def calls(self):
        out = []
        for line in cgi_log.entries(self.log_file.read_bytes()) if self.log_file.exists() else []:
            if line == REQUEST[0]:
                out.append([])
            out[-1].append(line)
        return out

    def signed(self, user=b"jsmith", ctime=None, seed=SEED):
        return reference.make_signed_token(seed, user, int(time.time()) if ctime is None else ctime)

    def cgi_token(self, user, settings=b"token_version = 3.0\n"):
        conf = self.root / layout.SETTINGS_FILE
        conf.write_bytes(settings)
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": user}
        status, page, err = runner.run(ARGS.cgi, [], env=env)
        conf.unlink()
        self.assertEqual(status, 0, err)
        at = page.index(b'name="~password" value="') + len(b'name="~password" value="')
        return page[at:page.index(b'"', at)].decode()

    # ---- tokens made elsewhere, and what each failure logs ----

    def test_tokens_signed_by_openssl(self):
        now = int(time.time())
        good = self.signed(ctime=now)
        data = reference.b64decode(good)
        flipped = bytearray(data)
        flipped[6] ^= 0x01  # a byte of the user name: "jsmith" becomes "jslith"
        unpadded = good.rstrip("=")
        self.assertNotEqual(unpadded, good)
        cases = [
            ("accepted", "jsmith", good, 0, shown(b"jsmith", now) + success(b"jsmith")),
            ("other user", "jdoe", good, 4, shown(b"jsmith", now) + failure(b"jdoe")),
            ("too old", "jsmith", self.signed(ctime=now - 1000), 4, shown(b"jsmith", now - 1000) + failure(b"jsmith")),
            ("in the future", "jsmith", self.signed(ctime=now + 1000), 4,
             shown(b"jsmith", now + 1000) + failure(b"jsmith")),
            ("a changed byte of M", "jslith", reference.b64encode(bytes(flipped)), 4,
             NO_TOKEN + [BAD_SIGNATURE] + failure(b"jslith")),
            ("signed under another key", "jsmith", self.signed(ctime=now, seed=OTHER_SEED), 4,
             NO_TOKEN + [BAD_SIGNATURE] + failure(b"jsmith")),
            ("cut short", "jsmith", reference.b64encode(data[:-3]), 4, NO_TOKEN + [BAD_SIGNATURE] + failure(b"jsmith")),
            # Not the text the CGI writes: read as any token was before 3.0,
            # 1.0, whose 86 bytes are no whole blocks.
            ("without its padding", "jsmith", unpadded, 4, NO_TOKEN + failure(b"jsmith")),
            ("version 3.1", "jsmith", reference.make_signed_token(SEED, b"jsmith", now, b"3.1"), 4,
             NO_TOKEN + failure(b"jsmith")),
        ]
        for name, login, password, result, lines in cases:
            with self.subTest(name):
                results, err = self.host("--logon", login, password)
                self.assertEqual((results, err), ([f"submit={result} status=0"], b""))
                self.assertNotIn(password.encode(), self.log_file.read_bytes())
                self.assertEqual(self.calls(), [START + entry(login.encode()) + lines])

    def test_signature_s_plus_l_is_refused(self):
        # S + L is the same scalar, and OpenSSL refuses it too: no second
        # signature from one.
        now = int(time.time())
        data = reference.b64decode(self.signed(ctime=now))
        order = 2**252 + 27742317777372353535851937790883648493
        s = int.from_bytes(data[-32:], "little") + order
        forged = reference.b64encode(data[:-32] + s.to_bytes(32, "little"))
        self.assertFalse(reference.ed25519_verify(self.public, data[:-64], data[-64:-32] + s.to_bytes(32, "little")))
        results, _ = self.host("--logon", "jsmith", forged)
        self.assertEqual(results, ["submit=4 status=0"])
        self.assertEqual(self.calls(), [START + entry(b"jsmith") + NO_TOKEN + [BAD_SIGNATURE] + failure(b"jsmith")])

    def test_token_from_the_cgi_verified_by_openssl(self):
        (self.root / layout.SIGN_KEY_FILE).write_text(reference.key_file_text(SEED) + "\n")
        before = clock.seconds_before()
        token = self.cgi_token("jsmith")
        after = clock.seconds_after()
        user, ctime = reference.open_signed_token(self.public, token)
        self.assertEqual(user, b"jsmith")
        self.assertTrue(before <= ctime <= after)
        results, err = self.host("--logon", "jsmith", token)
        self.assertEqual((results, err), (["submit=0 status=0"], b""))
        self.assertEqual(self.calls(), [START + entry(b"jsmith") + shown(b"jsmith", ctime) + success(b"jsmith")])

    # ---- which keys the gateway holds ----

    def test_gateway_with_only_the_public_key(self):
        self.key_file.unlink()
        now = int(time.time())
        token10 = reference.make_token(KEY, b"1.0", b"jsmith", now)
        token20 = reference.make_sealed_token(KEY, b"jsmith", now)
        missing = b"3DES key file [" + self.key_path_text + b"] does not exist.\r\n"
        for token, lines, err_text in ((self.signed(ctime=now), shown(b"jsmith", now) + success(b"jsmith"), b""),
                                       (token10, [reference.module_line("no_key")] + failure(b"jsmith"), missing),
                                       (token20, [reference.module_line("no_key")] + failure(b"jsmith"), missing)):
            with self.subTest(token[:8]):
                results, err = self.host("--logon", "jsmith", token)
                self.assertEqual(results, ["submit=%d status=0" % (0 if err_text == b"" else 4)])
                self.assertEqual(err, err_text)
                self.assertEqual(self.calls(), [START + entry(b"jsmith") + lines])

    def test_without_a_public_key_nothing_changes(self):
        # No tarvolin.pub: a 3.0 token is read as 1.0, as before there was
        # 3.0 (its 86 bytes are no whole blocks), and the file is looked
        # for only when the password decodes to "3.0" and its zero.
        self.public_file.unlink()
        results, err = self.host("--logon", "jsmith", self.signed())
        self.assertEqual((results, err), (["submit=4 status=0"], b""))
        self.assertEqual(self.calls(), [START + entry(b"jsmith") + NO_TOKEN + failure(b"jsmith")])

    def test_public_key_that_is_not_usable(self):
        bad_point = bytearray(32 * b"\xff")
        bad_point[0], bad_point[31] = 0xed, 0x7f  # y = p
        cases = [
            ("no padding", reference.key_file_text(self.public)[:43] + "\n",
             b"its first line is not the 44 characters of base64 of a 32-byte key"),
            ("the key file's form", reference.b64encode(KEY) + "\n",
             b"its first line is not the 44 characters of base64 of a 32-byte key"),
            ("not a point", reference.key_file_text(bytes(bad_point)) + "\n",
             b"the public key is not a canonical encoding of a point of the curve, or is of small order"),
            # The neutral point: under it S = 0 with R = (0, 1) verifies for
            # any message, so a file holding it would let anyone log on.
            ("of small order", reference.key_file_text(b"\x01" + 31 * b"\x00") + "\n",
             b"the public key is not a canonical encoding of a point of the curve, or is of small order"),
            ("empty", "", b"the file is empty"),
            ("a directory", None, b"not a regular file (a directory, a FIFO or a device is never read)"),
        ]
        for name, content, problem in cases:
            with self.subTest(name):
                if self.public_file.is_dir():
                    self.public_file.rmdir()
                self.public_file.unlink(missing_ok=True)
                if content is None:
                    self.public_file.mkdir()
                else:
                    self.public_file.write_text(content)
                results, _ = self.host("--logon", "jsmith", self.signed())
                self.assertEqual(results, ["submit=4 status=0"])
                line = reference.module_line("no_public_key", path=self.public_name, problem=problem)
                self.assertEqual(self.calls(), [START + entry(b"jsmith") + [line] + failure(b"jsmith")])

    # ---- ~kx_auth_token_min_version=3.0 ----

    def test_minimum_version_3_0(self):
        now = int(time.time())
        token10 = reference.make_token(KEY, b"1.0", b"jsmith", now)
        token20 = reference.make_sealed_token(KEY, b"jsmith", now)
        self.key_file.unlink()  # never read: nothing on standard error
        results, err = self.host("--param", "~kx_auth_token_min_version=3.0",
                                 "--logon", "jsmith", token10, "--logon", "jsmith", token20,
                                 "--logon", "jsmith", self.signed(ctime=now),
                                 "--logon", "jsmith", "NULL")
        self.assertEqual((results, err), (["submit=4 status=0"] * 2 + ["submit=0 status=0", "submit=4 status=0"], b""))
        refused = [reference.module_line("below_3_0_refused", version=v) for v in (b"1.0", b"2.0", b"1.0")]
        self.assertEqual(self.calls(), [START + entry(b"jsmith") + [refused[0]] + failure(b"jsmith"),
                                        START + entry(b"jsmith") + [refused[1]] + failure(b"jsmith"),
                                        START + entry(b"jsmith") + shown(b"jsmith", now) + success(b"jsmith"),
                                        START + entry(b"jsmith") + [refused[2]] + failure(b"jsmith")])
        # 2.0 as the minimum takes 3.0 as well.
        results, _ = self.host("--param", "~kx_auth_token_min_version=2.0", "--logon", "jsmith", self.signed())
        self.assertEqual(results, ["submit=0 status=0"])

    # ---- a rotation of the pair ----

    def test_previous_public_key(self):
        now = int(time.time())
        self.public_file.write_text(reference.key_file_text(self.other_public) + "\n")
        old = self.signed(ctime=now)
        new = self.signed(ctime=now, seed=OTHER_SEED)
        cases = [
            # (second line, host parameters, token, result, accepted under the previous key)
            (None, [], old, 4, False),
            ("%d" % (now - 10), [], new, 0, False),
            ("%d" % (now - 10), [], old, 0, True),
            ("%d" % (now + 200), [], old, 0, True),   # within the clock allowance
            ("%d" % (now + 400), [], old, 4, False),  # beyond it
            ("%d" % (now - 4000), [], old, 4, False),
            ("%d" % (now - 120), ["~kx_previous_key_life=1"], old, 4, False),
            ("%d" % (now - 120), ["~kx_previous_key_life=5"], old, 0, True),
            ("", [], old, 4, False),
        ]
        for when, params, token, result, previous in cases:
            with self.subTest(when=when, params=params, previous=previous):
                self.previous_file.unlink(missing_ok=True)
                if when is not None:
                    self.previous_file.write_text(reference.key_file_text(self.public) + "\n" + when + "\n")
                args = []
                for p in params:
                    args += ["--param", p]
                results, _ = self.host(*args, "--logon", "jsmith", token)
                self.assertEqual(results, [f"submit={result} status=0"])
                call = self.calls()[0]
                if previous:
                    self.assertEqual(call[-3:], [BAD_SIGNATURE, reference.module_line(
                        "previous_public_key", rotated=int(when))] + success(b"jsmith"))
                else:
                    self.assertNotIn(b"previous", b"".join(m for _, m in call))

    def test_parallel_calls(self):
        # 3.0 logons in many threads at once, each with its own log lines.
        threads, calls = (4, 25) if self.windows else (8, 100)
        results, _ = self.host("--parallel", str(threads), str(calls), "jsmith", self.signed(), "jdoe")
        self.assertEqual(results, [f"parallel calls={threads * calls} wrong=0"])


if __name__ == "__main__":
    runner.test_main(globals(), "--host", "--module", "--cgi", "--install-root")
