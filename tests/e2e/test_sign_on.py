"""Single sign-on end to end on loopback: nginx as the authenticating proxy,
lighttpd running tarvolin_cgi, the gateway double handing logons to
tarvolinauth, and Debian's Chromium driven by Playwright as the browser."""
import base64
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from demo import stack
from harness import cgi_log, reference, runner
from harness.browser import browser, missing_requirement

STACK_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "stack.py"

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
OTHER_KEY = bytes.fromhex("fedcba9876543210fedcba9876543210fedcba9876543210")
USER, PASSWORD = "jsmith", "tarvolin"


class SignOn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(ARGS.build, Path(ARGS.build) / "e2e-stack" / "main")
        cls.stack.key_file.parent.mkdir(parents=True, exist_ok=True)
        cls.stack.key_file.write_text(reference.b64encode(KEY))
        cls.stack.start()

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()

    def setUp(self):
        self.stack.key_file.write_text(reference.b64encode(KEY))
        for log in (self.stack.cgi_log, self.stack.module_log):
            log.unlink(missing_ok=True)

    def job(self, **extra):
        return dict({"url": self.stack.url, "user": USER, "password": PASSWORD}, **extra)

    def assert_logged_on(self, result, user=USER):
        self.assertEqual(result["heading"], "Logged on", result)
        self.assertEqual(result["user"], user)

    def test_browser_signs_on(self):
        result = browser(self.job())
        base = f"http://127.0.0.1:{self.stack.port}"
        cgi = base + self.stack.cgi_path + "?path=/sap"
        self.assertEqual(result["documents"], [
            {"method": "GET", "url": cgi, "status": 302},
            {"method": "GET", "url": base + "/sap/scripts/wgate/tarvolinauth/!", "status": 302},
            {"method": "GET", "url": cgi, "status": 200},
            {"method": "POST", "url": base + "/sap/scripts/wgate/tarvolinauth/~====", "status": 200},
        ])
        self.assert_logged_on(result)
        self.assertIn("~session", result["cookies"])

        # The log lines of both sides for this one logon.
        cgi_lines = cgi_log.entries(self.stack.cgi_log.read_bytes())
        first = [("main", m) for m in (b"CGI invoked.", b"QUERY_STRING is QUERY_STRING=path=/sap.",
                                       b"junction path is /sap.", b"Kelvandrix user name is jsmith.")]
        self.assertEqual(cgi_lines, first + [
            ("main", b"SAP ITS session cookie not present.  Redirecting to SAP ITS server.")] + first + [
            ("main", b"Sending complete redirect to SAP ITS server back to browser.")])
        module_lines = cgi_log.entries(self.stack.module_log.read_bytes())
        self.assertEqual(module_lines[:4], [
            reference.module_line("request"),
            reference.module_line("max_life", seconds=300),
            reference.module_line("check_entry", login=b"jsmith"),
            reference.module_line("token_shown", length=24, shown=b"1.0")])
        ctime = module_lines[4][1].rsplit(b"=", 1)[1]
        self.assertRegex(ctime, rb"^\d{10}$")
        self.assertEqual(module_lines[4], reference.module_line("token_data", version=b"1.0", user=b"jsmith",
                                                                ctime=ctime))
        self.assertEqual(module_lines[5:], [reference.module_line("accepted", login=b"jsmith")])

        # The page tells the road of that logon, from the same facts.
        road = result["road"]
        self.assertEqual((road["proxy-user"], road["token-version"], road["token-user"], road["verdict"],
                          road["reason"]), ("jsmith", "1.0", "jsmith", "accepted", "accepted"))
        self.assertTrue(0 <= int(road["token-age"]) < 60, road)
        kcv = reference.tdes_ecb(KEY, b"\0" * 8, decrypt=False)[:3].hex().upper()
        self.assertEqual(road["check-value"], kcv)
        self.assertEqual(road["cgi-lines"].splitlines(),
                         [f"{f}(): {m.decode()}" for f, m in cgi_lines[5:]])
        self.assertEqual(road["module-lines"].splitlines(),
                         [f"{f}(): {m.decode()}" for f, m in module_lines])

    def test_refused_when_the_gateway_key_differs(self):
        result = browser(self.job(replaceKey={"path": str(self.stack.key_file),
                                              "text": reference.b64encode(OTHER_KEY)}))
        self.assertEqual(result["documents"][-1]["status"], 403)
        self.assertEqual(result["heading"], "Logon refused")
        self.assertEqual((result["road"]["verdict"], result["road"]["reason"]),
                         ("refused", "cannot be deciphered or is not a token"))
        # Deciphered under the other key the token shows as raw bytes, which
        # may hold line breaks: look at the log's last line only.
        function, message = reference.module_line("refused", login=b"jsmith")
        self.assertTrue(self.stack.module_log.read_bytes().endswith(
            b"] " + function.encode() + b"(): " + message + b"\r\n"))

    def test_client_headers_cannot_name_another_user(self):
        for headers in ({"ZQ-User": "mmuster"}, {"ZQ_User": "mmuster"}, {"ZQ-User": "mmuster", "ZQ_User": "x"}):
            with self.subTest(headers=headers):
                self.stack.cgi_log.unlink(missing_ok=True)
                result = browser(self.job(headers=headers))
                self.assert_logged_on(result)
                messages = [m for _, m in cgi_log.entries(self.stack.cgi_log.read_bytes())]
                self.assertNotIn(b"Kelvandrix user name is mmuster.", messages)
                self.assertIn(b"Kelvandrix user name is jsmith.", messages)

    def test_no_credentials_never_reach_the_cgi(self):
        for auth in (None, "jsmith:wrong", "nobody:tarvolin"):
            with self.subTest(auth=auth):
                conn = http.client.HTTPConnection("127.0.0.1", self.stack.port, timeout=30)
                headers = {"ZQ-User": "jsmith"}
                if auth:
                    headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
                conn.request("GET", self.stack.cgi_path + "?path=/sap", headers=headers)
                self.assertEqual(conn.getresponse().status, 401)
                conn.close()
        self.assertFalse(self.stack.cgi_log.exists())

    def test_refused_when_the_maximum_age_is_zero(self):
        with stack.Stack(ARGS.build, Path(ARGS.build) / "e2e-stack" / "zero", max_life="0") as zero:
            result = browser({"url": zero.url, "user": USER, "password": PASSWORD})
            self.assertEqual(result["heading"], "Logon refused")
            lines = cgi_log.entries(zero.module_log.read_bytes())
            self.assertIn(reference.module_line("max_life", seconds=0), lines)

    def test_headless_logon_of_the_stack_script(self):
        status, page = stack.logon_without_browser(self.stack, "mmuster", "kelvandrix")
        self.assertEqual(status, 200)
        self.assertIn('<p id="user">mmuster</p>', page)


