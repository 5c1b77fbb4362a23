"""tarvolin_cgi run as a CGI process with a controlled environment: the exact
bytes of the response and the log, the exit status and standard error."""
import concurrent.futures
import os
import resource
import shutil
import subprocess
import time
import unittest

from harness import cgi_log, clock, layout, reference, runner
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")


def page(junction, user, password):
    """The logon page; the values as they must stand in it, escaped."""
    return reference.fixture("logon_page.txt", junction=junction, user=user, password=password)


def redirect(junction):
    return reference.fixture("redirect.txt", junction=junction)


PASSWORD_AT = b'name="~password" value="'
SESSION_LINE = b"Sending complete redirect to SAP ITS server back to browser."
NO_SESSION_LINE = b"SAP ITS session cookie not present.  Redirecting to SAP ITS server."
# Every request's answer while the proxy list cannot be read.
UNREADABLE_LIST_PAGE = b"Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\n" \
                       b"Forbidden: the sign-on service cannot serve requests now; its log says why.\r\n"


def password_of(response):
    start = response.index(PASSWORD_AT) + len(PASSWORD_AT)
    return response[start:response.index(b'"', start)]


class Cgi(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.cgi, ARGS.install_root, wine_seconds=120)
        cls.log_file = cls.root / layout.LOG_FILE
        cls.key_path_text = cls.key_name.encode()

    def setUp(self):
        self.renew_install(KEY, layout.LOG)

    def cgi(self, env, args=()):
        status, out, err = runner.run(ARGS.cgi, args, env=env)
        self.assertEqual(status, 0, err)
        return out, err

    def log(self):
        data = self.log_file.read_bytes() if self.log_file.exists() else b""
        entries = cgi_log.entries(data)
        for function, _ in entries:
            self.assertEqual(function, "main")
        return [message for _, message in entries]

    def assert_token(self, text, user, before, after):
        plain = reference.read_token(KEY, text)
        fields = plain.split(b"\0")
        self.assertEqual(fields[0], b"1.0")
        self.assertEqual(fields[1], user)
        self.assertTrue(before <= int(fields[2]) <= after, (before, fields[2], after))
        self.assertEqual(len(plain) % 8, 0)
        self.assertEqual(plain, b"\0".join(fields[:3]) + b"\0" * (len(plain) - len(b"\0".join(fields[:3]))))

    # ---- the road of one request ----

    def test_page_with_a_real_token(self):
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=ABC123", "HTTP_ZQ_USER": "jsmith"}
        before = clock.seconds_before()
        out, err = self.cgi(env)
        after = clock.seconds_after()
        self.assertEqual(err, b"")
        token = password_of(out)
        self.assertEqual(out, page(b"/sap", b"jsmith", token))
        self.assert_token(token, b"jsmith", before - 1, after + 1)
        self.assertEqual(self.log(), [
            b"CGI invoked.",
            b"QUERY_STRING is QUERY_STRING=path=/sap.",
            b"junction path is /sap.",
            b"Kelvandrix user name is jsmith.",
            SESSION_LINE,
        ])

    def test_a_previous_key_is_never_used_to_issue(self):
        other = bytes.fromhex("fedcba9876543210fedcba9876543210fedcba9876543210")
        (self.root / layout.PREVIOUS_KEY_FILE).write_text(reference.b64encode(other) + "\n%d\n" % time.time())
        out, _ = self.cgi({"HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"})
        self.assert_token(password_of(out), b"jsmith", 0, 2**31)  # under the key itself

    def test_redirect_without_session(self):
        out, err = self.cgi({"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}, args=["ignored", "args"])
        self.assertEqual((out, err), (redirect(b"/sap"), b""))
        self.assertEqual(self.log(), [
            b"CGI invoked.",
            b"QUERY_STRING is QUERY_STRING=path=/sap.",
            b"junction path is /sap.",
            b"Kelvandrix user name is jsmith.",
            NO_SESSION_LINE,
        ])

    def test_log_is_appended(self):
        self.cgi({"HTTP_ZQ_USER": "a"})
        self.cgi({"HTTP_ZQ_USER": "b"})
        self.assertEqual(self.log().count(b"CGI invoked."), 2)

    # ---- failure handling ----

    def test_nothing_in_the_environment(self):
        out, err = self.cgi({})
        self.assertEqual((out, err), (redirect(b""), b""))
        self.assertEqual(self.log(), [
            b"CGI invoked.",
            b"could not read the QUERY_STRING.",
            b"could not read the junction path.",
            b"could not read the Kelvandrix user name.",
            NO_SESSION_LINE,
        ])

    def test_no_user_posts_null_twice(self):
        for env in ({"HTTP_COOKIE": "~session=1"}, {"HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": ""}):
            self.log_file.unlink(missing_ok=True)
            out, err = self.cgi(env)
            self.assertEqual((out, err), (page(b"", b"NULL", b"NULL"), b""))
            self.assertIn(b"could not read the Kelvandrix user name.", self.log())

    def test_key_file_problems_post_null(self):
        missing = b"3DES key file [" + self.key_path_text + b"] does not exist.\r\n"
        cases = [
            ("missing", None, missing),
            ("empty", b"", b""),
            ("short", reference.b64encode(KEY)[:31].encode(), b""),
            # Not a regular file: read as a file that is not there, at once.
            ("a directory", lambda path: path.mkdir(), missing),
        ]
        if os.name == "posix":  # under wine too: the prefix shows this machine's files
            cases += [
                ("a FIFO", os.mkfifo, missing),  # would block the request for ever
                ("a link to /dev/urandom", lambda path: path.symlink_to("/dev/urandom"), missing),
                ("a link to /dev/zero", lambda path: path.symlink_to("/dev/zero"), missing),
            ]
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}
        for name, content, stderr in cases:
            with self.subTest(name):
                self.log_file.unlink(missing_ok=True)
                if self.key_file.is_dir() and not self.key_file.is_symlink():
                    self.key_file.rmdir()
                self.key_file.unlink(missing_ok=True)
                if callable(content):
                    content(self.key_file)
                elif content is not None:
                    self.key_file.write_bytes(content)
                out, err = self.cgi(env)
                self.assertEqual(out, page(b"/sap", b"jsmith", b"NULL"))
                self.assertEqual(err, stderr)
                self.assertEqual(self.log(), [
                    b"CGI invoked.",
                    b"QUERY_STRING is QUERY_STRING=path=/sap.",
                    b"junction path is /sap.",
                    b"Kelvandrix user name is jsmith.",
                    b"Unable to open shared encryption key.",
                    SESSION_LINE,
                ])

    def test_log_directory_missing_changes_nothing_else(self):
        shutil.rmtree(self.log_file.parent)
        env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}
        out, err = self.cgi(env)
        self.assertEqual((out, err), (redirect(b"/sap"), b""))
        self.assertFalse(self.log_file.parent.exists())

    def test_log_that_is_not_a_regular_file_is_skipped(self):
        env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}
        self.log_file.mkdir()
        self.assertEqual(self.cgi(env), (redirect(b"/sap"), b""))
        self.assertEqual(list(self.log_file.iterdir()), [])
        if runner.is_windows(ARGS.cgi):
            return
        self.log_file.rmdir()
        os.mkfifo(self.log_file)
        # A reader on the FIFO: the log must still not go there.
        reader = os.open(self.log_file, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.assertEqual(self.cgi(env), (redirect(b"/sap"), b""))
            self.assertEqual(os.read(reader, 4096), b"")
        finally:
            os.close(reader)

    @unittest.skipIf(os.name != "posix", "POSIX permissions")
    def test_log_without_read_access_is_skipped(self):
        # "a+" needs read access too: a file that grants only writing is not used.
        if runner.is_windows(ARGS.cgi):
            self.skipTest("the Windows build always asks for read access")
        self.log_file.write_bytes(b"")
        out, err = self.cgi_as_other_user({"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"},
                                          writable_only=self.log_file)
        self.assertEqual((out, err), (redirect(b"/sap"), b""))
        self.assertEqual(self.log_file.read_bytes(), b"")

    def cgi_as_other_user(self, env, writable_only):
        """Runs the CGI where `writable_only` may be written but not read: as
        ourselves without root, else as "nobody", whom the mode binds."""
        kw = {}
        if os.geteuid() == 0:
            os.chown(writable_only, 65534, 65534)
            kw = {"user": 65534, "group": 65534, "extra_groups": []}
        writable_only.chmod(0o222)
        done = subprocess.run([ARGS.cgi], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60, **kw)
        self.assertEqual(done.returncode, 0, done.stderr)
        writable_only.chmod(0o644)
        return done.stdout, done.stderr

    def test_response_to_a_server_that_stopped_reading(self):
        # The server closed its end before the answer: the run still ends
        # normally and its log is whole, last line included.
        env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run(runner.runner_for(ARGS.cgi) + [ARGS.cgi], stdout=write_end,
                                  stderr=subprocess.PIPE, env=dict(os.environ, **env), timeout=120)
        finally:
            os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.log()[-1], NO_SESSION_LINE)

    @unittest.skipIf(os.name != "posix", "POSIX permissions")
    def test_new_log_is_readable_by_owner_and_group_only(self):
        # The log holds user names: a new one is 0640, with a umask of 0 too.
        if runner.is_windows(ARGS.cgi):
            self.skipTest("the Windows build's log takes its folder's access control list")
        for umask in (0, 0o022):
            with self.subTest(umask=oct(umask)):
                self.log_file.unlink(missing_ok=True)
                done = subprocess.run([ARGS.cgi], env={"HTTP_ZQ_USER": "jsmith"}, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.umask(umask))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"Kelvandrix user name is jsmith.", self.log())
                self.assertEqual(self.log_file.stat().st_mode & 0o7777, 0o640)

    @unittest.skipIf(os.name != "posix", "POSIX file size limit")
    def test_file_size_limit(self):
        # A limit just above the log's size: a request's lines do not fit and
        # are left out whole; the request is answered as ever, exit status 0.
        if runner.is_windows(ARGS.cgi):
            self.skipTest("RLIMIT_FSIZE is a POSIX limit: Windows has none, and under wine it ends the process")
        earlier = b"[Mon Dec 21 00:00:00 2026] main(): an earlier line.\r\n" * 100
        limit = len(earlier) + 100

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}
        for name, cookie in (("page", {"HTTP_COOKIE": "~session=1"}), ("redirect", {})):
            with self.subTest(name):
                self.log_file.write_bytes(earlier)
                done = subprocess.run([ARGS.cgi], env=dict(env, **cookie), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60, preexec_fn=limited)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                if cookie:
                    self.assertEqual(done.stdout, page(b"/sap", b"jsmith", password_of(done.stdout)))
                    self.assert_token(password_of(done.stdout), b"jsmith", 0, 2**31)
                else:
                    self.assertEqual(done.stdout, redirect(b"/sap"))
                self.assertEqual(self.log_file.read_bytes(), earlier)
        # The response itself going to a file that has reached the limit: the
        # write fails, and the run still ends normally with its log whole.
        self.log_file.unlink()
        response = self.root / "response"
        response.write_bytes(b"r" * limit)
        with open(response, "ab") as out:
            done = subprocess.run([ARGS.cgi], env=env, stdout=out, stderr=subprocess.PIPE, timeout=60,
                                  preexec_fn=limited)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(response.read_bytes(), b"r" * limit)
        self.assertEqual(self.log()[-1], NO_SESSION_LINE)

    # ---- the path and cookie rules ----

    def test_junction_path_rules(self):
        cases = [
            ("path=/sap", b"/sap"),
            ("path=/sap&x=1", b"/sap"),
            ("a=1&path=/sap/x&b=2", b"/sap/x"),
            ("path=", None),
            ("path=//evil.example", None),
            ("path=/\\evil.example", None),
            ("path=/", None),
            ("path=http://evil.example", None),
            ("path=sap", None),
            ("path=/a=b", None),                  # only "b" after the last "=" is kept
            ("path==/a", b"/a"),
            ("path=/a b", b"/ab"),                # raw spaces are dropped
            ("path=/a%2Fb", b"/a%2Fb"),           # no percent-decoding
            ("mypath=/x&path=/y", b"/x"),         # the first occurrence, inside a longer name
            ("PATH=/sap", None),                  # case-sensitive
            ("path=/sap\r\nSet-Cookie: a=b", None),  # control characters would split the header
            ("path=/sap\tx", None),
            ("path=/sap\x7f", None),
            ("x=1", None),
            ("path=/otherapp/collect?", None),   # "?" or "#" would end the path: the token goes elsewhere
            ("path=/sap?x=1", None),
            ("path=/sap#top", None),
        ]
        for query, junction in cases:
            with self.subTest(query=query):
                self.log_file.unlink(missing_ok=True)
                out, _ = self.cgi({"QUERY_STRING": query, "HTTP_ZQ_USER": "jsmith"})
                self.assertEqual(out, redirect(junction or b""))
                if "\n" in query:
                    continue  # the query line of the log holds the line break as it came
                log = self.log()
                if junction is None:
                    self.assertIn(b"could not read the junction path.", log)
                else:
                    self.assertIn(b"junction path is " + junction + b".", log)

    def test_junction_list(self):
        listed = self.root / layout.JUNCTION_LIST
        listed.write_bytes(b"# junctions of this server\r\n/sap\r\n\r\n  /erp/prod \t\n")
        cases = [("path=/sap", b"/sap"), ("path=/erp/prod", b"/erp/prod"), ("path=/other", None),
                 ("path=/sa", None), ("path=/sap/x", None), ("path=/SAP", None)]
        for query, junction in cases:
            with self.subTest(query=query):
                self.log_file.unlink(missing_ok=True)
                out, _ = self.cgi({"QUERY_STRING": query, "HTTP_ZQ_USER": "jsmith"})
                self.assertEqual(out, redirect(junction or b""))
                log = self.log()
                if junction is None:
                    self.assertEqual(log[2:4], [b"junction path " + query[5:].encode() + b" is not in the junction list.",
                                                b"could not read the junction path."])
                else:
                    self.assertEqual(log[2], b"junction path is " + junction + b".")
        # A list that cannot be read lets nothing through.
        listed.unlink()
        listed.mkdir()
        self.log_file.unlink(missing_ok=True)
        out, _ = self.cgi({"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"})
        self.assertEqual(out, redirect(b""))
        self.assertIn(b"could not read the junction path.", self.log())
        self.assertTrue(self.log()[2].startswith(b"junction list "), self.log())

    def cgi_where_modes_bind(self, env):
        """The CGI's (status, out, err) for `env` run where file modes bind
        it: as "nobody" under root (the log folder made its own), else as
        ourselves. None under root for the Windows build: wine's prefix is
        root's, and wine as root reads every file."""
        if os.geteuid() != 0:
            return runner.run(ARGS.cgi, env=env)
        if self.windows:
            return None
        os.chown(self.log_file.parent, 65534, 65534)
        done = subprocess.run([ARGS.cgi], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              user=65534, group=65534, extra_groups=[])
        return done.returncode, done.stdout, done.stderr

    def test_list_and_settings_that_cannot_be_read(self):
        """Only a path where nothing is, no file and no link, is "no proxy
        list" or "no settings file". Anything else that cannot be read
        refuses every request (the proxy list) or issues no token (the
        settings file), whatever the reason: before, a link into a folder
        closed to the CGI's account and a dangling link were taken as no
        file, and a token went to an address that the list leaves out."""
        etc = self.key_file.parent
        closed = self.root / "closed"
        # A folder that the CGI's account may not search: root's 0700 for
        # "nobody", 0600 for ourselves.
        shut = 0o700 if os.geteuid() == 0 else 0o600

        def into_closed(path, content):
            closed.mkdir()
            (closed / "file").write_bytes(content)
            closed.chmod(shut)
            path.symlink_to(closed / "file")

        def mode_000(path, content):
            path.write_bytes(content)
            path.chmod(0)

        def etc_closed(path, content):
            path.write_bytes(content)
            etc.chmod(shut)

        makers = [
            # (case, make, needs file modes)
            ("a link into a folder closed to the CGI's account", into_closed, True),
            ("a dangling link", lambda path, content: path.symlink_to(self.root / "nowhere"), False),
            ("mode 000", mode_000, True),
            ("a link loop", lambda path, content: path.symlink_to(path.name), False),
            ("a folder", lambda path, content: path.mkdir(), False),
            ("SAP/etc closed to the CGI's account", etc_closed, True),
        ]
        # The request's address is not the cause: the page does not say it is.
        refusal = UNREADABLE_LIST_PAGE
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith",
               "REMOTE_ADDR": "192.0.2.99"}
        proxy_line = b"proxy list " + self.program_name(layout.PROXY_LIST).encode() + b" cannot be read; request refused."
        settings_line = b"settings file " + self.program_name(layout.SETTINGS_FILE).encode() + \
            b" cannot be read (not a regular file, no right to read it, or larger than 65536 bytes); no token issued."
        files = [
            # (file, its content were it readable, the response, the log)
            (layout.PROXY_LIST, b"10.1.2.3\n", refusal, [b"CGI invoked.", proxy_line]),
            (layout.SETTINGS_FILE, b"token_version = 2.0\n", page(b"/sap", b"jsmith", b"NULL"),
             [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.", b"junction path is /sap.",
              b"Kelvandrix user name is jsmith.", settings_line, SESSION_LINE]),
        ]
        for relative, content, response, lines in files:
            for name, make, needs_modes in makers:
                # A closed SAP/etc hides the key too: the proxy list's case alone.
                if make is etc_closed and relative != layout.PROXY_LIST:
                    continue
                with self.subTest(file=relative.name, case=name):
                    self.renew_install(KEY, layout.LOG)
                    make(self.root / relative, content)
                    try:
                        if needs_modes and self.windows and os.geteuid() == 0:
                            # What stands in on that build: the link, loop
                            # and folder cases, which need no access rule.
                            self.skipTest("wine as root reads every file, and its prefix is root's: no file "
                                          "mode binds it")
                        done = self.cgi_where_modes_bind(env) if needs_modes else runner.run(ARGS.cgi, env=env)
                    finally:
                        etc.chmod(0o755)
                        if closed.exists():
                            closed.chmod(0o755)
                    status, out, err = done
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out, response)
                    self.assertEqual(self.log(), lines)

    def test_proxy_list(self):
        """With SAP/etc/tarvolin.proxies, only REMOTE_ADDRs it lists are
        answered, exactly as without the list; any other request gets the
        refusal and loads no key (a missing key file would say so on
        standard error)."""
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "mmuster"}
        proxies = self.root / layout.PROXY_LIST
        # Without the file REMOTE_ADDR changes nothing.
        out, _ = self.cgi(dict(env, REMOTE_ADDR="192.0.2.99"))
        self.assertEqual(out, page(b"/sap", b"mmuster", password_of(out)))
        self.assert_token(password_of(out), b"mmuster", 0, 2**31)
        # Read as bytes on both builds: the line after a Ctrl-Z is listed too.
        proxies.write_bytes(b"# the sign-on proxies\r\n10.1.2.3\r\n\r\n  2001:db8::7 \t\n#192.0.2.5\n::FFFF:192.0.2.6\n"
                            b"\x1a\n10.5.5.5\n")
        refusal = b"Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\n" \
                  b"Forbidden: this service answers the sign-on proxy only.\r\n"
        cases = [
            ("10.1.2.3", True),
            ("2001:db8::7", True),
            ("::ffff:10.1.2.3", True),     # the mapped form of a listed IPv4 address
            ("192.0.2.6", True),           # listed in its mapped form
            ("10.5.5.5", True),            # after the Ctrl-Z
            ("10.1.2.33", False),
            ("10.1.2.", False),
            (" 10.1.2.3", False),
            ("192.0.2.5", False),          # commented out
            ("::ffff:10.1.2.4", False),
            ("", False),
            (None, False),
        ]
        for address, allowed in cases:
            with self.subTest(address=address):
                self.log_file.unlink(missing_ok=True)
                case_env = dict(env) if address is None else dict(env, REMOTE_ADDR=address)
                out, err = self.cgi(case_env)
                if allowed:
                    self.assertEqual(out, page(b"/sap", b"mmuster", password_of(out)))
                    self.assert_token(password_of(out), b"mmuster", 0, 2**31)
                    self.assertEqual(self.log()[-1], SESSION_LINE)
                else:
                    self.assertEqual((out, err), (refusal, b""))
                    shown = address.encode() if address else b"an unknown address"
                    self.assertEqual(self.log(), [b"CGI invoked.", b"request from " + shown + b" (user name mmuster) "
                                                  b"is not from an address in the proxy list; refused."])
        # Refused requests load no key: without one, no key reader message.
        self.key_file.unlink()
        self.assertEqual(self.cgi(dict(env, REMOTE_ADDR="10.9.9.9")), (refusal, b""))
        self.assertEqual(self.cgi(dict(env, REMOTE_ADDR="10.1.2.3"))[0], page(b"/sap", b"mmuster", b"NULL"))
        # A list that cannot be read refuses everyone.
        proxies.unlink()
        proxies.mkdir()
        self.log_file.unlink(missing_ok=True)
        self.assertEqual(self.cgi(dict(env, REMOTE_ADDR="10.1.2.3")), (UNREADABLE_LIST_PAGE, b""))
        self.assertEqual(len(self.log()), 2)
        self.assertTrue(self.log()[1].startswith(b"proxy list ") and self.log()[1].endswith(b"cannot be read; request refused."))

    def test_session_cookie_rules(self):
        cases = [
            ("~session=abc", True),
            ("~session=", True),
            ("~session", True),
            ("other=1; ~session=abc; x=2", True),
            ("x~sessionx=1", True),            # the text anywhere counts
            ("name=~session", True),
            ("session=abc", False),
            ("~SESSION=abc", False),
            ("", False),
            (None, False),
        ]
        for cookie, present in cases:
            with self.subTest(cookie=cookie):
                env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"}
                if cookie is not None:
                    env["HTTP_COOKIE"] = cookie
                out, _ = self.cgi(env)
                if present:
                    self.assertEqual(out, page(b"/sap", b"jsmith", password_of(out)))
                else:
                    self.assertEqual(out, redirect(b"/sap"))

    def test_variable_names_are_exact(self):
        env = {"QUERY_STRING_X": "path=/x", "http_zq_user": "jsmith", "HTTP_ZQ_USERX": "jsmith",
               "XHTTP_COOKIE": "~session=1"}
        out, _ = self.cgi(env)
        self.assertEqual(out, redirect(b""))
        self.assertIn(b"could not read the Kelvandrix user name.", self.log())

    # ---- escaping ----

    def test_page_escapes_and_log_does_not(self):
        user = "a<b\"c&d'e>f"
        env = {"QUERY_STRING": "path=/s\"a<p>&x", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": user}
        out, _ = self.cgi(env)
        token = password_of(out)
        self.assertEqual(out, page(b"/s&quot;a&lt;p&gt;", b"a&lt;b&quot;c&amp;d&#39;e&gt;f", token))
        self.assert_token(token, user.encode(), 0, 2**31)
        self.assertIn(b"Kelvandrix user name is " + user.encode() + b".", self.log())
        self.assertIn(b"junction path is /s\"a<p>.", self.log())

    def test_control_bytes_cannot_forge_log_lines(self):
        forged = "\r\n[Mon Jan 01 00:00:00 2024] main(): Kelvandrix user name is admin."
        env = {"QUERY_STRING": "path=/sap&x=1" + forged, "HTTP_ZQ_USER": "jsmith" + forged + "\x01\x7f\t"}
        out, _ = self.cgi(env)
        self.assertEqual(out, redirect(b"/sap"))
        escaped = b"\\x0D\\x0A[Mon Jan 01 00:00:00 2024] main(): Kelvandrix user name is admin."
        self.assertEqual(self.log(), [
            b"CGI invoked.",
            b"QUERY_STRING is QUERY_STRING=path=/sap&x=1" + escaped + b".",
            b"junction path is /sap.",
            b"Kelvandrix user name is jsmith" + escaped + b"\\x01\\x7F\\x09.",
            NO_SESSION_LINE,
        ])
        # A backslash stays as it is.
        self.log_file.unlink()
        self.cgi({"HTTP_ZQ_USER": "DOMAIN\\jsmith"})
        self.assertIn(b"Kelvandrix user name is DOMAIN\\jsmith.", self.log())

    # ---- tarvolin.conf: which token format is issued ----

    def assert_sealed(self, text, user, before, after):
        """A 2.0 token for `user`, opened by Python's HMAC."""
        opened = reference.open_sealed_token(KEY, text)
        self.assertIsNotNone(opened, text)
        self.assertEqual(opened[0], user)
        self.assertTrue(before <= opened[1] <= after, (before, opened[1], after))
        self.assertEqual(text, reference.make_sealed_token(KEY, user, opened[1]).encode())

    def test_settings_file_chooses_the_format(self):
        conf = self.root / layout.SETTINGS_FILE
        cases = [
            ("2.0", b"token_version = 2.0\n", "2.0"),
            ("no spaces, CR LF", b"token_version=2.0\r\n", "2.0"),
            ("no line end", b"token_version = 2.0", "2.0"),
            ("comments and blank lines", b"# tokens\n\n \t\r\n  token_version \t=  2.0  \n# end\n", "2.0"),
            ("1.0", b"token_version = 1.0\n", "1.0"),
            # What Notepad writes: a UTF-8 byte order mark before the first line.
            ("a byte order mark", b"\xef\xbb\xbftoken_version = 2.0\r\n", "2.0"),
            ("empty", b"", "1.0"),
            ("only a comment", b"# token_version = 2.0\n", "1.0"),
        ]
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}
        for name, content, version in cases:
            with self.subTest(name):
                self.log_file.unlink(missing_ok=True)
                conf.write_bytes(content)
                before = clock.seconds_before()
                out, err = self.cgi(env)
                after = clock.seconds_after()
                token = password_of(out)
                self.assertEqual((out, err), (page(b"/sap", b"jsmith", token), b""))
                if version == "2.0":
                    self.assert_sealed(token, b"jsmith", before, after)
                else:
                    self.assert_token(token, b"jsmith", before, after)
                # The settings file adds no line of its own.
                self.assertEqual(self.log(), [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.",
                                              b"junction path is /sap.", b"Kelvandrix user name is jsmith.",
                                              SESSION_LINE])

    def test_settings_file_that_is_not_understood_issues_no_token(self):
        conf = self.root / layout.SETTINGS_FILE
        conf_text = self.program_name(layout.SETTINGS_FILE).encode()
        unreadable = b"cannot be read (not a regular file, no right to read it, or larger than 65536 bytes)"
        cases = [
            ("unknown value", b"token_version = 4.0\n",
             b"line 1: token_version must be 1.0, 2.0, 3.0 or 3.1, not [4.0]"),
            ("empty value", b"token_version =\n", b"line 1: token_version must be 1.0, 2.0, 3.0 or 3.1, not []"),
            ("control byte", b"token_version = 2.0\x7f\n",
             b"line 1: token_version must be 1.0, 2.0, 3.0 or 3.1, not [2.0\\x7F]"),
            ("unknown key", b"# x\n\ntoken_versoin = 2.0\n", b"line 3: unknown setting [token_versoin = 2.0]"),
            ("letter case", b"Token_Version = 2.0\n", b"line 1: unknown setting [Token_Version = 2.0]"),
            ("no equals sign", b"token_version 2.0\n", b"line 1: unknown setting [token_version 2.0]"),
            ("a good line, then a bad one", b"token_version = 2.0\nlog = on\n", b"line 2: unknown setting [log = on]"),
            # Two lines of one setting: neither wins silently.
            ("a repeated setting", b"token_version = 2.0\n# x\ntoken_version = 1.0\n",
             b"line 3: token_version already set on line 1"),
            ("a repeated, equal setting", b"token_version = 2.0\ntoken_version = 2.0\n",
             b"line 2: token_version already set on line 1"),
            # Read as bytes on both builds: a Ctrl-Z does not end the file on
            # Windows, and a byte order mark is one only at the start.
            ("Ctrl-Z", b"token_version = 2.0\x1ajunk\n",
             b"line 1: token_version must be 1.0, 2.0, 3.0 or 3.1, not [2.0\\x1Ajunk]"),
            ("a byte order mark after the start", b"\n\xef\xbb\xbftoken_version = 2.0\n",
             b"line 2: unknown setting [\xef\xbb\xbftoken_version = 2.0]"),
            ("a directory", "dir", unreadable),
            ("larger than 64 KiB", b"#" * 65537, unreadable),
        ]
        if os.name == "posix":  # under wine too: the prefix shows this machine's files
            cases += [("a FIFO", os.mkfifo, unreadable)]  # would block the request for ever
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}
        for name, content, problem in cases:
            with self.subTest(name):
                self.log_file.unlink(missing_ok=True)
                if conf.is_dir():
                    conf.rmdir()
                conf.unlink(missing_ok=True)
                if content == "dir":
                    conf.mkdir()
                elif callable(content):
                    content(conf)
                else:
                    conf.write_bytes(content)
                out, err = self.cgi(env)
                self.assertEqual((out, err), (page(b"/sap", b"jsmith", b"NULL"), b""))
                self.assertEqual(self.log(), [b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.",
                                              b"junction path is /sap.", b"Kelvandrix user name is jsmith.",
                                              b"settings file " + conf_text + b" " + problem + b"; no token issued.",
                                              SESSION_LINE])
        # The redirect, which carries no token, is sent as before.
        conf.unlink()
        conf.write_bytes(b"token_version = 4.0\n")
        out, _ = self.cgi({"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith"})
        self.assertEqual(out, redirect(b"/sap"))

    # ---- the user field's limit ----

    def test_user_name_limit(self):
        # The gateway takes token texts of at most 254 characters: with a
        # 10-digit time that is a name of 168 bytes in a 1.0 token (248
        # characters), of 157 bytes in a 2.0 token (252).
        conf = self.root / layout.SETTINGS_FILE
        for version, length, longest, fits in (("1.0", 168, 168, 248), ("1.0", 169, 168, 248),
                                               ("1.0", 255, 168, 248), ("1.0", 256, 168, 248),
                                               ("1.0", 1000, 168, 248), ("2.0", 157, 157, 252),
                                               ("2.0", 158, 157, 252), ("2.0", 255, 157, 252),
                                               ("2.0", 256, 157, 252)):
            with self.subTest(version=version, length=length):
                self.log_file.unlink(missing_ok=True)
                conf.unlink(missing_ok=True)
                if version == "2.0":
                    conf.write_bytes(b"token_version = 2.0\n")
                user = "u" * length
                out, _ = self.cgi({"HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": user})
                token = password_of(out)
                self.assertEqual(out, page(b"", user.encode(), token))
                if length <= longest:
                    self.assertEqual(len(token), fits)
                    (self.assert_token if version == "1.0" else self.assert_sealed)(token, user.encode(), 0, 2**31)
                    continue
                self.assertEqual(token, b"NULL")
                if length <= 255:
                    # 1.0: filled to whole blocks; 2.0: M and its 16-byte seal.
                    size = -(-(length + 16) // 8) * 8 if version == "1.0" else length + 16 + 16
                    self.assertIn(b"Kelvandrix user name is too long for the gateway: its token has %d characters, "
                                  b"more than 254; no token issued." % (4 * -(-size // 3)), self.log())
                else:
                    self.assertIn(b"Kelvandrix user name is longer than 255 bytes; no token issued.", self.log())

    # ---- many processes, one log ----

    def test_concurrent_requests_keep_every_log_line_whole(self):
        count = 16 if runner.is_windows(ARGS.cgi) else 48
        env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith", "HTTP_COOKIE": "~session=1"}
        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            results = list(pool.map(lambda i: self.cgi(dict(env, HTTP_ZQ_USER=f"user{i:03}")), range(count)))
        for i, (out, _) in enumerate(results):
            self.assertIn(f'value="user{i:03}"'.encode(), out)
        log = self.log()  # fails on any broken line
        self.assertEqual(len(log), 5 * count)
        self.assertEqual(log.count(b"CGI invoked."), count)
        for i in range(count):
            self.assertIn(f"Kelvandrix user name is user{i:03}.".encode(), log)


if __name__ == "__main__":
    runner.test_main(globals(), "--cgi", "--install-root")
