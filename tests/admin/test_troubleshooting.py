"""docs/troubleshooting.md checked by making each mistake on purpose: the
real CGI issues (or fails to issue) a token, the real module judges it
through the host double, and tarvolin_admin explain and key-info --reader
must name the cause the guide's rows give. Every log line the programs write
on the way must have a row."""
import json
import os
import re
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
from harness import cgi_log, layout, reference, runner
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
OTHER_KEY = bytes.fromhex("fedcba9876543210fedcba9876543210fedcba9876543210")
GUIDE = ROOT / "docs" / "troubleshooting.md"
ENV = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}


def guide_rows():
    """(regular expression, the row's text) of every table row whose first
    column is a log line in backquotes; NAME, PATH, N, X, V, U, C, /x and
    "..." stand for any text."""
    rows = []
    for line in GUIDE.read_text().splitlines():
        m = re.match(r"\| `([^`]+)` \|", line)
        if not m:
            continue
        pattern = re.escape(m.group(1))
        pattern = pattern.replace(r"\.\.\.", ".*")
        pattern = re.sub(r"\b(NAME|PATH|ACCOUNT|N|X|V|U|C)\b", ".*", pattern)
        pattern = pattern.replace("/x", ".*")
        rows.append((re.compile(pattern), line))
    return rows


def reason_rows():
    """The guide's table of explain's reasons: code -> the row's text."""
    return {m.group(1): line for line in GUIDE.read_text().splitlines()
            for m in [re.match(r"\| `([a-z-]+)` \| ", line)] if m}