class StackScript(unittest.TestCase):
    """The demo's stack script as an ordinary user runs it: a PATH without
    the sbin folders, its output going into a pipe."""

    def setUp(self):
        self.folder = Path(ARGS.build) / "e2e-stack" / "script"
        key_file = stack.Stack(ARGS.build, self.folder).key_file
        key_file.parent.mkdir(parents=True, exist_ok=True)
        key_file.write_text(reference.b64encode(KEY))

    def start_script(self, *args, **env):
        env = dict(os.environ, PATH="/usr/local/bin:/usr/bin:/bin", **env)
        return subprocess.Popen([sys.executable, str(STACK_SCRIPT), "--build", ARGS.build, "--dir", str(self.folder)]
                                + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, text=True, start_new_session=True)

    def test_serves_with_its_address_in_a_pipe_until_ctrl_c(self):
        lines = []
        with self.start_script() as proc:
            reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
            reader.start()
            try:
                deadline = time.time() + 300
                while not any(line.startswith("Ctrl-C") for line in lines) and time.time() < deadline:
                    if proc.poll() is not None:
                        self.fail(f"stack.py stopped while starting: {proc.stderr.read()}")
                    time.sleep(0.2)
                url = next((line.split()[1] for line in lines if line.startswith("Open ")), None)
                self.assertIsNotNone(url, f"no address on the pipe while serving: {lines}")
                self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/cgi-bin/tarvolin_cgi(\.exe)?\?path=/sap$")
                self.assertIn("Demo users (name:password): jsmith:tarvolin, mmuster:kelvandrix\n", lines)
                self.assert_logged_on(browser({"url": url, "user": "mmuster", "password": "kelvandrix"}), "mmuster")
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGINT)
                status = proc.wait(timeout=60)
                reader.join(timeout=10)
            self.assertEqual(status, 0, proc.stderr.read())
        self.assertEqual(lines[-1], "stopping\n")
        port = int(url.split(":")[2].split("/")[0])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def processes_of_the_stack(self):
        """The pids of the processes whose command line names the stack's folder."""
        folder = str(self.folder.resolve()).encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if folder in Path(f"/proc/{pid}/cmdline").read_bytes():
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def test_a_closed_terminal_stops_every_server(self):
        # Closing the terminal sends SIGHUP to its foreground process group.
        lines = []
        before = set(self.processes_of_the_stack())  # an earlier run's, if it left any
        with self.start_script() as proc:
            reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
            reader.start()
            deadline = time.time() + 300
            while not any(line.startswith("Ctrl-C") for line in lines) and time.time() < deadline:
                if proc.poll() is not None:
                    self.fail(f"stack.py stopped while starting: {proc.stderr.read()}")
                time.sleep(0.2)
            servers_up = set(self.processes_of_the_stack()) - before - {proc.pid}
            self.assertTrue(servers_up, f"no server of the stack found running: {lines}")
            os.killpg(proc.pid, signal.SIGHUP)
            proc.wait(timeout=60)
            reader.join(timeout=10)
        deadline = time.time() + 30
        while servers_up & set(self.processes_of_the_stack()) and time.time() < deadline:
            time.sleep(0.2)
        left = servers_up & set(self.processes_of_the_stack())
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, set(), "servers of the stack left running after SIGHUP")

    def test_a_missing_or_broken_server_is_one_line(self):
        cases = [
            ({"TARVOLIN_NGINX": "/nonexistent/nginx"}, "stack.py: TARVOLIN_NGINX=/nonexistent/nginx is not an executable program"),
            ({"TARVOLIN_LIGHTTPD": "/bin/false"}, "stack.py: lighttpd stopped at start (status 1); see "),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                with self.start_script("--once", "jsmith:tarvolin", **env) as proc:
                    out, err = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(out, "")

    assert_logged_on = SignOn.assert_logged_on


if __name__ == "__main__":
    runner.exit_if_missing("sign_on_e2e", missing_requirement())
    runner.test_main(globals(), "--build")
