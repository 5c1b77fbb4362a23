"""The gateway double (doubles/gateway_http.py) on loopback: a logon posted to
it reaches the module, and with the demo's account of each logon
(demo/road.py) the answer shows the road of the logon, whichever of the
logs it was given."""
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from demo import road
from harness import layout, reference, runner, servers
from harness.install import InstallTest

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")


class GatewayDouble(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.host, ARGS.install_root)

    def setUp(self):
        self.renew_install(KEY)

    def start(self, explain=None):
        port = servers.free_port()
        command = servers.gateway_double(port, "http://127.0.0.1:1/cgi-bin/tarvolin_cgi", ARGS.host, ARGS.module,
                                         explain=explain)
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.terminate(), proc.communicate(timeout=60)))
        line = proc.stdout.readline()
        self.assertIn(b"gateway listening", line, proc.stderr.read() if proc.poll() is not None else line)
        return port, proc

    def post(self, port, login, token):
        body = urllib.parse.urlencode({"~login": login, "~password": token}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/sap/scripts/wgate/tarvolinauth/~====",
                                         data=body, headers={"Cookie": "~session=1"})
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read().decode()

    def test_admin_without_the_logs(self):
        # tarvolin_admin alone, or with one of the two logs: the road is
        # shown with what there is, never a failed request.
        module_log = self.root / layout.LOG / "module.log"
        module_log.parent.mkdir(parents=True)
        for logs in ({}, {"module_log": module_log}, {"cgi_log_file": module_log}):
            with self.subTest(logs=logs):
                port, proc = self.start(road.explain_command(ARGS.admin, self.key_name, **logs))
                now = int(time.time())
                status, page = self.post(port, "jsmith", reference.make_token(KEY, b"1.0", b"jsmith", now))
                self.assertEqual(status, 200, page)
                self.assertIn('<b id="verdict">accepted</b>', page)
                status, page = self.post(port, "jdoe", reference.make_token(KEY, b"1.0", b"jsmith", now))
                self.assertEqual(status, 403, page)
                self.assertIn("issued for another user", page)
                self.assertIsNone(proc.poll())


if __name__ == "__main__":
    runner.test_main(globals(), "--host", "--module", "--admin", "--install-root")
