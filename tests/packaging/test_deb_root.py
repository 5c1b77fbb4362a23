"""The .deb for real, in a throwaway Debian 12 root (debootstrap, through
../shared/tools/fresh-root; needs root): installed with apt, set up as
docs/deploy.md says (key made with the installed tarvolin_keygen, the key's
group, www-data in it), a browser sign-on through Debian's own nginx configuration and
lighttpd as Debian runs it, with the guide's blocks added, the gateway double
loading the installed module; then the log rotated by the installed
logrotate configuration, the package removed (key and logs stay) and purged
(they go); and Debian's own apache2 with cgid on and its default site, where
only the guide's CGI site, from the proxy's address, issues a token. A
command of its own, a few minutes long:

    PYTHONPATH=tests python3 tests/packaging/test_deb_root.py --build build/package [--root DIR]

The root (default BUILD/deb-root) is made on first use and reused; the
package is never left installed in it.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
from harness import cgi_log, layout, reference, runner, servers
from harness.browser import browser
from harness.servers import fill, guide_configs
from test_deb import INSTALL_DIR, build_package

FRESH_ROOT = ROOT.parent / "shared" / "tools" / "fresh-root"
SAP = INSTALL_DIR + str(layout.ETC.parent)
ETC, LOG_DIR = INSTALL_DIR + str(layout.ETC), INSTALL_DIR + str(layout.LOG)
KEY, LOG = INSTALL_DIR + str(layout.KEY_FILE), INSTALL_DIR + str(layout.LOG_FILE)
SETTINGS = INSTALL_DIR + str(layout.SETTINGS_FILE)
MODULE_LOG_DIR = "/var/log/tarvolin"
MODULE_LOG = MODULE_LOG_DIR + "/tarvolinauth.log"
ROOT_DIR = None


class DebRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = Path(ARGS.build).resolve()
        cls.deb = build_package(build)
        cls.host = build / "gateway_host"
        cls.root = Path(ROOT_DIR or build / "deb-root").resolve()
        if not (cls.root / "etc" / "debian_version").exists():
            cls.root.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([str(FRESH_ROOT), "make", str(cls.root), "bare"], check=True, stdout=subprocess.DEVNULL)
        # No service of the root's packages starts at install.
        policy = cls.root / "usr" / "sbin" / "policy-rc.d"
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
        cls.sh("dpkg -P tarvolin >/dev/null 2>&1; apt-get update -qq && DEBIAN_FRONTEND=noninteractive "
               "apt-get install -y -qq nginx lighttpd apache2 curl logrotate python3 libstdc++6 >/dev/null")

    @classmethod
    def sh(cls, command, check=True):
        done = subprocess.run([str(FRESH_ROOT), "run", str(cls.root), "--", command], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=900)
        if check and done.returncode != 0:
            raise AssertionError(f"in the root: {command}\n{done.stdout[-3000:]}")
        return done.stdout

    def stat(self, path):
        return self.sh(f"stat -c '%U:%G %a' {path}").strip()

    def install(self):
        shutil.copy(self.deb, self.root / "tmp" / "tarvolin.deb")
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/tarvolin.deb >/dev/null")

    def folders(self):
        """The root's folders outside the package database and caches."""
        return set(self.sh("find / -xdev -type d -not -path '/proc*' -not -path '/tmp*' -not -path '/var/lib/*' "
                           "-not -path '/var/cache/*' -not -path '/run/*' -not -path '/srv/tarvolin-test*'").split("\n"))

    def test_install_sign_on_rotate_remove_purge(self):
        # A host whose /opt an earlier package's purge took away: the
        # package brings it back, and a purge leaves it.
        self.sh("rmdir /opt 2>/dev/null || true")
        folders = self.folders()
        self.install()
        self.assertEqual(self.stat("/opt"), "root:root 755")
        self.assertEqual(self.stat(ETC), "root:tarvolin 750")
        self.assertEqual(self.stat(LOG_DIR), "www-data:adm 750")
        self.assertEqual(self.stat(MODULE_LOG_DIR), "root:tarvolin 770")
        self.assertIn("tarvolin:x:", self.sh("getent group tarvolin"))
        self.assertFalse((self.root / KEY[1:]).exists(), "the install made a key")

        # The key as the guide says.
        self.sh(f"tarvolin_keygen {KEY} && chgrp tarvolin {KEY} && chmod 0640 {KEY} && adduser --quiet www-data tarvolin")
        # The gateway's account, in the group as the guide says.
        self.sh("id sapgw >/dev/null 2>&1 || adduser --quiet --system --group --no-create-home sapgw; "
                "adduser --quiet sapgw tarvolin")
        info = self.sh(f"tarvolin_admin key-info {KEY}")
        self.assertRegex(info, r"key check value\s*:?\s*[0-9A-F]{6}")
        key_text = (self.root / KEY[1:]).read_bytes()

        procs = self.start_servers()
        try:
            result = browser({"url": f"http://127.0.0.1:{self.proxy_port}/cgi-bin/tarvolin_cgi?path=/sap",
                              "user": "jsmith", "password": "tarvolin", "headers": {"ZQ_User": "mmuster"}})
            self.assertEqual((result["heading"], result["user"]), ("Logged on", "jsmith"), result)
            log = self.root / LOG[1:]
            self.assertIn(b"Kelvandrix user name is jsmith.", [m for _, m in cgi_log.entries(log.read_bytes())])
            self.assertEqual(self.stat(LOG).split()[0], "www-data:www-data")

            # Rotation by the installed configuration; the next request starts a new log.
            self.sh("logrotate -f /etc/logrotate.d/tarvolin")
            self.assertTrue(log.with_name(log.name + ".1").exists())
            self.assertEqual(log.read_bytes(), b"")
            self.assertEqual(self.stat(LOG), "www-data:adm 640")
            result = browser({"url": f"http://127.0.0.1:{self.proxy_port}/cgi-bin/tarvolin_cgi?path=/sap",
                              "user": "jsmith", "password": "tarvolin"})
            self.assertEqual(result["heading"], "Logged on", result)
            self.assertIn(b"Kelvandrix user name is jsmith.", log.read_bytes())

            # The module's log, rotated by the installed configuration: the
            # new file keeps the gateway's account as its owner.
            module_log = self.root / MODULE_LOG[1:]
            self.assertEqual(self.stat(MODULE_LOG).split()[0], "sapgw:sapgw")
            self.sh("logrotate -f /etc/logrotate.d/tarvolin")
            self.assertEqual(module_log.read_bytes(), b"")
            self.assertEqual(self.stat(MODULE_LOG), "sapgw:sapgw 640")
            self.assertTrue(self.root.joinpath(MODULE_LOG[1:] + ".1").exists())
            result = browser({"url": f"http://127.0.0.1:{self.proxy_port}/cgi-bin/tarvolin_cgi?path=/sap",
                              "user": "jsmith", "password": "tarvolin"})
            self.assertEqual(result["heading"], "Logged on", result)
            self.assertIn(reference.module_line("accepted", login=b"jsmith")[1], module_log.read_bytes())
            # A rotation by hand that leaves root's file in place locks everyone out.
            self.sh(f"mv {MODULE_LOG} {MODULE_LOG}.0 && install -m 0640 /dev/null {MODULE_LOG}")
            result = browser({"url": f"http://127.0.0.1:{self.proxy_port}/cgi-bin/tarvolin_cgi?path=/sap",
                              "user": "jsmith", "password": "tarvolin"})
            self.assertEqual(result["heading"], "Logon refused", result)
            self.sh(f"mv -f {MODULE_LOG}.0 {MODULE_LOG}")
        finally:
            self.stop_servers(procs)

        self.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tarvolin >/dev/null")
        self.assertFalse((self.root / "usr/lib/tarvolin/cgi-bin/tarvolin_cgi").exists())
        self.assertFalse((self.root / "opt/marlux/kelvandrix/lib/tarvolinauth.so").exists())
        self.assertEqual((self.root / KEY[1:]).read_bytes(), key_text)
        self.assertTrue((self.root / (LOG[1:] + ".1")).exists())
        self.assertIn("deinstall ok config-files", self.sh("dpkg-query -W -f='${Status}' tarvolin"))

        self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvolin >/dev/null")
        self.assertFalse((self.root / "opt" / "marlux").exists())
        self.assertFalse((self.root / "etc/logrotate.d/tarvolin").exists())
        self.assertFalse((self.root / MODULE_LOG_DIR[1:]).exists())
        # Nothing that was there before the package goes with it, and /opt,
        # which its preinst made, stays.
        self.assertEqual(sorted(folders - self.folders()), [])
        self.assertTrue((self.root / "opt").is_dir())
        self.assertNotIn(SAP, self.sh("dpkg-statoverride --list"))

    def test_a_new_installation_issues_2_0_and_an_upgrade_keeps_what_a_host_issues(self):
        settings = self.root / SETTINGS[1:]
        try:
            self.install()
            self.assertEqual(settings.read_bytes(), b"token_version = 2.0\n")
            self.assertEqual(self.stat(SETTINGS), "root:root 644")
            self.sh(f"tarvolin_keygen {KEY} >/dev/null")
            out = self.sh("HTTP_ZQ_USER=jsmith HTTP_COOKIE='~session=1' /usr/lib/tarvolin/cgi-bin/tarvolin_cgi")
            token = re.search(r'name="~password" value="([^"]+)"', out).group(1)
            key = reference.b64decode((self.root / KEY[1:]).read_bytes())
            self.assertEqual(reference.read_sealed_token(key, token).split(b"\0")[:2], [b"2.0", b"jsmith"])

            # A host that issues 1.0 (no settings file) and has no key yet
            # either: an upgrade writes nothing.
            self.sh(f"rm {KEY} {SETTINGS}")
            upgrade = self.root / "tmp" / "tarvolin-upgrade.deb"
            tree = self.root / "tmp" / "tarvolin-upgrade"
            shutil.rmtree(tree, ignore_errors=True)
            subprocess.run(["dpkg-deb", "-R", str(self.deb), str(tree)], check=True)
            control = tree / "DEBIAN" / "control"
            version = re.search(r"^Version: (\d+)\.(\d+)\.(\d+)$", control.read_text(), re.M)
            newer = f"{version[1]}.{version[2]}.{int(version[3]) + 1}"
            control.write_text(control.read_text().replace(version[0], "Version: " + newer))
            subprocess.run(["dpkg-deb", "-b", str(tree), str(upgrade)], check=True, stdout=subprocess.DEVNULL)
            self.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/tarvolin-upgrade.deb >/dev/null")
            self.assertEqual(self.sh("dpkg-query -W -f='${Version}' tarvolin"), newer)
            self.assertFalse(settings.exists(), "the upgrade wrote a settings file")
            self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvolin >/dev/null")

            # A first installation where a key is already in place writes nothing.
            self.sh(f"mkdir -p {ETC} && printf %s {reference.b64encode(bytes(range(24)))} > {KEY}")
            self.install()
            self.assertFalse(settings.exists(), "the install wrote a settings file beside a key")
        finally:
            self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvolin >/dev/null; "
                    f"rm -rf /tmp/tarvolin-upgrade*; rm -rf {SAP}", check=False)

    def test_debian_apache_serves_the_cgi_only_to_the_proxy(self):
        """Debian's own apache2 configuration, `a2enmod cgid` as the guide
        says, the default site left on (its serve-cgi-bin maps /cgi-bin/ to
        /usr/lib/cgi-bin/ for everyone on port 80), and the guide's CGI site:
        a request straight from another address gets no token; the guide's
        site gives the proxy's address one that the installed module
        accepts. Apache listens on port 80 of every address, so it runs in
        a network namespace of this test's own."""
        self.install()
        try:
            self.sh(f"tarvolin_keygen {KEY} >/dev/null && chgrp tarvolin {KEY} && chmod 0640 {KEY} && "
                    "adduser --quiet www-data tarvolin && a2enmod -q cgid")
            cgi_port = 8080
            site = fill(guide_configs()["apache-cgi"],
                        {"CGI_PORT": cgi_port, "PROXY_ADDRESS": "127.0.0.1"})
            (self.root / "etc/apache2/sites-available/tarvolin-cgi.conf").write_text(site + "\n")
            self.sh("a2ensite -q tarvolin-cgi && apache2ctl configtest 2>&1")
            self.assertTrue((self.root / "etc/apache2/sites-enabled/000-default.conf").exists())
            self.assertTrue((self.root / "etc/apache2/conf-enabled/serve-cgi-bin.conf").exists())
            # (name, source address, port, user); each answer as status and body.
            requests = [("default site, another address", "127.0.0.3", 80, "mmuster"),
                        ("default site, the proxy's address", "127.0.0.1", 80, "mmuster"),
                        ("guide's site, another address", "127.0.0.3", cgi_port, "mmuster"),
                        ("guide's site, the proxy's address", "127.0.0.1", cgi_port, "jsmith")]
            curls = "".join(
                f"curl -s -o /tmp/answer{i} -w '%{{http_code}}\\n' --interface {source} -H 'ZQ-User: {user}' "
                f"-H 'Cookie: ~session=1' 'http://127.0.0.1:{port}/cgi-bin/tarvolin_cgi?path=/sap' "
                f"> /tmp/status{i}; "
                for i, (_, source, port, user) in enumerate(requests))
            script = ("(. /etc/apache2/envvars && mkdir -p \"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" "
                      "\"$APACHE_LOG_DIR\" && exec apache2 -DFOREGROUND) & apache=$!; "
                      f"for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:{cgi_port}/ && break; "
                      f"sleep 0.1; done; {curls}kill $apache; wait $apache; true")
            log = self.root / LOG[1:]
            log.unlink(missing_ok=True)
            done = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" run "$1" -- "$2"',
                                   str(FRESH_ROOT), str(self.root), script],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout)
            answers = [((self.root / "tmp" / f"status{i}").read_text().strip(),
                        (self.root / "tmp" / f"answer{i}").read_bytes()) for i in range(len(requests))]
            for (name, *_), (status, body) in zip(requests[:3], answers):
                with self.subTest(name):
                    self.assertIn(status, ("403", "404"), body[:500])
                    self.assertNotIn(b"~password", body)
            status, body = answers[3]
            self.assertEqual(status, "200", done.stdout + body.decode("latin-1")[:2000])
            token = re.search(rb'name="~password" value="([^"]+)"', body).group(1).decode()
            # The installed module's own check, with this host's key and clock.
            self.assertRegex(self.sh(f"tarvolin_admin decode '{token}' --user jsmith"), r"verdict\s*:?\s*accepted")
            users = [m for _, m in cgi_log.entries(log.read_bytes()) if m.startswith(b"Kelvandrix user name")]
            self.assertEqual(users, [b"Kelvandrix user name is jsmith."])
        finally:
            self.sh("a2dissite -q tarvolin-cgi; rm -f /etc/apache2/sites-available/tarvolin-cgi.conf; "
                    "a2dismod -q cgid; DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvolin >/dev/null",
                    check=False)

    # ---- the servers in the root, on loopback ports ----

    def start_servers(self):
        configs = guide_configs()
        cgi_port, gateway_port, self.proxy_port = servers.free_port(), servers.free_port(), servers.free_port()
        etc = self.root / "etc"
        (etc / "lighttpd" / "conf-enabled" / "50-tarvolin.conf").write_text(
            fill(configs["lighttpd-cgi"], {"PROXY_ADDRESS": "127.0.0.1"}) + "\n")
        # Debian's lighttpd.conf less what would listen beyond loopback (its
        # use-ipv6.pl binds [::]:80): the same account, modules and folders.
        (etc / "lighttpd" / "tarvolin-test.conf").write_text(f"""server.modules = ("mod_indexfile", "mod_access", "mod_alias")
server.document-root = "/var/www/html"
server.errorlog = "/var/log/lighttpd/error.log"
server.pid-file = "/run/lighttpd-tarvolin-test.pid"
server.username = "www-data"
server.groupname = "www-data"
server.bind = "127.0.0.1"
server.port = {cgi_port}
include "/etc/lighttpd/conf-enabled/50-tarvolin.conf"
""")
        (etc / "nginx" / "sites-enabled" / "default").unlink(missing_ok=True)
        (etc / "nginx" / "htpasswd").write_text(f"jsmith:{servers.apr1('tarvolin')}\n")
        (etc / "nginx" / "sites-enabled" / "tarvolin").write_text(fill(configs["nginx-proxy"], {
            "PROXY_PORT": self.proxy_port, "CGI_SERVER": f"127.0.0.1:{cgi_port}",
            "GATEWAY": f"127.0.0.1:{gateway_port}", "HTPASSWD_FILE": "/etc/nginx/htpasswd"}))
        srv = self.root / "srv" / "tarvolin-test"
        shutil.rmtree(srv, ignore_errors=True)
        srv.mkdir(parents=True)
        # The gateway double needs nothing but Python's own library.
        shutil.copytree(ROOT / "doubles", srv / "doubles")
        shutil.copy2(self.host, srv / "gateway_host")
        # The gateway runs as its own account, its log where the guide puts it.
        commands = {
            "lighttpd": ["lighttpd", "-D", "-f", "/etc/lighttpd/tarvolin-test.conf"],
            "gateway": ["python3", "/srv/tarvolin-test/doubles/gateway_http.py", "--port", str(gateway_port),
                        "--cgi-url", "/cgi-bin/tarvolin_cgi?path=/sap", "--host", "/srv/tarvolin-test/gateway_host",
                        "--module", "/opt/marlux/kelvandrix/lib/tarvolinauth.so",
                        "--param", "~kx_debuglogfilename=" + MODULE_LOG],
            "nginx": ["nginx", "-g", "daemon off;"],
        }
        for path in ("proc", "dev"):
            subprocess.run(["mount", "--bind", f"/{path}", str(self.root / path)], check=True)
        procs = []
        try:
            for (name, command), port in zip(commands.items(), (cgi_port, gateway_port, self.proxy_port)):
                log = open(self.root / "tmp" / f"{name}.out", "ab")
                account = ["--userspec=sapgw:sapgw", "--groups=tarvolin"] if name == "gateway" else []
                proc = subprocess.Popen(["chroot"] + account + [str(self.root)] + command, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log, start_new_session=True,
                                        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
                log.close()
                procs.append(proc)
                servers.wait_for_port(port, proc, name, log=self.root / "tmp" / f"{name}.out")
        except BaseException:
            self.stop_servers(procs)
            raise
        return procs

    def stop_servers(self, procs):
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, 15)
        for proc in procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                proc.wait()
        for path in ("dev", "proc"):
            subprocess.run(["umount", str(self.root / path)], stderr=subprocess.DEVNULL)
        (self.root / "etc" / "lighttpd" / "conf-enabled" / "50-tarvolin.conf").unlink(missing_ok=True)
        (self.root / "etc" / "nginx" / "sites-enabled" / "tarvolin").unlink(missing_ok=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("test_deb_root.py: needs root (debootstrap, chroot)")
    if "--root" in sys.argv[:-1]:
        i = sys.argv.index("--root")
        ROOT_DIR = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    runner.test_main(globals(), "--build")
