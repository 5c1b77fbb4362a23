"""The central log (~kx_syslog=1 for the module, "syslog = yes" for the CGI):
one summary line a logon or request, its reason the code tarvolin_admin
explain gives for the same logon, outside input unable to forge a field or a
line, nothing at all when it is off.

POSIX: through syslog(3) to a real receiver, a datagram socket this test
listens on at /dev/log, in a mount namespace of its own (a user namespace
too when not root) whose /dev is a tmpfs holding the devices the programs
need; skipped where no such namespace can be made. Windows, under wine: as
far as wine's event log goes, which is RegisterEventSourceW and ReportEventW
as stubs that keep nothing and write the event's strings to wine's
"eventlog" debug channel (warn for a warning event, trace for information);
the test reads them there, and checks with wine's loaddll channel that
advapi32 is loaded by the program only while the switch is on."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import clock, layout, reference, runner
from harness.servers import guide_configs
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
SEED = bytes(range(32))
NAMESPACE_FLAG = "TARVOLIN_CENTRAL_LOG_NAMESPACE"
AUTHPRIV = 10
LOG_WARNING, LOG_INFO = 4, 6
# The grammar of a line (log/central_fields.h): printable ASCII alone; a
# value bare (letters, digits and . _ - : / @ + ~ ,) or in double quotes,
# inside which only \" \\ and \xNN (upper-case hex) are escapes and every
# other character is printable ASCII but " and \.
BARE = r"[A-Za-z0-9._\-:/@+~,]+"
QUOTED = r'"(?:[ !#-\[\]-~]|\\["\\]|\\x[0-9A-F]{2})*"'
FIELD = re.compile(r" ([a-z_]+)=(%s|%s)" % (BARE, QUOTED))


def fields(line):
    """The word and the fields of a summary line, each value unquoted (a
    character a byte); fails on anything that is not exactly such a line,
    and on a field named twice."""
    assert re.fullmatch(r"[ -~]*", line), f"not printable ASCII: {line!r}"
    word, _, rest = line.partition(" ")
    assert re.fullmatch(r"[a-z]+", word), f"no word first: {line!r}"
    rest = " " + rest
    found = FIELD.findall(rest)
    assert "".join(f" {n}={v}" for n, v in found) == rest, f"not fields: {line!r}"
    names = [n for n, _ in found]
    assert len(set(names)) == len(names), f"a field twice: {line!r}"
    values = {}
    for name, value in found:
        if value.startswith('"'):
            value = re.sub(r'\\x([0-9A-F]{2})|\\(["\\])',
                           lambda m: chr(int(m.group(1), 16)) if m.group(1) else m.group(2), value[1:-1])
        values[name] = value
    return word, values


def field_names(line):
    return list(fields(line)[1])


# User names that must each come back as one value, unchanged, and write no
# field or line of their own. Each is given to the module as UTF-16 and
# reaches the line in code page 1252 (every character here has a byte there).
HOSTILE = [
    "bob reason=accepted",  # a space and "=": a field of its own, unquoted
    "bob=admin",
    " ",
    'bob" reason=accepted',  # a quote that would end the value
    'bob\\" reason=accepted',  # a backslash before it
    "bob\\",  # a backslash that would escape the closing quote
    "bob\\x20reason=accepted",  # an escape's own text, to be read back as text
    "bob\treason=accepted",  # control bytes
    "bob\r\nlogon result=accepted login=admin",
    "bob\x1b[2J\x7f",
    "j\u00e9r\u00f4me",  # bytes above 127: E9, F4
    "bob\u00a0reason=accepted",  # A0, a no-break space: a space to some readers
    "\u20ac\u00ff",  # 80, FF
]
# Names whose value is written bare: their lines stay as they always were.
WELL_BEHAVED = ["jsmith", "a.b_c-d:e/f@g+h~i,j"]


def host_text(name):
    """`name` as the gateway host double takes it: printable ASCII, \\uXXXX
    for every other UTF-16 unit and for the backslash."""
    return "".join(c if " " <= c <= "~" and c != "\\" else "\\u%04x" % ord(c) for c in name)


def enter_namespace():
    """Runs this test again in a mount namespace of its own (and a user
    namespace when not root); returns when already inside."""
    if os.environ.get(NAMESPACE_FLAG):
        return
    command = ["unshare", "--mount", "--propagation", "private"]
    if os.getuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print(f"skipped: no mount namespace of our own for /dev/log ({probe.stderr.decode().strip()})")
        sys.exit(77)
    done = subprocess.run(command + [sys.executable] + sys.argv, env=dict(os.environ, **{NAMESPACE_FLAG: "1"}))
    sys.exit(done.returncode)


def private_dev():
    """/dev as a tmpfs of this namespace: the few devices, bound from the
    real /dev, and a datagram socket at /dev/log. Returns the socket."""
    hold = Path(tempfile.mkdtemp(prefix="central-log-dev-"))
    subprocess.run(["mount", "--rbind", "/dev", str(hold)], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"], check=True)
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        (Path("/dev") / name).touch()
        subprocess.run(["mount", "--bind", str(hold / name), f"/dev/{name}"], check=True)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"/dev/{name}")
    return bind_receiver()


class CentralLog(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.host, ARGS.install_root)
        if not cls.windows:
            cls.receiver = private_dev()

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        self.module_log = self.root / layout.LOG / "module.log"
        self.drain()

    # ---- what the central log received ----

    def drain(self):
        if self.windows or self.receiver.fileno() == -1:  # rsyslogd has /dev/log meanwhile
            return []
        out = []
        while True:
            try:
                out.append(self.receiver.recv(65536).decode("latin-1"))
            except BlockingIOError:
                return out

    def received(self, err=b""):
        """(priority, line) of each summary line sent: the syslog datagrams
        (glibc's "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE"), or wine's eventlog
        channel's ReportEventW strings with the event type as a priority."""
        if self.windows:
            out = []
            for kind, text in re.findall(r"^[0-9a-f]+:(warn|trace):eventlog:ReportEventW L\"(.*)\"\r?$",
                                         err.decode("latin-1"), re.M):
                out.append((AUTHPRIV * 8 + (LOG_WARNING if kind == "warn" else LOG_INFO), wine_unescaped(text)))
            return out
        out = []
        for datagram in self.drain():
            m = re.fullmatch(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\s]+): (.*)", datagram, re.S)
            self.assertIsNotNone(m, datagram)
            out.append((int(m.group(1)), m.group(3)))
        return out

    def host(self, *actions, central="1"):
        args = [ARGS.module, "--param", "~kx_debuglogfilename=" + self.program_name(layout.LOG / "module.log")]
        if central is not None:
            args += ["--param", "~kx_syslog=" + central]
        status, out, err = runner.run(ARGS.host, args + list(actions), env=self.wine_env())
        self.assertEqual(status, 0, err)
        return out.decode().split(), err

    def wine_env(self):
        return dict(os.environ, TARVOLIN_WINEDEBUG="+eventlog,+loaddll") if self.windows else None

    def explain_codes(self):
        status, out, err = runner.run(ARGS.admin, ["explain", "--json", self.program_name(layout.LOG / "module.log")])
        self.assertEqual(status, 0, err)
        return [logon["reason"] for logon in json.loads(out)]

    # ---- the module ----

    def test_module_lines_and_explain_agree(self):
        now = int(time.time())
        forged = "bob\" result=accepted\r\nlogon result=accepted login=admin"
        (self.root / layout.PUBLIC_KEY_FILE).write_text(reference.key_file_text(reference.ed25519_public_key(SEED)))
        cases = [  # login, password, result, reason, fields
            ("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now), "accepted", "accepted",
             {"token_user": "jsmith", "key": "current", "version": "1.0"}),
            ("jsmith", reference.make_sealed_token(KEY, b"jsmith", now), "accepted", "accepted",
             {"token_user": "jsmith", "version": "2.0"}),
            ("jsmith", reference.make_signed_token(SEED, b"jsmith", now), "accepted", "accepted",
             {"token_user": "jsmith", "key": "current", "version": "3.0"}),
            ("mmuster", reference.make_token(KEY, b"1.0", b"jsmith", now), "refused", "other-user",
             {"token_user": "jsmith"}),
            ("jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now - 1000), "refused", "too-old",
             {"token_user": "jsmith"}),
            ("jsmith", "NULL", "refused", "no-token", {}),
            (forged, "NULL", "refused", "no-token", {"login": forged}),
        ]
        actions = []
        for login, password, *_ in cases:
            actions += ["--logon", login, password]
        before = clock.seconds_before()
        words, err = self.host(*actions)
        after = clock.seconds_after()
        self.assertEqual([w for w in words if w.startswith("submit=")],
                         ["submit=0" if c[2] == "accepted" else "submit=4" for c in cases])
        got = self.received(err)
        self.assertEqual(len(got), len(cases), got)
        for (login, _, result, reason, extra), (priority, line) in zip(cases, got):
            with self.subTest(login=login, reason=reason):
                self.assertEqual(priority, AUTHPRIV * 8 + (LOG_INFO if result == "accepted" else LOG_WARNING))
                self.assertNotIn("\n", line)
                word, values = fields(line)
                self.assertEqual(word, "logon")
                self.assertEqual((values["result"], values["reason"], values["login"]), (result, reason, login))
                if not self.windows:
                    self.assertEqual(values["host"], socket.gethostname())
                for name, value in extra.items():
                    self.assertEqual(values[name], value)
                if reason == "too-old":
                    # The host checks it some time between before and after.
                    self.assertIn(int(values["age"]), range(1000 + before - now, 1000 + after - now + 1))
                if "token_user" not in extra:
                    self.assertNotIn("token_user", values)
        # One fact in one place: the reason is the one explain decides from
        # the same logons' lines.
        self.assertEqual(self.explain_codes(), [c[3] for c in cases])

    def test_module_names_are_one_value_each(self):
        """Each name, accepted under a token of its own and refused without
        one, is the login (and token_user) value and nothing else; a
        well-behaved name's line is byte for byte what it always was."""
        now = int(time.time())
        names = WELL_BEHAVED + HOSTILE
        got = []
        # A few names a host: a syslog socket queues only some datagrams
        # (Linux: 10) before a sender waits for this test to read them.
        for at in range(0, len(names), 4):
            batch = names[at:at + 4]
            actions = []
            for name in batch:
                token = reference.make_token(KEY, b"1.0", name.encode("cp1252"), now)
                actions += ["--logon", host_text(name), token, "--logon", host_text(name), "NULL"]
            words, err = self.host(*actions)
            self.assertEqual([w for w in words if w.startswith("submit=")], ["submit=0", "submit=4"] * len(batch))
            got += [line for _, line in self.received(err)]
        self.assertEqual(len(got), 2 * len(names), got)
        for name, accepted, refused in zip(names, got[0::2], got[1::2]):
            with self.subTest(name=name):
                as_bytes = name.encode("cp1252").decode("latin-1")
                self.assertEqual(field_names(accepted),
                                 ["result", "reason", "login", "token_user", "age", "key", "version", "host"])
                values = fields(accepted)[1]
                self.assertEqual((values["result"], values["login"], values["token_user"]),
                                 ("accepted", as_bytes, as_bytes))
                self.assertEqual(field_names(refused), ["result", "reason", "login", "host"])
                self.assertEqual(fields(refused)[1]["login"], as_bytes)
                if name in WELL_BEHAVED:
                    self.assertEqual(accepted, f"logon result=accepted reason=accepted login={name} "
                                     f"token_user={name} age={values['age']} key=current version=1.0 "
                                     f"host={values['host']}")
                    self.assertEqual(refused, f"logon result=refused reason=no-token login={name} "
                                     f"host={values['host']}")

    def test_skipped_and_unchecked(self):
        words, err = self.host("--skip", "1", "--logon", "jsmith", "x",
                               "--param", "~kx_auth_token_min_version=4.0", "--skip", "0", "--logon", "jsmith", "x")
        lines = [fields(line)[1] for _, line in self.received(err)]
        self.assertEqual([(v["result"], v["reason"]) for v in lines],
                         [("skipped", "not-checked"), ("refused", "not-checked")])

    def test_off_writes_nothing_and_loads_nothing(self):
        token = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
        for central in (None, "0", "yes", "1 "):
            with self.subTest(central=central):
                self.module_log.unlink(missing_ok=True)
                words, err = self.host("--logon", "jsmith", token, "--logon", "other", token, central=central)
                self.assertIn("submit=0", words)
                self.assertEqual(self.received(err), [])
                if self.windows:
                    self.assertEqual(advapi32_loads(err), 0, "advapi32 loaded while the central log is off")
        words, err = self.host("--logon", "jsmith", token)
        if self.windows:
            self.assertEqual(advapi32_loads(err), 1)

    # ---- the CGI ----

    def cgi(self, env):
        env = dict({"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "REMOTE_ADDR": "192.0.2.7"}, **env)
        if self.windows:
            env["TARVOLIN_WINEDEBUG"] = "+eventlog"
        status, out, err = runner.run(ARGS.cgi, [], env=env)
        self.assertEqual(status, 0, err)
        return out, self.received(err)

    def test_cgi_requests(self):
        settings = self.root / layout.SETTINGS_FILE
        page_before, got = self.cgi({"HTTP_ZQ_USER": "jsmith"})
        self.assertEqual(got, [])
        settings.write_bytes(b"token_version = 2.0\nsyslog = yes\n")
        cases = [  # environment, result, reason, version
            ({"HTTP_ZQ_USER": "jsmith"}, "issued", "issued", "2.0"),
            ({}, "no-token", "no-user", None),
            # (Wine's debug channel cuts a string this long short.)
            *([] if self.windows else [({"HTTP_ZQ_USER": "x" * 300}, "no-token", "name-too-long", None)]),
            ({"HTTP_ZQ_USER": "jsmith", "HTTP_COOKIE": ""}, "redirected", "no-session", None),
            ({"HTTP_ZQ_USER": "eve\nrequest result=issued"}, "issued", "issued", "2.0"),
        ]
        for env, result, reason, version in cases:
            with self.subTest(env=env):
                out, got = self.cgi(env)
                self.assertEqual(len(got), 1, got)
                priority, line = got[0]
                self.assertEqual(priority, AUTHPRIV * 8 + (LOG_INFO if result == "issued" else LOG_WARNING))
                word, values = fields(line)
                self.assertEqual((word, values["result"], values["reason"], values.get("version")),
                                 ("request", result, reason, version))
                self.assertEqual(values.get("user"), env.get("HTTP_ZQ_USER"))
                self.assertEqual(values["remote"], "192.0.2.7")
        (self.root / layout.PROXY_LIST).write_text("192.0.2.1\n")
        out, got = self.cgi({"HTTP_ZQ_USER": "jsmith"})
        self.assertIn(b"403", out)
        self.assertEqual([fields(line)[1]["reason"] for _, line in got], ["not-in-proxy-list"])
        settings.write_bytes(b"syslog = maybe\n")
        (self.root / layout.PROXY_LIST).unlink()
        out, got = self.cgi({"HTTP_ZQ_USER": "jsmith"})
        self.assertIn(b'value="NULL"', out)
        self.assertEqual(got, [], "an unusable settings file switches nothing on")

    def test_cgi_names_the_version_it_issued(self):
        """For each format, the version of the line is the one of the token
        on the page, as the references read it."""
        public_key = reference.ed25519_public_key(SEED)
        (self.root / layout.SIGN_KEY_FILE).write_text(reference.key_file_text(SEED) + "\n")
        user_of = {  # the user the page's token names, read in its format
            "1.0": lambda text: reference.read_token(KEY, text).split(b"\0")[:2] == [b"1.0", b"jsmith"],
            "2.0": lambda text: (reference.open_sealed_token(KEY, text) or (None,))[0] == b"jsmith",
            "3.0": lambda text: (reference.open_signed_token(public_key, text) or (None,))[0] == b"jsmith",
            "3.1": lambda text: (reference.open_bound_token(public_key, text) or (None,))[0] == b"jsmith",
        }
        for version, issued_in in user_of.items():
            with self.subTest(version=version):
                (self.root / layout.SETTINGS_FILE).write_bytes(b"token_version = %s\nsyslog = yes\n" % version.encode())
                out, got = self.cgi({"HTTP_ZQ_USER": "jsmith"})
                token = re.search(rb'name="~password" value="([^"]*)"', out).group(1).decode()
                self.assertTrue(issued_in(token), (version, token))
                self.assertEqual(len(got), 1, got)
                word, values = fields(got[0][1])
                self.assertEqual((word, values["result"], values.get("version")), ("request", "issued", version))

    def test_cgi_names_are_one_value_each(self):
        """The proxy's user name and the client address, whatever they hold,
        are one value each; a well-behaved name's line is byte for byte what
        it always was. The name reaches the CGI as bytes: natively its UTF-8
        as the test passes it; under wine in code page 1252, into which wine
        converts the environment that it reads as UTF-8 (as LANG says)."""
        (self.root / layout.SETTINGS_FILE).write_bytes(b"syslog = yes\n")
        encoding = "cp1252" if self.windows else "utf-8"
        for name in WELL_BEHAVED + HOSTILE:
            with self.subTest(name=name):
                _, got = self.cgi({"HTTP_ZQ_USER": name, "LANG": "C.UTF-8"})
                self.assertEqual(len(got), 1, got)
                line = got[0][1]
                self.assertEqual(field_names(line), ["result", "reason", "user", "remote", "version", "host"])
                values = fields(line)[1]
                self.assertEqual((values["result"], values["user"]),
                                 ("issued", name.encode(encoding).decode("latin-1")))
                if name in WELL_BEHAVED:
                    self.assertEqual(line, f"request result=issued reason=issued user={name} remote=192.0.2.7 "
                                     f"version=1.0 host={values['host']}")
        for remote in ("192.0.2.7 result=refused", 'x" user=admin', "::1\n"):
            with self.subTest(remote=remote):
                _, got = self.cgi({"HTTP_ZQ_USER": "jsmith", "REMOTE_ADDR": remote})
                self.assertEqual([field_names(line) for _, line in got],
                                 [["result", "reason", "user", "remote", "version", "host"]])
                self.assertEqual(fields(got[0][1])[1]["remote"], remote)


    # ---- the guide's rsyslog rule, in a real rsyslogd ----

    def test_guide_rsyslog_rule(self):
        if self.windows:
            self.skipTest("rsyslog is POSIX's")
        rsyslogd = shutil.which("rsyslogd") or ("/usr/sbin/rsyslogd" if os.path.exists("/usr/sbin/rsyslogd") else None)
        if not rsyslogd:
            self.skipTest("rsyslogd not installed: sudo apt-get install rsyslog")
        work = Path(tempfile.mkdtemp(prefix="central-log-rsyslog-"))
        guide = (Path(__file__).resolve().parents[2] / "docs" / "deploy.md").read_text()
        rule = guide_configs(guide)["rsyslog-central-log"]
        self.assertIn('file="/var/log/tarvolin-central.log"', rule)
        rule = rule.replace("/var/log/tarvolin-central.log", str(work / "central.log"))
        (work / "rsyslog.conf").write_text(
            f'global(workDirectory="{work}")\n'
            'module(load="imuxsock" SysSock.Name="/dev/log")\n'
            f"{rule}\n"
            f'*.* action(type="omfile" file="{work / "rest.log"}")\n')
        # rsyslogd takes /dev/log from this test's own receiver meanwhile.
        type(self).receiver.close()
        os.unlink("/dev/log")
        daemon = subprocess.Popen([rsyslogd, "-n", "-f", str(work / "rsyslog.conf"), "-i", str(work / "pid")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 30
            while not os.path.exists("/dev/log") and time.time() < deadline and daemon.poll() is None:
                time.sleep(0.05)
            self.assertTrue(os.path.exists("/dev/log"), "rsyslogd made no /dev/log")
            token = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
            self.host("--logon", "jsmith", token, "--logon", "eve\nlogon result=accepted", "NULL")
            (self.root / layout.SETTINGS_FILE).write_bytes(b"syslog = yes\n")
            self.cgi({"HTTP_ZQ_USER": "jsmith"})
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as other:
                other.sendto(b"<86>Dec 21 10:00:00 sshd[1]: Accepted publickey for root", "/dev/log")
            # rsyslogd writes each file from its own queue: wait for both.
            def written(name, enough):
                path = work / name
                return path.exists() and enough(path.read_text())
            deadline = time.time() + 10
            while time.time() < deadline and not (
                    written("central.log", lambda text: len(text.splitlines()) >= 3) and
                    written("rest.log", lambda text: "Accepted publickey" in text)):
                time.sleep(0.1)
        finally:
            daemon.terminate()
            output = daemon.communicate(timeout=30)[0]
            if os.path.exists("/dev/log"):
                os.unlink("/dev/log")
            type(self).receiver = bind_receiver()
        central = (work / "central.log").read_text().splitlines()
        # "TIME HOST TAG: MESSAGE", TIME in RFC 3339 or the traditional form.
        messages = [re.sub(r"^(\w{3} [ \d]\d \d\d:\d\d:\d\d|\S+) \S+ [^:\s]+: ", "", line) for line in central]
        self.assertEqual([fields(m)[1]["result"] for m in messages], ["accepted", "refused", "issued"],
                         (central, output))
        self.assertEqual(fields(messages[1])[1]["login"], "eve\nlogon result=accepted")
        rest = (work / "rest.log").read_text()
        self.assertIn("Accepted publickey for root", rest)
        self.assertNotIn("result=", rest)


def wine_unescaped(text):
    """A string as wine's debug channels write it (debugstr_w): \\n \\r \\t
    \\" \\\\, and \\XXXX (hex) for every other unit below 32 or above 126."""
    def one(m):
        if m.group(1):
            return {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1))
        return chr(int(m.group(2), 16))
    return re.sub(r'\\(?:([nrt"\\])|([0-9a-fA-F]{4}))', one, text)


def bind_receiver():
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    receiver.settimeout(0)
    return receiver


def advapi32_loads(err):
    """How often the program itself (the thread that loaded the module or
    the CGI's first thread) loaded advapi32, by wine's loaddll channel."""
    text = err.decode("latin-1")
    main = re.search(r"^([0-9a-f]+):trace:loaddll:\w+ Loaded L\"[^\"]*tarvolin(auth\.dll|_cgi\.exe)\"", text, re.M)
    assert main, "the program's own loads are not in wine's log"
    return len(re.findall(r"^%s:trace:loaddll:\w+ Loaded L\"[^\"]*advapi32\.dll\"" % main.group(1), text, re.M | re.I))


if __name__ == "__main__":
    runner.exit_if_missing("central_log", None)
    if not sys.argv[sys.argv.index("--host") + 1].lower().endswith(".exe"):
        enter_namespace()
    runner.test_main(globals(), "--host", "--module", "--cgi", "--admin", "--install-root")
