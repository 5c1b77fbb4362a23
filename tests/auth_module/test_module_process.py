"""tarvolinauth loaded by the gateway host double: results, log lines, host
parameters, the age window, the conversion limits, tokens made elsewhere."""
import base64
import os
import resource
import subprocess
import time
import unittest

from harness import cgi_log, clock, layout, reference, runner
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
OTHER_KEY = bytes.fromhex("fedcba9876543210fedcba9876543210fedcba9876543210")

REQUEST = [reference.module_line("request")]


def max_life(seconds):
    return [reference.module_line("max_life", seconds=seconds)]


def entry(login):
    return [reference.module_line("check_entry", login=login)]


def token_lines(length, shown, version, user, ctime):
    return [reference.module_line("token_shown", length=length, shown=shown),
            reference.module_line("token_data", version=version, user=user, ctime=ctime)]


MIN_VERSION_REFUSED = reference.module_line("version_1_0_refused")

NO_TOKEN = [reference.module_line("token_shown", length=0, shown=b"(null)"), reference.module_line("not_parsed")]

# A 2.0 token whose seal does not hold under the key: a line of its own.
BROKEN_SEAL = NO_TOKEN + [reference.module_line("broken_seal")]


def success(login):
    return [reference.module_line("accepted", login=login)]


def failure(login):
    return [reference.module_line("refused", login=login)]


