"""tarvolin_cgi with token_version = 3.0 and 3.1: tokens signed with
tarvolin.sign that the openssl command verifies, a 3.1 token's audience and
nonce, the limits of each, and NULL with a line saying why when the signing
key is missing or unusable."""
import hashlib

from harness import cgi_log, clock, layout, reference, runner
from harness.install import InstallTest
from test_cgi_process import KEY, SESSION_LINE, page, password_of

SEED = hashlib.sha256(b"tarvolin test seed 1").digest()
ENV = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}


class SignedCgi(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.cgi, ARGS.install_root, wine_seconds=120)
        cls.log_file = cls.root / layout.LOG_FILE
        cls.public = reference.ed25519_public_key(SEED)
        cls.sign_name = cls.program_name(layout.SIGN_KEY_FILE).encode()

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        self.sign_file = self.root / layout.SIGN_KEY_FILE
        self.sign_file.write_text(reference.key_file_text(SEED) + "\n")
        (self.root / layout.SETTINGS_FILE).write_bytes(b"token_version = 3.0\n")

    def cgi(self, env=ENV):
        self.log_file.unlink(missing_ok=True)
        status, out, err = runner.run(ARGS.cgi, [], env=env)
        self.assertEqual(status, 0, err)
        entries = cgi_log.entries(self.log_file.read_bytes())
        return out, err, [message for _, message in entries]

    def test_signed_token_verified_by_openssl(self):
        # The key file is not needed for 3.0: the CGI does not read it.
        self.key_file.unlink()
        before = clock.seconds_before()
        out, err, log = self.cgi()
        after = clock.seconds_after()
        token = password_of(out)
        self.assertEqual((out, err), (page(b"/sap", b"jsmith", token), b""))
        user, ctime = reference.open_signed_token(self.public, token)
        self.assertEqual(user, b"jsmith")
        self.assertTrue(before <= ctime <= after)
        self.assertEqual(log, [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.", b"junction path is /sap.",
                               b"Kelvandrix user name is jsmith.", SESSION_LINE])
        # The same M signed by OpenSSL is the same token: Ed25519 signs
        # deterministically.
        self.assertEqual(token.decode(), reference.make_signed_token(SEED, b"jsmith", ctime))

    def test_user_name_limit(self):
        # 254 characters hold M and its 64-byte signature for a name of 109
        # bytes (10-digit times): 252 characters.
        for length in (109, 110, 255, 256):
            with self.subTest(length=length):
                user = "u" * length
                out, _, log = self.cgi(dict(ENV, HTTP_ZQ_USER=user))
                token = password_of(out)
                if length == 109:
                    self.assertEqual(len(token), 252)
                    self.assertEqual(reference.open_signed_token(self.public, token)[0], user.encode())
                    continue
                self.assertEqual(token, b"NULL")
                if length <= 255:
                    size = 4 * -(-(length + 16 + 64) // 3)
                    self.assertIn(b"Kelvandrix user name is too long for the gateway: its token has %d characters, "
                                  b"more than 254; no token issued." % size, log)
                else:
                    self.assertIn(b"Kelvandrix user name is longer than 255 bytes; no token issued.", log)

    def test_bound_token_verified_by_openssl(self):
        # 3.1: M holds the junction path the CGI accepted and 16 bytes of
        # the system's random source; two logons in one second differ.
        (self.root / layout.SETTINGS_FILE).write_bytes(b"token_version = 3.1\n")
        self.key_file.unlink()
        for query, audience in (("path=/sap", b"/sap"), ("path=/qas&x=1", b"/qas"), ("", b"")):
            with self.subTest(query=query):
                env = dict(ENV, QUERY_STRING=query)
                before = clock.seconds_before()
                tokens = [password_of(self.cgi(env)[0]) for _ in range(2)]
                after = clock.seconds_after()
                opened = [reference.open_bound_token(self.public, t) for t in tokens]
                for user, ctime, got_audience, _ in opened:
                    self.assertEqual((user, got_audience), (b"jsmith", audience))
                    self.assertTrue(before <= ctime <= after)
                self.assertNotEqual(opened[0][3], opened[1][3])
                self.assertNotEqual(tokens[0], tokens[1])
                # The same M signed by OpenSSL is the same token.
                user, ctime, got_audience, nonce = opened[0]
                self.assertEqual(tokens[0].decode(), reference.make_bound_token(SEED, user, ctime, audience, nonce))
        out, _, log = self.cgi()
        self.assertEqual(log, [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.", b"junction path is /sap.",
                               b"Kelvandrix user name is jsmith.", SESSION_LINE])

    def test_bound_token_limits(self):
        # 254 characters hold M and its signature for 92 bytes of user name
        # and audience together (10-digit times); an audience of at most 64.
        (self.root / layout.SETTINGS_FILE).write_bytes(b"token_version = 3.1\n")
        cases = [(64, 24, True), (88, 4, True), (89, 4, False), (28, 64, True), (1, 65, False)]
        for user_length, path_length, fits in cases:
            with self.subTest(user=user_length, path=path_length):
                path = "/" + "j" * (path_length - 1)
                out, _, log = self.cgi(dict(ENV, HTTP_ZQ_USER="u" * user_length, QUERY_STRING="path=" + path))
                token = password_of(out)
                if fits:
                    user, _, audience, _ = reference.open_bound_token(self.public, token)
                    self.assertEqual((user, audience), (b"u" * user_length, path.encode()))
                    continue
                self.assertEqual(token, b"NULL")
                if path_length > 64:
                    self.assertIn(b"junction path is longer than 64 bytes, more than a 3.1 token holds; no token "
                                  b"issued.", log)
                else:
                    size = 4 * -(-(user_length + path_length + 10 + 87) // 3)
                    self.assertIn(b"Kelvandrix user name is too long for the gateway: its token has %d characters, "
                                  b"more than 254; no token issued." % size, log)

    def test_signing_key_missing_or_unusable_issues_null(self):
        cases = [
            ("missing", None, b"the file cannot be opened (it is missing, or there is no right to read it)"),
            ("the key file's form", reference.b64encode(KEY),
             b"its first line is not the 44 characters of base64 of a 32-byte key"),
            ("empty", "", b"the file is empty"),
            ("a directory", "dir", b"not a regular file (a directory, a FIFO or a device is never read)"),
        ]
        for name, content, problem in cases:
            with self.subTest(name):
                if self.sign_file.is_dir():
                    self.sign_file.rmdir()
                self.sign_file.unlink(missing_ok=True)
                if content == "dir":
                    self.sign_file.mkdir()
                elif content is not None:
                    self.sign_file.write_text(content)
                out, err, log = self.cgi()
                self.assertEqual((out, err), (page(b"/sap", b"jsmith", b"NULL"), b""))
                self.assertEqual(log, [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.",
                                       b"junction path is /sap.", b"Kelvandrix user name is jsmith.",
                                       b"Unable to open signing key " + self.sign_name + b": " + problem +
                                       b"; no token issued.", SESSION_LINE])
                self.assertNotIn(reference.key_file_text(SEED).encode(), self.log_file.read_bytes())


if __name__ == "__main__":
    runner.test_main(globals(), "--cgi", "--install-root")