class Troubleshooting(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.admin, ARGS.install_root)
        cls.etc = cls.root / layout.ETC
        cls.cgi_log = cls.root / layout.LOG_FILE
        cls.module_log = cls.root / layout.LOG / "module.log"
        cls.module_log_name = layout.program_name(cls.root, layout.LOG / "module.log", cls.windows)
        cls.rows = guide_rows()
        cls.reasons = reason_rows()

    def setUp(self):
        self.renew_install(KEY, layout.LOG)

    def tearDown(self):
        if self.etc.exists():
            self.etc.chmod(0o755)

    # ---- the programs ----

    def run_cgi(self, account=None):
        """The password of the CGI's page for ENV; as `account` (root only,
        native) when given."""
        out = self.cgi_response(account)
        at = out.index(b'name="~password" value="') + len(b'name="~password" value="')
        return out[at:out.index(b'"', at)].decode()

    def cgi_response(self, account=None):
        """The CGI's response for ENV; as `account` (root only, native) when given."""
        if account is None:
            code, out, err = runner.run(ARGS.cgi, env=ENV)
        else:
            uid = __import__("pwd").getpwnam(account).pw_uid
            os.chown(self.cgi_log.parent, uid, -1)
            done = subprocess.run([ARGS.cgi], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                                  user=account, group=__import__("pwd").getpwnam(account).pw_gid,
                                  extra_groups=[])
            code, out, err = done.returncode, done.stdout, done.stderr
        self.assertEqual(code, 0, err)
        return out

    def gateway(self, *logons):
        args = [ARGS.module, "--param", "~kx_debuglogfilename=" + self.module_log_name]
        for login, token in logons:
            args += ["--logon", login, token]
        code, _, err = runner.run(ARGS.host, args)
        self.assertEqual(code, 0, err)

    def admin(self, *args):
        code, out, err = runner.run(ARGS.admin, args)
        return code, out.decode("latin-1"), err.decode("latin-1")

    def explain(self):
        offset = time.localtime().tm_gmtoff
        text = "%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 3600, abs(offset) % 3600 // 60)
        code, out, err = self.admin("explain", self.module_log_name, "--utc-offset", text, "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def key_info(self, *args):
        code, out, err = self.admin("key-info", *args, "--json")
        return code, json.loads(out)

    # ---- what the guide says ----

    def row_of(self, line):
        for pattern, row in self.rows:
            if pattern.fullmatch(line):
                return row
        self.fail(f"docs/troubleshooting.md has no row for the log line {line!r}")

    def assert_every_line_has_a_row(self):
        lines = []
        for path, prefix in ((self.cgi_log, False), (self.module_log, True)):
            if path.exists():
                for function, message in cgi_log.entries(path.read_bytes()):
                    text = message.decode("latin-1")
                    lines.append(f"{function}(): {text}" if prefix else text)
        self.assertTrue(lines)
        for line in lines:
            self.row_of(line)
        return lines

    def assert_reason(self, logon, code, *fix_words):
        """explain's reason, and the fix that both explain and the guide's row give."""
        self.assertEqual(logon["reason"], code, logon)
        row = self.reasons[code]
        for words in fix_words:
            self.assertIn(words, logon["fix"])
            self.assertIn(words, row)

    # ---- the mistakes ----

    def test_a_different_key(self):
        token = self.run_cgi()  # the CGI host's key
        self.key_file.write_text(reference.b64encode(OTHER_KEY))  # the gateway host's
        self.gateway(("jsmith", token))
        [logon] = self.explain()
        self.assert_reason(logon, "not-a-token", "key check value")
        lines = self.assert_every_line_has_a_row()
        self.assertIn("another key", self.row_of(next(l for l in lines if "Token data could not be parsed" in l)))
        # The fix: the two hosts' key check values differ.
        _, gateway_key = self.key_info(self.key_name)
        self.key_file.write_text(reference.b64encode(KEY))
        _, cgi_key = self.key_info(self.key_name)
        self.assertNotEqual(gateway_key["check_value"], cgi_key["check_value"])

    def test_a_different_key_with_2_0(self):
        # 2.0, the default of a new install: the module says that the seal
        # does not hold, and explain's fix starts with the key check values.
        (self.etc / layout.SETTINGS_FILE.name).write_bytes(b"token_version = 2.0\n")
        token = self.run_cgi()
        self.assertEqual(reference.open_sealed_token(KEY, token)[0], b"jsmith")
        self.key_file.write_text(reference.b64encode(OTHER_KEY))
        self.gateway(("jsmith", token))
        [logon] = self.explain()
        self.assert_reason(logon, "broken-seal", "key check value")
        self.assertTrue(logon["fix"].startswith("compare the key check values"), logon)
        lines = self.assert_every_line_has_a_row()
        function, message = reference.module_line("broken_seal")
        seal_line = function + "(): " + message.decode()
        self.assertIn(seal_line, lines)
        self.assertIn("key check value", self.row_of(seal_line))

    def test_a_clock_ten_minutes_off_either_way(self):
        # The CGI's own issuing code (tarvolin_admin issue) with its clock
        # 10 minutes ahead of the gateway's, then 10 minutes behind.
        now = int(time.time())
        tokens = []
        for shift in (600, -600):
            code, out, err = self.admin("issue", "jsmith", "--key", self.key_name, "--at", str(now + shift), "--json")
            self.assertEqual(code, 0, err)
            tokens.append(json.loads(out)["token"])
        self.gateway(*[("jsmith", t) for t in tokens])
        ahead, behind = self.explain()
        self.assert_reason(ahead, "in-future", "NTP")
        self.assertIn("runs ahead", self.reasons["in-future"])
        self.assertIn("runs ahead", ahead["fix"])
        self.assertTrue(-600 <= ahead["clock_difference"] <= -480, ahead)
        self.assertEqual(ahead["issued"], now + 600)
        self.assert_reason(behind, "too-old", "NTP")
        self.assertIn("runs behind", self.reasons["too-old"])
        self.assertIn("runs behind", behind["fix"])
        self.assertTrue(600 <= behind["clock_difference"] <= 720, behind)
        lines = self.assert_every_line_has_a_row()
        # The token's ctime is seconds since 1970, which the guide says.
        ctime_row = self.row_of(next(l for l in lines if "the token data is" in l))
        self.assertIn("seconds since 1970 UTC", ctime_row)

    def cgi_account(self):
        """The account the CGI runs as, whom the file modes bind: "nobody"
        under root, else ourselves; None where that cannot be arranged."""
        if self.windows:
            return None if os.geteuid() == 0 else ""
        return "nobody" if os.geteuid() == 0 else ""

    def test_a_key_the_cgis_account_cannot_read(self):
        account = self.cgi_account()
        if account is None:
            self.skipTest("wine runs as root here: no file mode stops it, and it runs as no other account")
        if account:
            os.chown(self.key_file, 0, 0)
            self.key_file.chmod(0o600)
        else:
            self.key_file.chmod(0o000)
        token = self.run_cgi(account or None)
        self.assertEqual(token, "NULL")
        cgi_lines = self.assert_every_line_has_a_row()
        self.assertIn("Unable to open shared encryption key.", cgi_lines)
        self.assertIn("--reader", self.row_of("Unable to open shared encryption key."))
        self.key_file.chmod(0o600)
        self.gateway(("jsmith", token))
        [logon] = self.explain()
        self.assert_reason(logon, "no-token", "Unable to open shared encryption key.")
        self.assert_every_line_has_a_row()
        if self.windows:
            return
        # As root, key-info alone says the key loads; --reader says the
        # CGI's account cannot open it.
        reader = account or __import__("pwd").getpwuid(os.getuid()).pw_name
        if account:
            code, facts = self.key_info(self.key_name)
            self.assertEqual((code, facts["loads"]), (0, True))
        else:
            self.key_file.chmod(0o000)
        code, facts = self.key_info(self.key_name, "--reader", reader)
        self.assertEqual((code, facts["reader_can_read"]), (1, [False]), facts)
        self.assertIn(f"does not let {reader} read it", facts["reader_problem"][0])
        self.key_file.chmod(0o600)

    def test_an_unreadable_key_folder(self):
        account = self.cgi_account()
        if self.windows:
            # Windows lets every account traverse a folder it may not list;
            # wine as another user reports the files in it as missing.
            self.skipTest("a folder closed to search is POSIX's; the Windows build does not meet one")
        # Whether a proxy list is there cannot be told: the CGI refuses the
        # request, and nothing reaches the gateway.
        self.etc.chmod(0o700 if account else 0o600)
        try:
            out = self.cgi_response(account or None)
        finally:
            self.etc.chmod(0o755)
        self.assertTrue(out.startswith(b"Status: 403 Forbidden\r\n"), out)
        lines = self.assert_every_line_has_a_row()
        closed = next(l for l in lines if l.startswith("proxy list "))
        self.assertIn("--reader", self.row_of(closed))
        self.assertIn("search", self.row_of(closed))
        reader = account or __import__("pwd").getpwuid(os.getuid()).pw_name
        self.etc.chmod(0o700 if account else 0o600)
        code, facts = self.key_info(self.key_name, "--reader", reader)
        self.etc.chmod(0o755)
        self.assertEqual((code, facts["reader_can_read"]), (1, [False]), facts)
        self.assertIn(f"does not let {reader} search it", facts["reader_problem"][0])

    def test_every_reason_has_a_row(self):
        # The codes explain can give, from its own help text, each with a row.
        self.assertEqual(set(self.reasons), {
            "accepted", "too-long", "key-unusable", "not-a-token", "other-user", "wrong-version", "too-old",
            "in-future", "broken-seal", "bad-signature", "below-min-version", "wrong-audience", "replayed",
            "store-unusable", "no-token", "not-checked", "undetermined"})
        _, usage, _ = self.admin("--help")
        for code in ("replayed", "store-unusable", "no-token", "not-checked", "undetermined"):
            self.assertIn(code, usage)


if __name__ == "__main__":
    runner.test_main(globals(), "--cgi", "--admin", "--host", "--module", "--install-root")