class Module(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.host, ARGS.install_root)
        cls.key_path_text = (layout.WINDOWS_MODULE_KEY_PATH if cls.windows else str(cls.key_file)).encode()

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        self.log_file = self.root / layout.LOG / "module.log"
        # The log file name as the module sees it.
        self.log_name = layout.program_name(self.root, layout.LOG / "module.log", self.windows)

    def host(self, *actions, log=True):
        args = [ARGS.module]
        if log:
            args += ["--param", "~kx_debuglogfilename=" + self.log_name]
        status, out, err = runner.run(ARGS.host, args + list(actions))
        self.assertEqual(status, 0, err)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "init=0 word=0")
        self.assertEqual(lines[-1], "free=0 shutdown=0")
        return lines[1:-1], err

    def log(self):
        return cgi_log.entries(self.log_file.read_bytes()) if self.log_file.exists() else []

    def token(self, user=b"jsmith", ctime=None, version=b"1.0", key=KEY):
        return reference.make_token(key, version, user, int(time.time()) if ctime is None else ctime)

    # ---- with a token from the real CGI ----

    def test_token_from_the_cgi(self):
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}
        status, page, _ = runner.run(ARGS.cgi, [], env=env)
        self.assertEqual(status, 0)
        at = page.index(b'name="~password" value="') + len(b'name="~password" value="')
        token = page[at:page.index(b'"', at)].decode()
        results, err = self.host("--logon", "jsmith", token, "--logon", "JSmith", token, "--logon", "jsmith2", token)
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0", "submit=4 status=0"])
        self.assertEqual(err, b"")
        log = self.log()
        ctime = int(log[4][1].rsplit(b"=", 1)[1])
        self.assertLess(abs(ctime - time.time()), 10)
        shown = token_lines(24, b"1.0", b"1.0", b"jsmith", ctime)
        self.assertEqual(log, REQUEST + max_life(300) + entry(b"jsmith") + shown + success(b"jsmith")
                         + REQUEST + max_life(300) + entry(b"JSmith") + shown + failure(b"JSmith")
                         + REQUEST + max_life(300) + entry(b"jsmith2") + shown + failure(b"jsmith2"))

    # ---- each way a logon fails ----

    def test_failure_rows(self):
        now = int(time.time())
        good = self.token(ctime=now)
        cases = [
            ("accepted", "jsmith", good, 0, token_lines(24, b"1.0", b"1.0", b"jsmith", now) + success(b"jsmith")),
            ("NULL", "jsmith", "NULL", 4,
             NO_TOKEN + failure(b"jsmith")),
            ("cut short", "jsmith", good[:-4], 4, NO_TOKEN + failure(b"jsmith")),
            ("sealed", "jsmith", reference.make_sealed_token(KEY, b"jsmith", now), 0,
             token_lines(len(b"jsmith") + 16, b"2.0", b"2.0", b"jsmith", now) + success(b"jsmith")),
            ("sealed under another key", "jsmith", reference.make_sealed_token(OTHER_KEY, b"jsmith", now), 4,
             BROKEN_SEAL + failure(b"jsmith")),
            ("other user", "jdoe", good, 4, token_lines(24, b"1.0", b"1.0", b"jsmith", now) + failure(b"jdoe")),
            ("version 1.1", "jsmith", self.token(version=b"1.1", ctime=now), 4,
             token_lines(24, b"1.1", b"1.1", b"jsmith", now) + failure(b"jsmith")),
            ("version 1.0x", "jsmith", self.token(version=b"1.0x", ctime=now), 4,
             token_lines(24, b"1.0x", b"1.0x", b"jsmith", now) + failure(b"jsmith")),
            ("too old", "jsmith", self.token(ctime=now - 1000), 4,
             token_lines(24, b"1.0", b"1.0", b"jsmith", now - 1000) + failure(b"jsmith")),
            ("future", "jsmith", self.token(ctime=now + 1000), 4,
             token_lines(24, b"1.0", b"1.0", b"jsmith", now + 1000) + failure(b"jsmith")),
            ("empty", "", "", 4, [reference.module_line("token_shown", length=0, shown=b""),
                                  reference.module_line("not_parsed")] + failure(b"")),
            ("other key", "jsmith", self.token(key=OTHER_KEY, ctime=now), 4, None),
        ]
        for name, login, password, result, lines in cases:
            with self.subTest(name):
                self.log_file.unlink(missing_ok=True)
                results, _ = self.host("--logon", login, password)
                self.assertEqual(results, [f"submit={result} status=0"])
                raw = self.log_file.read_bytes()
                if password:
                    self.assertNotIn(password.encode(), raw)  # never the password
                log = self.log()  # every line whole, whatever the token deciphered to
                self.assertEqual(log[:3], REQUEST + max_life(300) + entry(login.encode()))
                if lines is None:
                    # Deciphered under another key, the token shows as whatever
                    # bytes came out, control bytes escaped.
                    self.assertEqual([f for f, _ in log[3:]], ["authentication_check", "GetToken", "XGDKExtSubmit"])
                    self.assertTrue(log[3][1].startswith(b"tokenlen=[24] token=["), log[3])
                    self.assertFalse(any(b < 32 or b == 127 for b in log[3][1]), log[3])
                    self.assertEqual(log[-1:], failure(login.encode()))
                    continue
                self.assertEqual(log[3:], lines)

    def test_control_bytes_cannot_forge_log_lines(self):
        forged = "x\r\n[Mon Jan 01 00:00:00 2024] XGDKExtSubmit(): Authentication to Divizadevev registry " \
                 "SUCCESSFUL for: 'admin'."
        now = int(time.time())
        results, _ = self.host("--logon", forged, self.token(b"x", now))
        self.assertEqual(results, ["submit=4 status=0"])
        escaped = forged.replace("\r\n", "\\x0D\\x0A").encode()
        self.assertEqual(self.log(), REQUEST + max_life(300) + entry(escaped)
                         + token_lines(24, b"1.0", b"1.0", b"x", now) + failure(escaped))

    def test_missing_key_file(self):
        self.key_file.unlink()
        results, err = self.host("--logon", "jsmith", self.token())
        self.assertEqual(results, ["submit=4 status=0"])
        self.assertEqual(err, b"3DES key file [" + self.key_path_text + b"] does not exist.\r\n")
        self.assertEqual(self.log(), REQUEST + max_life(300) + entry(b"jsmith")
                         + [reference.module_line("no_key")] + failure(b"jsmith"))

    def test_key_file_that_is_not_a_regular_file(self):
        missing = b"3DES key file [" + self.key_path_text + b"] does not exist.\r\n"
        makers = {"a directory": lambda path: path.mkdir()}
        if os.name == "posix":  # under wine too: the prefix shows this machine's files
            makers.update({"a FIFO": os.mkfifo,  # would hang every logon thread
                           "a link to /dev/urandom": lambda path: path.symlink_to("/dev/urandom")})
        for name, make in makers.items():
            with self.subTest(name):
                self.log_file.unlink(missing_ok=True)
                if self.key_file.is_dir() and not self.key_file.is_symlink():
                    self.key_file.rmdir()
                self.key_file.unlink(missing_ok=True)
                make(self.key_file)
                results, err = self.host("--logon", "jsmith", self.token())
                self.assertEqual((results, err), (["submit=4 status=0"], missing))
                self.assertIn(reference.module_line("no_key"), self.log())

    def test_short_key_file(self):
        self.key_file.write_text(reference.b64encode(KEY)[:31])
        results, err = self.host("--logon", "jsmith", self.token())
        self.assertEqual((results, err), (["submit=4 status=0"], b""))
        self.assertIn(reference.module_line("no_key"), self.log())

    def test_key_file_replaced_between_logons(self):
        token = self.token()
        self.assertEqual(self.host("--logon", "jsmith", token)[0], ["submit=0 status=0"])
        self.key_file.write_text(reference.b64encode(OTHER_KEY))
        self.assertEqual(self.host("--logon", "jsmith", token)[0], ["submit=4 status=0"])
        self.assertEqual(self.host("--logon", "jsmith", self.token(key=OTHER_KEY))[0], ["submit=0 status=0"])

    def test_without_a_log_file_the_logon_is_still_checked(self):
        results, err = self.host("--logon", "jsmith", self.token(), "--logon", "jdoe", self.token(), log=False)
        self.assertEqual((results, err), (["submit=0 status=0", "submit=4 status=0"], b""))
        self.assertEqual(list((self.root / "SAP" / "log").iterdir()), [])

    def test_log_file_that_cannot_be_opened(self):
        sep = "\\" if self.windows else "/"
        log_dir = self.log_name.rsplit(sep, 1)[0]
        cases = {"missing directory": log_dir + sep + "missing" + sep + "m.log", "a directory": log_dir,
                 "a device": "NUL" if self.windows else "/dev/null"}
        readers = []
        if not self.windows:
            fifo = self.log_file.parent / "fifo.log"
            os.mkfifo(fifo)
            cases["a FIFO without a reader"] = str(fifo)  # must not hang the logon
            fifo2 = self.log_file.parent / "read.fifo"
            os.mkfifo(fifo2)
            readers.append(os.open(fifo2, os.O_RDONLY | os.O_NONBLOCK))
            cases["a FIFO with a reader"] = str(fifo2)
        try:
            for name, log_name in cases.items():
                with self.subTest(name):
                    self.log_name = log_name
                    results, err = self.host("--logon", "jsmith", self.token(), "--logon", "jsmith", "NULL")
                    # Refused before the host parameters are all read: the status word is untouched.
                    self.assertEqual((results, err), (["submit=4 status=4294967295"] * 2, b""))
            for reader in readers:
                self.assertEqual(os.read(reader, 4096), b"")  # nothing went into the FIFO
        finally:
            for reader in readers:
                os.close(reader)
        self.assertEqual(sorted(p.name for p in (self.root / "SAP" / "log").iterdir()),
                         [] if self.windows else ["fifo.log", "read.fifo"])

    @unittest.skipIf(os.name != "posix", "POSIX permissions")
    def test_log_without_read_access_refuses(self):
        # "a+" asks for read access too: a log that grants only writing
        # cannot be opened, and the logon is refused.
        if self.windows:
            self.skipTest("the Windows build always asks for read access")
        self.log_file.write_bytes(b"")
        kw = {}
        if os.geteuid() == 0:  # the mode binds root only through another user
            os.chown(self.log_file, 65534, 65534)
            kw = {"user": 65534, "group": 65534, "extra_groups": []}
        self.log_file.chmod(0o222)
        done = subprocess.run([ARGS.host, ARGS.module, "--param", "~kx_debuglogfilename=" + self.log_name,
                               "--logon", "jsmith", self.token()], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60, **kw)
        self.log_file.chmod(0o644)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().splitlines()[1], "submit=4 status=4294967295")
        self.assertEqual(self.log_file.read_bytes(), b"")

    @unittest.skipIf(os.name != "posix", "POSIX permissions")
    def test_new_log_is_readable_by_owner_and_group_only(self):
        # The log holds user names: a new one is 0640, with a umask of 0 too.
        if self.windows:
            self.skipTest("the Windows build's log takes its folder's access control list")
        for umask in (0, 0o022):
            with self.subTest(umask=oct(umask)):
                self.log_file.unlink(missing_ok=True)
                done = subprocess.run(
                    [ARGS.host, ARGS.module, "--param", "~kx_debuglogfilename=" + self.log_name,
                     "--logon", "jsmith", self.token()],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.umask(umask))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.log()[-1:], success(b"jsmith"))
                self.assertEqual(self.log_file.stat().st_mode & 0o7777, 0o640)

    @unittest.skipIf(os.name != "posix", "POSIX file size limit")
    def test_file_size_limit(self):
        # A host under a file size limit just above the log's size: the
        # logons go on with their results, their lines are left out whole,
        # and the host is neither killed nor has its signal dispositions
        # changed.
        if self.windows:
            self.skipTest("RLIMIT_FSIZE is a POSIX limit: Windows has none, and under wine it ends the process")
        earlier = b"[Mon Dec 21 00:00:00 2026] XGDKExtSubmit(): an earlier line.\r\n" * 100
        self.log_file.write_bytes(earlier)
        limit = len(earlier) + 100
        token = self.token()
        done = subprocess.run(
            [ARGS.host, ARGS.module, "--param", "~kx_debuglogfilename=" + self.log_name, "--signals",
             "--logon", "jsmith", token, "--logon", "jdoe", token, "--skip", "1", "--logon", "jsmith", token,
             "--signals"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(done.stdout.decode().splitlines()[1:-1],
                         ["signals SIGXFSZ=default SIGPIPE=default", "submit=0 status=0", "submit=4 status=0",
                          "submit=0 status=0", "signals SIGXFSZ=default SIGPIPE=default"])
        self.assertEqual(self.log_file.read_bytes(), earlier)
        # Without the limit the next call's lines follow whole.
        self.assertEqual(self.host("--logon", "jsmith", token)[0], ["submit=0 status=0"])
        after = self.log()
        self.assertEqual(after[:100], [("XGDKExtSubmit", b"an earlier line.")] * 100)
        self.assertEqual(after[100:103], REQUEST + max_life(300) + entry(b"jsmith"))
        self.assertEqual(after[-1:], success(b"jsmith"))

    # ---- a previous key beside the key file, after a rotation ----

    def test_previous_key_after_a_rotation(self):
        now = int(time.time())
        previous = self.root / layout.PREVIOUS_KEY_FILE
        self.key_file.write_text(reference.b64encode(OTHER_KEY))  # the new key
        old_token, new_token = self.token(ctime=now), self.token(ctime=now, key=OTHER_KEY)
        cases = [
            # (second line of the previous key file, host parameters, token, result, extra line)
            ("%d" % (now - 10), [], old_token, 0, True),
            ("%d" % (now - 10), [], new_token, 0, False),   # the key itself: no look at the previous one
            ("%d" % (now + 10), [], old_token, 0, True),    # another host's clock a little ahead
            # Honoured from the maximum token age before the rotation time
            # (a clock allowance), not from as far before it as the hour
            # lasts after it.
            ("%d" % (now - 60), [], old_token, 0, True),      # a minute after the rotation
            ("%d" % (now + 280), [], old_token, 0, True),
            ("%d" % (now + 400), [], old_token, 4, False),
            ("%d" % (now + 1800), [], old_token, 4, False),   # 30 minutes before it
            ("%d" % (now + 3540), [], old_token, 4, False),   # 59 minutes before it
            ("%d" % (now + 30), ["~kx_auth_token_max_life=1"], old_token, 0, True),  # the allowance is the age
            ("%d" % (now + 120), ["~kx_auth_token_max_life=1"], old_token, 4, False),
            ("%d" % (now + 120), ["~kx_previous_key_life=1"], old_token, 4, False),  # never more than the life
            ("%d" % (now - 3540), [], old_token, 0, True),    # within the hour after it
            ("%d" % (now - 4000), [], old_token, 4, False),  # over an hour ago: ignored though present
            ("%d" % (now - 120), ["~kx_previous_key_life=1"], old_token, 4, False),
            ("%d" % (now - 120), ["~kx_previous_key_life=5"], old_token, 0, True),
            ("%d" % (now - 4000), ["~kx_previous_key_life=999"], old_token, 4, False),  # never longer
            ("%d" % (now - 10), ["~kx_previous_key_life=0"], old_token, 4, False),
            ("", [], old_token, 4, False),                   # no rotation time: not honoured
            ("%dx" % (now - 10), [], old_token, 4, False),
        ]
        for when, params, token, result, extra in cases:
            with self.subTest(when=when, params=params, new=token == new_token):
                self.log_file.unlink(missing_ok=True)
                previous.write_text(reference.b64encode(KEY) + ("\n" + when + "\n" if when else ""))
                actions = []
                for p in params:
                    actions += ["--param", p]
                results, err = self.host(*actions, "--logon", "jsmith", token)
                self.assertEqual((results, err), ([f"submit={result} status=0"], b""))
                log = self.log()  # every line whole
                rotated = int(when.rstrip("x")) if when else 0
                self.assertEqual(log[-2] == reference.module_line("previous_key", rotated=rotated), extra, log)
                self.assertEqual(log[-1], (success if result == 0 else failure)(b"jsmith")[0])
                if token == new_token:
                    self.assertEqual(log[3:], token_lines(24, b"1.0", b"1.0", b"jsmith", now) + success(b"jsmith"))
        # A previous key whose key file line is broken is no key.
        previous.write_text(reference.b64encode(KEY)[:31] + "\n%d\n" % now)
        self.assertEqual(self.host("--logon", "jsmith", old_token)[0], ["submit=4 status=0"])

    def test_previous_key_only_beside_a_key_that_loads(self):
        # Deleting or breaking the key file stops every logon at once, as
        # without a previous key: a recent previous key is not looked at.
        now = int(time.time())
        missing = b"3DES key file [" + self.key_path_text + b"] does not exist.\r\n"
        cases = [("missing", lambda path: path.unlink(), missing),
                 ("short", lambda path: path.write_text(reference.b64encode(OTHER_KEY)[:31]), b""),
                 ("a directory", lambda path: (path.unlink(), path.mkdir()), missing)]
        for name, make, err_text in cases:
            for token in (self.token(ctime=now), self.sealed(ctime=now)):
                with self.subTest(name, token=token):
                    self.renew_install(KEY, layout.LOG)
                    (self.root / layout.PREVIOUS_KEY_FILE).write_text(reference.b64encode(KEY) + "\n%d\n" % (now - 10))
                    make(self.key_file)
                    results, err = self.host("--logon", "jsmith", token)
                    self.assertEqual((results, err), (["submit=4 status=0"], err_text))
                    self.assertEqual(self.log(), REQUEST + max_life(300) + entry(b"jsmith")
                                     + [reference.module_line("no_key")] + failure(b"jsmith"))

    # ---- the host parameters and the eighth argument ----

    def test_maximum_age_parameter(self):
        token = self.token()
        old = self.token(ctime=int(time.time()) - 400)
        results, _ = self.host(
            "--logon", "jsmith", old,                                            # 300: too old
            "--param", "~kx_auth_token_max_life=10", "--logon", "jsmith", old,    # 600: accepted
            "--unset", "~kx_auth_token_max_life", "--logon", "jsmith", old,       # still 600
            "--param", "~kx_auth_token_max_life=0", "--logon", "jsmith", token,   # 0: all refused
            "--param", "~kx_auth_token_max_life=abc", "--logon", "jsmith", token,
            "--param", "~kx_auth_token_max_life= -5x", "--logon", "jsmith", token,
            "--param", "~kx_auth_token_max_life=+1", "--logon", "jsmith", token,
            # Past what 32-bit seconds hold: the largest value, never a wrapped one.
            "--param", "~kx_auth_token_max_life=35791394", "--logon", "jsmith", old,
            "--param", "~kx_auth_token_max_life=35791395", "--logon", "jsmith", old,
            "--param", "~kx_auth_token_max_life=99999999999999999999", "--logon", "jsmith", old,
            "--param", "~kx_auth_token_max_life=-35791395", "--logon", "jsmith", token)
        self.assertEqual(results, ["submit=4 status=0", "submit=0 status=0", "submit=0 status=0",
                                   "submit=4 status=0", "submit=4 status=0", "submit=4 status=0",
                                   "submit=0 status=0", "submit=0 status=0", "submit=0 status=0",
                                   "submit=0 status=0", "submit=4 status=0"])
        # Each call's second line, after "Request received.".
        lives = [call[1] for call in self.calls()]
        self.assertEqual(lives, [reference.module_line("max_life", seconds=s)
                                 for s in (300, 600, 600, 0, 0, -300, 60, 2147483640, 2**31 - 1, 2**31 - 1,
                                           -2**31)])

    def test_nonzero_eighth_word_returns_at_once(self):
        results, _ = self.host("--skip", "1", "--logon", "nobody", "NULL", "--skip", "0x80000000",
                               "--logon", "x" * 300, "y" * 300, "--skip", "0", "--logon", "nobody", "NULL")
        self.assertEqual(results, ["submit=0 status=0", "submit=0 status=0", "submit=4 status=0"])
        log = self.log()
        self.assertEqual(log[:4], REQUEST + max_life(300) + REQUEST + max_life(300))
        self.assertEqual(log[4:7], REQUEST + max_life(300) + entry(b"nobody"))

    def test_null_strings_refuse(self):
        results, _ = self.host("--null-logon")
        self.assertEqual(results, ["submit=4 status=0"])
        self.assertEqual(self.log(), REQUEST + max_life(300)
                         + [reference.module_line("user_not_converted")])

    # ---- the conversion limits ----

    def test_conversion_limits(self):
        now = int(time.time())
        user168, user169 = "u" * 168, "u" * 169
        t168, t169 = self.token(user168.encode(), now), self.token(user169.encode(), now)
        self.assertEqual((len(t168), len(t169)), (248, 256))
        results, _ = self.host("--logon", user168, t168, "--logon", user169, t169,
                               "--logon", "u" * 254, "NULL", "--logon", "u" * 255, "NULL")
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0", "submit=4 status=0",
                                   "submit=4 status=0"])
        messages = [m for f, m in self.log() if f == "XGDKExtSubmit"]
        self.assertIn(reference.module_line("password_not_converted")[1], messages)
        self.assertIn(reference.module_line("user_not_converted")[1], messages)
        self.assertIn(failure(b"u" * 254)[0][1], messages)

    def test_conversion_bound_is_in_bytes(self):
        # The bound is 255 bytes written, not 255 units read: a text whose
        # units are mostly surrogate pairs converts when its bytes fit. The
        # native build writes a pair as one "?": 52 characters and 102 pairs
        # are 256 units, 155 bytes. Wine writes two, so there no text of
        # more than 255 units fits, and these texts are refused as too long.
        pair_bytes = 2 if self.windows else 1
        old = self.token(ctime=int(time.time()) - 400)
        pairs = "\\ud83d\\ude00"
        results, _ = self.host("--logon", "jsmith", "a" * 52 + pairs * 102,
                               # 2 and 150 pairs, 302 units: 10 minutes, so the old token passes.
                               "--param", "~kx_auth_token_max_life=10" + pairs * 150, "--logon", "jsmith", old,
                               "--param", "~kx_auth_token_max_life=10" + pairs * 253, "--logon", "jsmith", old)
        # 256 bytes or more do not convert: a parameter is refused while the
        # parameters are read, before the status word is set.
        unset = "submit=4 status=4294967295"
        self.assertEqual(results, ["submit=4 status=0", "submit=0 status=0" if pair_bytes == 1 else unset, unset])
        calls = self.calls()
        if pair_bytes == 1:
            self.assertEqual(calls[0][2:], entry(b"jsmith") + NO_TOKEN + failure(b"jsmith"))
            self.assertEqual(calls[1][:2], REQUEST + max_life(600))
            self.assertEqual(len(calls), 2)
        else:
            self.assertEqual(calls, [REQUEST + max_life(300) + [reference.module_line("password_not_converted")]])

    def test_code_page_conversion(self):
        # The same table on both builds. U+00FC is byte FC in code page 1252,
        # U+20AC (euro) is 80. A name that needs the default character is
        # refused, whatever token comes with it: U+4E2D has no byte, and
        # U+0100 and fullwidth letters have only look-alikes ("A", "admin")
        # that would log on another account.
        now = int(time.time())
        cases = [("J\\u00fcrgen", b"J\xfcrgen", 0), ("\\u20ac", b"\x80", 0), ("a?b", b"a?b", 0),
                 ("a\\u4e2db", b"a?b", 4), ("\\u0100", b"A", 4), ("\\u0100", b"?", 4),
                 ("\\uff41\\uff44\\uff4d\\uff49\\uff4e", b"admin", 4), ("x\\ud800", b"x?", 4)]
        for login, user, result in cases:
            with self.subTest(login):
                self.log_file.unlink(missing_ok=True)
                results, _ = self.host("--logon", login, self.token(user, now))
                self.assertEqual(results, [f"submit={result} status=0"])
                if result:
                    self.assertEqual(self.log()[2:], [reference.module_line("user_not_converted")])

    # ---- the age window at its edges ----

    def test_age_window_edges(self):
        # One host process answers each logon at once, so the test's clock
        # and the module's read the same second; a case whose second changed
        # meanwhile is tried again.
        command = runner.runner_for(ARGS.host) + [ARGS.host, ARGS.module, "--serve"]
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline().strip(), b"init=0 word=0")
            for offset, result in ((299, 0), (300, 4), (-299, 0), (-300, 4), (0, 0), (1000, 4)):
                for attempt in range(5):
                    before = clock.seconds_before()
                    token = self.token(ctime=before - offset)
                    if clock.seconds_after() != before:
                        continue
                    proc.stdin.write(f"jsmith\t{token}\n".encode())
                    proc.stdin.flush()
                    answer = proc.stdout.readline().strip()
                    if clock.seconds_after() == before:
                        break
                else:
                    self.fail("no second long enough to try it in")
                self.assertEqual(answer, f"submit={result} status=0".encode(), offset)
        finally:
            proc.stdin.close()
            proc.wait(timeout=60)
            proc.stdout.close()
            proc.stderr.close()

    # ---- tokens made without our code, and their forgeries ----

    def test_altered_tokens(self):
        now = int(time.time())
        good = self.token(b"jsmith", now)
        cipher = reference.b64decode(good)

        def flipped(byte):
            c = bytearray(cipher)
            c[byte] ^= 0x01
            return reference.b64encode(bytes(c))

        cases = [
            ("independent token", good, 0),
            ("first block altered", flipped(0), 4),
            ("second block altered", flipped(9), 4),
            ("third block altered", flipped(23), 4),
            ("cut by one block", reference.b64encode(cipher[:16]), 4),
            ("cut by one character", good[:-1], 4),
            ("cut by four characters", good[:-4], 4),
            ("lengthened by one block", reference.b64encode(cipher + cipher[:8]), 4),
            ("lengthened by four characters", good + "QUJD", 4),
            ("blocks swapped", reference.b64encode(cipher[8:16] + cipher[:8] + cipher[16:]), 4),
            ("standard alphabet", good.replace("-", "/"), 4 if "-" in good else 0),
        ]
        actions = []
        for _, token, _ in cases:
            actions += ["--logon", "jsmith", token]
        results, _ = self.host(*actions, log=False)
        for (name, _, expected), got in zip(cases, results):
            self.assertEqual(got, f"submit={expected} status=0", name)

    # ---- the sealed 2.0 token ----

    def sealed(self, user=b"jsmith", ctime=None, key=KEY):
        return reference.make_sealed_token(key, user, int(time.time()) if ctime is None else ctime)

    def cgi_token(self, user, settings):
        """The password of the real CGI's page for `user`, with `settings` as
        tarvolin.conf beside the key file (None: no such file)."""
        conf = self.root / layout.SETTINGS_FILE
        conf.unlink(missing_ok=True)
        if settings is not None:
            conf.write_bytes(settings)
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": user}
        status, page, err = runner.run(ARGS.cgi, [], env=env)
        conf.unlink(missing_ok=True)
        self.assertEqual(status, 0, err)
        at = page.index(b'name="~password" value="') + len(b'name="~password" value="')
        return page[at:page.index(b'"', at)].decode()

    def calls(self):
        """The log split into its calls, each from its "Request received." line."""
        out = []
        for line in self.log():
            if line == REQUEST[0]:
                out.append([])
            out[-1].append(line)
        return out

    def test_sealed_token_from_the_cgi(self):
        before = clock.seconds_before()
        token = self.cgi_token("jsmith", b"token_version = 2.0\n")
        after = clock.seconds_after()
        # Opened by Python's HMAC: the format, byte for byte.
        opened = reference.open_sealed_token(KEY, token)
        self.assertIsNotNone(opened, token)
        user, ctime = opened
        self.assertEqual(user, b"jsmith")
        self.assertTrue(before <= ctime <= after, (before, ctime, after))
        self.assertEqual(token, reference.make_sealed_token(KEY, b"jsmith", ctime))
        self.assertIsNone(reference.open_sealed_token(OTHER_KEY, token))
        results, err = self.host("--logon", "jsmith", token, "--logon", "jdoe", token, "--logon", "JSmith", token)
        self.assertEqual((results, err), (["submit=0 status=0", "submit=4 status=0", "submit=4 status=0"], b""))
        shown = token_lines(22, b"2.0", b"2.0", b"jsmith", ctime)
        self.assertEqual(self.calls(), [REQUEST + max_life(300) + entry(b"jsmith") + shown + success(b"jsmith"),
                                        REQUEST + max_life(300) + entry(b"jdoe") + shown + failure(b"jdoe"),
                                        REQUEST + max_life(300) + entry(b"JSmith") + shown + failure(b"JSmith")])
        self.assertNotIn(token.encode(), self.log_file.read_bytes())

    def test_sealed_refusals(self):
        now = int(time.time())
        good = self.sealed(ctime=now)
        data = reference.b64decode(good)
        self.assertEqual(len(data), 22 + 16)
        cases = [("accepted", good, token_lines(22, b"2.0", b"2.0", b"jsmith", now) + success(b"jsmith")),
                 ("too old", self.sealed(ctime=now - 1000),
                  token_lines(22, b"2.0", b"2.0", b"jsmith", now - 1000) + failure(b"jsmith")),
                 ("in the future", self.sealed(ctime=now + 1000),
                  token_lines(22, b"2.0", b"2.0", b"jsmith", now + 1000) + failure(b"jsmith")),
                 ("another key", self.sealed(ctime=now, key=OTHER_KEY), BROKEN_SEAL + failure(b"jsmith")),
                 ("lengthened", reference.b64encode(data + b"\0"), BROKEN_SEAL + failure(b"jsmith"))]
        # Every byte changed, of M and of the seal. A change inside "2.0"
        # and its zero makes it a token of the other format, which is
        # refused all the same, with lines of its own.
        for i in range(len(data)):
            changed = bytearray(data)
            changed[i] ^= 0x20 if i < 4 else 0x01
            cases.append((f"byte {i} changed", reference.b64encode(bytes(changed)),
                          None if i < 4 else BROKEN_SEAL + failure(b"jsmith")))
        # Cut short, down to the 17 bytes that are still read as sealed.
        for n in range(17, len(data)):
            cases.append((f"cut to {n} bytes", reference.b64encode(data[:n]), BROKEN_SEAL + failure(b"jsmith")))
        cases.append(("text cut by two characters", good[:-2], BROKEN_SEAL + failure(b"jsmith")))
        # The seal holds, but the time is not "%d".
        for bad in (b"+%d" % now, b"0%d" % now, b"%d " % now):
            message = b"2.0\0jsmith\0" + bad + b"\0"
            cases.append((f"time {bad!r}", reference.b64encode(message + reference.seal(KEY, message)),
                          NO_TOKEN + failure(b"jsmith")))
        actions = []
        for _, token, _ in cases:
            actions += ["--logon", "jsmith", token]
        results, _ = self.host(*actions)
        calls = self.calls()
        self.assertEqual(len(calls), len(cases))
        for (name, _, lines), result, call in zip(cases, results, calls):
            with self.subTest(name):
                self.assertEqual(result, "submit=%d status=0" % (0 if name.startswith("accepted") else 4))
                self.assertEqual(call[:3], REQUEST + max_life(300) + entry(b"jsmith"))
                if lines is not None:
                    self.assertEqual(call[3:], lines)
                else:
                    self.assertEqual(call[-1:], failure(b"jsmith"))

    def test_sealed_token_only_in_its_own_text(self):
        # The decoder skips what is not in its alphabet and stops at "=":
        # many texts decode to one token. A 2.0 token is taken only in the
        # text the CGI writes; any other is refused as a broken token. 1.0
        # keeps the lenient reading its peers rely on.
        now = int(time.time())
        good = self.sealed(ctime=now)
        self.assertTrue(good.endswith("=") and not good.endswith("=="), good)
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
        last = alphabet.index(good[-2])  # its two low bits carry nothing
        variants = [("padding removed", good[:-1]), ("a character after the padding", good + "A"),
                    ("a second padding", good + "="), ("a dot inserted", good[:10] + "." + good[10:]),
                    ("a dot first", "." + good)]
        for bits in (1, 2, 3):
            variants.append((f"unused bits {bits}", good[:-2] + alphabet[last ^ bits] + "="))
        variants.append(("a line end after it", good + "\\u000a"))
        # Each one the same bytes under the lenient reading: skip what is
        # not in the alphabet, stop at the first "=", drop the spare bits.
        def lenient(text):
            kept = "".join(c for c in text.split("=")[0] if c in alphabet)
            return base64.b64decode(kept + "=" * (-len(kept) % 4), altchars=b"+-")
        for _, text in variants:
            self.assertEqual(lenient(text.replace("\\u000a", "\n")), reference.b64decode(good))
        token10 = self.token(ctime=now)
        lenient10 = [("1.0, a dot inserted", token10[:10] + "." + token10[10:]),
                     ("1.0, junk after a padding", token10 + "=xyz")]
        actions = ["--logon", "jsmith", good]
        for _, text in variants + lenient10:
            actions += ["--logon", "jsmith", text]
        results, _ = self.host(*actions)
        self.assertEqual(results, ["submit=0 status=0"] + ["submit=4 status=0"] * len(variants)
                         + ["submit=0 status=0"] * len(lenient10))
        calls = self.calls()
        for (name, _), call in zip(variants, calls[1:]):
            with self.subTest(name):
                self.assertEqual(call[3:], BROKEN_SEAL + failure(b"jsmith"))

    def test_spliced_tokens(self):
        # A 1.0 token's blocks are enciphered one by one: cutting out the
        # blocks that hold W of a name P + W + T ("1.0", its zero and P fill
        # whole blocks) leaves a token for P + T, which the module accepts.
        # The seal of a 2.0 token covers every byte: the same cut is refused.
        cases = [("alicia.greene", "alice", 8, 16), ("rootbeer.fan", "root", 8, 16),
                 ("admiXXXXXXXXn", "admin", 8, 16), ("bob" + "x" * 17 + ".w" * 8 + "q", "bob" + "x" * 17 + "q", 24, 40)]
        for name, spliced_name, cut_from, cut_to in cases:
            with self.subTest(name):
                token10 = self.cgi_token(name, None)
                cipher = reference.b64decode(token10)
                spliced10 = reference.b64encode(cipher[:cut_from] + cipher[cut_to:])
                # The 1.0 cut, read by OpenSSL: the other user's token.
                plain = reference.read_token(KEY, spliced10)
                self.assertEqual(plain.split(b"\0")[:2], [b"1.0", spliced_name.encode()])

                token20 = self.cgi_token(name, b"token_version = 2.0\n")
                data = reference.b64decode(token20)
                message = data[:-16]
                # The same bytes of the name cut out of M; the seal kept.
                p, cut = cut_from - 4, cut_to - cut_from
                spliced_message = message[:4 + p] + message[4 + p + cut:]
                self.assertEqual(spliced_message.split(b"\0")[1], spliced_name.encode())
                spliced20 = reference.b64encode(spliced_message + data[-16:])

                self.log_file.unlink(missing_ok=True)
                results, _ = self.host("--logon", spliced_name, spliced10, "--logon", spliced_name, spliced20,
                                       "--param", "~kx_auth_token_min_version=2.0",
                                       "--logon", spliced_name, spliced10)
                self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0", "submit=4 status=0"])
                calls = self.calls()
                self.assertEqual(calls[0][-1:], success(spliced_name.encode()))
                self.assertEqual(calls[1][3:], BROKEN_SEAL + failure(spliced_name.encode()))
                self.assertEqual(calls[2][-2:], [MIN_VERSION_REFUSED] + failure(spliced_name.encode()))

    def test_minimum_version_parameter(self):
        now = int(time.time())
        token10, token20 = self.token(ctime=now), self.sealed(ctime=now)
        lines10 = token_lines(24, b"1.0", b"1.0", b"jsmith", now)
        lines20 = token_lines(22, b"2.0", b"2.0", b"jsmith", now)
        results, err = self.host("--param", "~kx_auth_token_min_version=2.0",
                                 "--logon", "jsmith", token10, "--logon", "jsmith", token20,
                                 "--param", "~kx_auth_token_min_version=1.0",
                                 "--logon", "jsmith", token10, "--logon", "jsmith", token20,
                                 "--unset", "~kx_auth_token_min_version",
                                 "--logon", "jsmith", token10, "--logon", "jsmith", token20)
        self.assertEqual(err, b"")
        self.assertEqual(results, ["submit=4 status=0"] + ["submit=0 status=0"] * 5)
        start = REQUEST + max_life(300) + entry(b"jsmith")
        self.assertEqual(self.calls(), [start + lines10 + [MIN_VERSION_REFUSED] + failure(b"jsmith"),
                                        start + lines20 + success(b"jsmith")] +
                         [start + lines10 + success(b"jsmith"), start + lines20 + success(b"jsmith")] * 2)
        # Any other value refuses every logon, before the token is looked at.
        for value in ("4.0", "", "2.0 ", "3", "1.00", "3.0x"):
            with self.subTest(value=value):
                self.log_file.unlink(missing_ok=True)
                results, _ = self.host("--param", "~kx_auth_token_min_version=" + value,
                                       "--logon", "jsmith", token10, "--logon", "jsmith", token20)
                self.assertEqual([r.split()[0] for r in results], ["submit=4", "submit=4"])
                refused = [reference.module_line("min_version_unknown", value=value.encode())]
                self.assertEqual(self.calls(), [REQUEST + max_life(300) + refused] * 2)

    def test_sealed_conversion_limit(self):
        # 254 characters of token hold a name of 157 bytes in a 2.0 token.
        now = int(time.time())
        t157, t158 = self.sealed(b"u" * 157, now), self.sealed(b"u" * 158, now)
        self.assertEqual((len(t157), len(t158)), (252, 256))
        results, _ = self.host("--logon", "u" * 157, t157, "--logon", "u" * 158, t158)
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0"])
        self.assertEqual(self.calls()[1][2:], [reference.module_line("password_not_converted")])
        # The real CGI's token for 157 bytes logs on.
        token = self.cgi_token("u" * 157, b"token_version = 2.0\n")
        self.assertEqual(reference.open_sealed_token(KEY, token)[0], b"u" * 157)
        self.assertEqual(self.host("--logon", "u" * 157, token)[0], ["submit=0 status=0"])

    def test_sealed_token_under_the_previous_key(self):
        now = int(time.time())
        self.key_file.write_text(reference.b64encode(OTHER_KEY))
        (self.root / layout.PREVIOUS_KEY_FILE).write_text(reference.b64encode(KEY) + "\n%d\n" % (now - 10))
        results, _ = self.host("--logon", "jsmith", self.sealed(ctime=now), "--logon", "jsmith",
                               self.sealed(ctime=now, key=OTHER_KEY), "--logon", "jdoe", self.sealed(ctime=now))
        self.assertEqual(results, ["submit=0 status=0", "submit=0 status=0", "submit=4 status=0"])
        calls = self.calls()
        # The seal does not hold under the current key; the previous key
        # opens it.
        self.assertEqual(calls[0][3:], BROKEN_SEAL + [reference.module_line("previous_key", rotated=now - 10)]
                         + success(b"jsmith"))

    # ---- many threads at once ----

    def test_maximum_age_read_once_per_call(self):
        # Threads that set the maximum age to 0 and to 10 minutes at once:
        # each call applies the age it set, and logs it.
        threads, calls = (4, 25) if self.windows else (8, 200)
        results, _ = self.host("--race-life", str(threads), str(calls), "jsmith", self.token())
        self.assertEqual(results, [f"race calls={threads * calls} wrong=0"])

    def test_parallel_calls(self):
        token = self.token()
        for log in (True, False):
            with self.subTest(log=log):
                self.log_file.unlink(missing_ok=True)
                threads, calls = (4, 25) if self.windows else (8, 100)
                results, _ = self.host("--parallel", str(threads), str(calls), "jsmith", token, "jdoe", log=log)
                self.assertEqual(results, [f"parallel calls={threads * calls} wrong=0"])
                entries = self.log()  # fails on a broken line
                self.assertEqual(len(entries), 6 * threads * calls if log else 0)
                if log:
                    outcomes = [m for f, m in entries if f == "XGDKExtSubmit" and b"registry" in m]
                    self.assertEqual(outcomes.count(success(b"jsmith")[0][1]), threads * calls // 2)
                    self.assertEqual(outcomes.count(failure(b"jdoe")[0][1]), threads * calls // 2)
                    # Each call's lines stand together, in their order.
                    for at in range(0, len(entries), 6):
                        call = entries[at:at + 6]
                        login = call[2][1][len(b"login=["):-1]
                        self.assertEqual(call[:3], REQUEST + max_life(300) + entry(login))
                        self.assertEqual(call[5], (success if login == b"jsmith" else failure)(login)[0])


if __name__ == "__main__":
    runner.test_main(globals(), "--host", "--module", "--cgi", "--install-root")
