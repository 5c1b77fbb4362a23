"""The deployment guide's configurations, run: the blocks of docs/deploy.md
marked `<!-- config: NAME -->` are filled in with loopback ports and this
build's folders, and real servers run them: nginx or Apache httpd as the
authenticating proxy, lighttpd or Apache httpd running tarvolin_cgi (under
wine for the Windows build), the gateway double handing logons to
tarvolinauth. Chromium signs on through every pair, also with a ZQ-User or
ZQ_User header of its own, and a request that bypasses the proxy is refused."""
import base64
import concurrent.futures
import http.client
import http.server
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from demo import stack
from harness import cgi_log, layout, reference, runner, servers
from harness.browser import browser, missing_requirement as browser_requirement
from harness.servers import fill, guide_configs

KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")
USERS = {"jsmith": "tarvolin", "mmuster": "kelvandrix"}
APACHE_MODULES = ["mpm_event", "authz_core", "authz_host", "authz_user", "authn_core", "authn_file", "auth_basic",
                  "headers", "proxy", "proxy_http", "alias", "cgid"]
AS_ROOT = os.geteuid() == 0


class Deployment:
    """Every server of the guide at once, each on a port of its own."""

    def __init__(self, build, folder, configs):
        self.build = Path(build).resolve()
        self.dir = Path(folder).resolve()
        self.configs = configs
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.dir.chmod(0o755)
        self.probe = stack.Stack(self.build, self.dir / "probe")  # the build's paths
        self.windows = self.probe.windows
        self.processes = servers.Processes(self.dir)
        self.proxies = {}

    # ---- the CGI ----

    def cgi_folder(self, name, user_prefix=None):
        """A CGI folder (standing for /usr/lib/tarvolin/cgi-bin) holding tarvolin_cgi;
        for the Windows build a script of that name runs the program under wine."""
        return servers.cgi_folder(self.dir / name, self.probe.cgi, user_prefix or self.probe.prefix)

    def www_prefix(self):
        """A wine prefix of the web server's account (wine takes only a prefix
        of one's own), whose install directory is the build prefix's."""
        home = self.dir / "www"
        home.mkdir()
        shutil.chown(home, "www-data", "www-data")
        prefix = home / "prefix"
        subprocess.run(["runuser", "-u", "www-data", "--", "env", f"HOME={home}", str(runner.WINE_RUN), str(prefix),
                        "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        install = layout.prefix_install_dir(prefix)
        shutil.rmtree(install)
        install.symlink_to(self.probe.install_root)
        return prefix

    # ---- the servers ----

    def spawn(self, name, command, port, timeout=60):
        self.processes.spawn(name, command, port, timeout)

    def lighttpd_cgi(self):
        port = servers.free_port()
        conf = servers.lighttpd_conf(self.dir / "lighttpd-cgi", port, self.cgi_folder("cgi-bin-lighttpd"),
                                     self.configs)
        self.spawn("lighttpd-cgi", servers.lighttpd_command(conf), port)
        return port

    def apache_conf(self, name, body, cgi=False):
        folder = self.dir / name
        folder.mkdir()
        modules = "/usr/lib/apache2/modules"
        account = "User www-data\nGroup www-data\n" if AS_ROOT else ""
        conf = folder / "httpd.conf"
        conf.write_text(f"""ServerRoot "{folder}"
DefaultRuntimeDir "{folder}"
PidFile "{folder}/httpd.pid"
ErrorLog "{folder}/error.log"
LogLevel warn
ServerName 127.0.0.1
Mutex file:{folder} default
{account}""" + "".join(f"LoadModule {m}_module {modules}/mod_{m}.so\n" for m in APACHE_MODULES)
                        + (f'ScriptSock "{folder}/cgid.sock"\n' if cgi else "") + body + "\n")
        return conf

    def apache_cgi(self):
        port = servers.free_port()
        user_prefix = self.www_prefix() if self.windows and AS_ROOT else None
        folder = self.cgi_folder("cgi-bin-apache", user_prefix)
        body = fill(self.configs["apache-cgi"], {"CGI_PORT": port, "PROXY_ADDRESS": "127.0.0.1"})
        body = body.replace("/usr/lib/tarvolin/cgi-bin", str(folder))
        conf = self.apache_conf("apache-cgi", body, cgi=True)
        self.spawn("apache-cgi", [self.apache(), "-f", str(conf), "-DFOREGROUND"], port)
        return port

    def proxy(self, kind, cgi_port, name=None, edit=None, gateway_port=None):
        name = name or f"{kind}-proxy-{cgi_port}"
        port = servers.free_port()
        values = {"PROXY_PORT": port, "CGI_SERVER": f"127.0.0.1:{cgi_port}",
                  "GATEWAY": f"127.0.0.1:{gateway_port or self.gateway_port}", "HTPASSWD_FILE": self.htpasswd}
        body = fill(self.configs[f"{kind}-proxy"], values)
        if edit:
            body = edit(body)
        if kind == "apache":
            conf = self.apache_conf(name, body)
            self.spawn(name, [self.apache(), "-f", str(conf), "-DFOREGROUND"], port)
        else:
            self.spawn(name, servers.nginx_command(servers.nginx_conf(self.dir / name, body)), port)
        return port

    def apache(self):
        return servers.find_server("apache2")

    def start(self):
        root = self.probe.install_root
        for sub in (layout.ETC, layout.LOG):
            (root / sub).mkdir(parents=True, exist_ok=True)
        # The web server's account writes the log and reads the key, as the
        # guide's grants let it.
        (root / layout.LOG).chmod(0o777)
        self.key_file = root / layout.KEY_FILE
        self.key_file.write_text(reference.b64encode(KEY))
        self.key_file.chmod(0o644)
        self.cgi_log = root / layout.LOG_FILE
        self.htpasswd = servers.write_htpasswd(self.dir / "htpasswd", USERS.items())
        self.htpasswd.chmod(0o644)
        if self.windows:
            # The build's own prefix, made on first use.
            servers.start_prefix(self.probe.prefix)
            for path in (self.probe.prefix, self.probe.prefix / "drive_c", self.probe.prefix / "drive_c" / "Program Files"):
                path.chmod(path.stat().st_mode | 0o055)
            # The install directory and the folders down to the key file.
            for path in (root.parent, root, *(root / p for p in reversed(layout.KEY_FILE.parents) if p.parts)):
                path.chmod(0o755)
        try:
            self.gateway_port = servers.free_port()
            cgi_path = "/cgi-bin/" + self.probe.cgi.name
            module_log = self.dir / "module.log"
            log_name = servers.windows_path(module_log) if self.windows else str(module_log)
            gateway = servers.gateway_double(self.gateway_port, cgi_path + "?path=/sap", self.probe.host,
                                             self.probe.module, [("~kx_debuglogfilename", log_name)], self.probe.prefix)
            self.spawn("gateway", gateway, self.gateway_port, timeout=120)
            self.cgi_servers = {"lighttpd": self.lighttpd_cgi(), "apache": self.apache_cgi()}
            for proxy in ("nginx", "apache"):
                for server, cgi_port in self.cgi_servers.items():
                    self.proxies[(proxy, server)] = self.proxy(proxy, cgi_port)
            self.cgi_path = cgi_path
        except BaseException:
            self.stop()
            raise
        return self

    def url(self, port):
        return f"http://127.0.0.1:{port}{self.cgi_path}?path=/sap"

    def stop(self):
        self.processes.stop()


class DeployConfigs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.configs = guide_configs()
        cls.deployment = Deployment(ARGS.build, Path(ARGS.build) / "deploy-configs", cls.configs).start()

    @classmethod
    def tearDownClass(cls):
        cls.deployment.stop()

    def user_lines(self):
        d = self.deployment
        if not d.cgi_log.exists():
            return []
        return [m for f, m in cgi_log.entries(d.cgi_log.read_bytes()) if m.startswith(b"Kelvandrix user name")]

    def sign_on(self, port, headers=None):
        self.deployment.cgi_log.unlink(missing_ok=True)
        return browser({"url": self.deployment.url(port), "user": "jsmith", "password": USERS["jsmith"],
                        "headers": headers or {}})

    def test_every_proxy_and_cgi_server_signs_on_and_drops_client_headers(self):
        cases = [None, {"ZQ-User": "mmuster"}, {"ZQ_User": "mmuster"}, {"ZQ-User": "mmuster", "ZQ_User": "mmuster"}]
        jobs = [(pair, port, headers) for pair, port in self.deployment.proxies.items() for headers in cases]
        # The log's one file for both CGI servers' accounts (lighttpd's CGI
        # runs as this test's user, Apache's as www-data when that is root).
        self.deployment.cgi_log.unlink(missing_ok=True)
        self.deployment.cgi_log.touch()
        self.deployment.cgi_log.chmod(0o666)
        # The pairs at once: every browser run is a process of its own.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda job: browser({
                "url": self.deployment.url(job[1]), "user": "jsmith", "password": USERS["jsmith"],
                "headers": job[2] or {}}), jobs))
        for (pair, _, headers), result in zip(jobs, results):
            with self.subTest(proxy=pair[0], cgi_server=pair[1], headers=headers):
                self.assertEqual((result["heading"], result["user"]), ("Logged on", "jsmith"), result)
        # Two CGI requests a sign-on (the redirect, the logon page), each
        # naming the proxy's user alone.
        self.assertEqual(self.user_lines(), [b"Kelvandrix user name is jsmith."] * (2 * len(jobs)))

    def test_without_credentials_the_cgi_never_runs(self):
        for (proxy, server), port in self.deployment.proxies.items():
            with self.subTest(proxy=proxy, cgi_server=server):
                self.deployment.cgi_log.unlink(missing_ok=True)
                status = request(port, {"ZQ-User": "jsmith", "ZQ_User": "jsmith"})
                self.assertEqual(status, 401)
                self.assertFalse(self.deployment.cgi_log.exists())

    def test_the_cgi_server_refuses_all_but_the_proxy(self):
        for server, port in self.deployment.cgi_servers.items():
            with self.subTest(cgi_server=server):
                self.deployment.cgi_log.unlink(missing_ok=True)
                self.assertEqual(request(port, {"ZQ-User": "mmuster"}, source="127.0.0.3"), 403)
                self.assertFalse(self.deployment.cgi_log.exists())
                # From the proxy's address the same request runs the CGI.
                self.assertEqual(request(port, {"ZQ-User": "mmuster"}), 302)
                # The response can end before the CGI, which logs its last
                # line after it, has appended its lines.
                deadline = time.monotonic() + 20
                while not self.user_lines() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.user_lines(), [b"Kelvandrix user name is mmuster."])

    def test_back_end_redirects_come_back_with_the_proxys_address(self):
        """The gateway's absolute redirects name its own address; through
        either proxy they must name the proxy's, for both locations."""
        back_end = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SelfRedirects)
        threading.Thread(target=back_end.serve_forever, daemon=True).start()
        try:
            back_port = back_end.server_port
            auth = "Basic " + base64.b64encode(f"jsmith:{USERS['jsmith']}".encode()).decode()
            for kind in ("apache", "nginx"):
                port = self.deployment.proxy(kind, back_port, name=f"{kind}-proxy-redirects", gateway_port=back_port)
                for path in ("/cgi-bin/tarvolin_cgi", "/sap/scripts/wgate/tarvolinauth/!"):
                    with self.subTest(proxy=kind, path=path):
                        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                        connection.request("GET", path, headers={"Authorization": auth})
                        answer = connection.getresponse()
                        location = answer.getheader("Location") or ""
                        connection.close()
                        self.assertEqual(answer.status, 302)
                        proxy_url = f"http://127.0.0.1:{port}{path}"
                        self.assertEqual(urllib.parse.urljoin(proxy_url, location), proxy_url + "next", location)
        finally:
            back_end.shutdown()
            back_end.server_close()

    def test_a_proxy_that_keeps_zq_underscore_user_lets_the_client_choose(self):
        """The header tests have teeth: with the Apache proxy's ZQ_User line
        taken out, lighttpd hands the client's ZQ_User to the CGI."""
        d = self.deployment
        if d.windows:
            # lighttpd passes both HTTP_ZQ_USER values; wine's environment
            # keeps the proxy's, the native program the client's.
            self.skipTest("under wine the proxy's HTTP_ZQ_USER of the two comes first")
        edit = lambda body: body.replace("RequestHeader unset ZQ_User early\n", "")  # noqa: E731
        self.assertIn("RequestHeader unset ZQ_User early\n", self.configs["apache-proxy"])
        port = d.proxy("apache", d.cgi_servers["lighttpd"], name="apache-proxy-broken", edit=edit)
        result = self.sign_on(port, {"ZQ_User": "mmuster"})
        self.assertIn(b"Kelvandrix user name is mmuster.", self.user_lines(), result)


class SelfRedirects(http.server.BaseHTTPRequestHandler):
    """A back end that redirects every GET to an absolute address of its own."""

    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", f"http://127.0.0.1:{self.server.server_port}{self.path}next")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def request(port, headers, source=None):
    """One plain GET of the CGI's address; the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=120,
                                  source_address=(source, 0) if source else None) as s:
        lines = [f"GET /cgi-bin/tarvolin_cgi{'.exe' if DeployConfigs.deployment.windows else ''}?path=/sap HTTP/1.0",
                 "Host: 127.0.0.1"] + [f"{k}: {v}" for k, v in headers.items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        # Read to the end: a server may stop a CGI whose client has gone.
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return int(answer.split()[1])


def missing_requirement():
    problem = browser_requirement()
    if not (shutil.which("apache2") or shutil.which("apache2", path=servers.SBIN)):
        problem = (problem + "; " if problem else "") + "missing apache2: install with: sudo apt-get install apache2"
    return problem


if __name__ == "__main__":
    runner.exit_if_missing("deploy_configs", missing_requirement())
    runner.test_main(globals(), "--build")
