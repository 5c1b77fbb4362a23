"""The MSI under wine: built by the build's `msi` target, read back with
msitools' msiinfo, installed with wine's msiexec into fresh prefixes (64-bit,
where a 32-bit package's ProgramFilesFolder is "Program Files (x86)", and
32-bit), then used as deployed: the installed tarvolin_keygen.exe makes the
key, the installed CGI answers a request with a 2.0 token (the settings file
of a new installation), the build's gateway host double loads the installed
module and accepts the token. A package of a higher version then upgrades in
place, keeps the key and writes no settings; uninstalling leaves the key and
the log and removes the rest; installing anew beside the key writes no
settings. On the way, the guide's Windows command blocks (marked
`<!-- windows: NAME -->` in docs/) run in the installed prefix as they stand.
Wine's icacls does not change ACLs: for its lines the test checks the
arguments cmd hands it (wine prints them), so a wrong path or quoting shows,
not the grant itself."""
import os
import re
import shutil
import subprocess
import textwrap
import unittest
from pathlib import Path, PureWindowsPath

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
from harness import cgi_log, layout, reference, runner

# The package's own text of its install directory (layout.WINDOWS_INSTALL_DIR's, in the MSI's letter case).
INSTALL = r"C:\Program Files\Marlux\Kelvandrix"
KEY = layout.windows_name(layout.KEY_FILE)
DOCS = ROOT / "docs"
# The guide's PROXY_ADDRESS, as the blocks are run here.
PROXY_ADDRESS = "192.0.2.10"
PROGRAMS = {"cgi-bin/tarvolin_cgi.exe", "bin/tarvolinauth.dll", "bin/tarvolin_keygen.exe", "bin/tarvolin_admin.exe"}


def msiinfo(msi, table):
    """A table of the package as msiinfo exports it: a list of row dicts."""
    done = subprocess.run(["msiinfo", "export", str(msi), table], stdout=subprocess.PIPE, check=True, text=True)
    lines = done.stdout.splitlines()
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[3:]]


def host_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Prefix:
    """A fresh wine prefix of its own, 64-bit or 32-bit."""

    def __init__(self, folder, arch):
        self.dir = Path(folder)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.parent.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ, WINEPREFIX=str(self.dir), WINEARCH=arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300, check=True)
        # A server that stays while the test runs (wine's default leaves
        # after three seconds, and a program starting then can lose it).
        # Its first client boots the prefix's services, which keep that
        # client's standard streams open as long as they live: that client
        # is started here, on /dev/null, not with a test's pipes.
        subprocess.run(["wineserver", "-p60"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        self.c = self.dir / "drive_c"

    def run(self, *args, env=None, timeout=180):
        done = subprocess.run(["wine"] + [str(a) for a in args], env=dict(self.env, **(env or {})),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def msiexec(self, action, target, log):
        status, _, err = self.run("msiexec", action, target, "/qn", "/l*v", host_path(log))
        return status, log.read_bytes().replace(b"\0", b"").decode("latin-1") if log.exists() else err.decode()

    def installed(self, product_code):
        """Whether Windows Installer holds the product as installed."""
        for view in ("/reg:32", "/reg:64"):
            status, _, _ = self.run("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
                                    "\\" + product_code, view)
            if status == 0:
                return True
        return False

    def reg_values(self, key, names):
        """The values `names` of the registry key `key` (either view), as
        reg query prints them."""
        values = {}
        for view in ("/reg:32", "/reg:64"):
            status, out, _ = self.run("reg", "query", key, view)
            for line in out.decode("latin-1").splitlines():
                parts = line.split(None, 2)
                if len(parts) == 3 and parts[0] in names:
                    values[parts[0]] = parts[2].strip()
        return values

    def uninstall_values(self, product_code):
        """InstallLocation, HelpLink and NoModify of the product's entry in
        Add/Remove Programs."""
        return self.reg_values(r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall" "\\" + product_code,
                               ("InstallLocation", "HelpLink", "NoModify"))

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = Path(ARGS.build).resolve()
        cls.work = cls.build / "msi-test"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir(parents=True)
        subprocess.run(["cmake", "--build", str(cls.build), "--target", "msi"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.version = read_cache(cls.build, "TARVOLIN_PACKAGE_VERSION")
        cls.msi = cls.build / f"tarvolin-{cls.version}.msi"
        major, minor, patch = cls.version.split(".")
        cls.upgrade_version = f"{major}.{minor}.{int(patch) + 1}"
        cls.upgrade = cls.work / f"tarvolin-{cls.upgrade_version}.msi"
        cls.make_msi(cls.upgrade_version, cls.upgrade)
        # A rebuild of the installed version: another product code, the same version.
        cls.rebuild = cls.work / "rebuild" / f"tarvolin-{cls.version}.msi"
        cls.rebuild.parent.mkdir()
        cls.make_msi(cls.version, cls.rebuild)

    @classmethod
    def make_msi(cls, version, output, *options):
        subprocess.run(["cmake", f"-DBUILD_DIR={cls.build}", f"-DVERSION={version}",
                        f"-DOUTPUT={output}", f"-DWIXL={shutil.which('wixl')}", *options,
                        "-P", str(ROOT / "packaging" / "msi.cmake")], check=True, stdout=subprocess.DEVNULL)

    def product_code(self, msi):
        return {r["Property"]: r["Value"] for r in msiinfo(msi, "Property")}["ProductCode"]

    def test_package_tables(self):
        """What Windows Installer will read: versions and codes as an upgrade
        needs them, every installed program in the package, the built-in
        folder set before costing, the key folder protected."""
        old, new = ({r["Property"]: r["Value"] for r in msiinfo(m, "Property")} for m in (self.msi, self.upgrade))
        self.assertEqual((old["ProductVersion"], new["ProductVersion"]), (self.version, self.upgrade_version))
        self.assertEqual(old["UpgradeCode"], new["UpgradeCode"])
        self.assertNotEqual(old["ProductCode"], new["ProductCode"])
        for code in (old["UpgradeCode"], old["ProductCode"]):
            self.assertRegex(code, r"^\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\}$")
        # An older version, and a rebuild of the same one, is found and
        # removed: every version below the next one (256: the minimum
        # included), since wixl drops IncludeMaximum.
        major, minor, patch = self.upgrade_version.split(".")
        self.assertIn({"UpgradeCode": old["UpgradeCode"], "VersionMin": "0.0.0",
                       "VersionMax": f"{major}.{minor}.{int(patch) + 1}", "Language": "", "Attributes": "256",
                       "Remove": "", "ActionProperty": "WIX_UPGRADE_DETECTED"},
                      msiinfo(self.upgrade, "Upgrade"))
        self.assertEqual((old["ARPHELPLINK"], old["ARPNOMODIFY"]), ("https://marlux.example/tarvolin/", "1"))
        registry = {r["Name"]: r["Value"] for r in msiinfo(self.msi, "Registry")}
        self.assertEqual(registry, {"EventMessageFile": "[#tarvolinauth.dll]", "TypesSupported": "#7"})
        sequence = {r["Action"]: (int(r["Sequence"]), r["Condition"]) for r in msiinfo(self.msi, "InstallExecuteSequence")}
        self.assertIn("RemoveExistingProducts", sequence)

        # The files the install rules lay out are the files the package holds.
        stage = Path(str(self.msi) + ".stage")
        staged = {str(p.relative_to(stage)) for p in stage.rglob("*") if p.is_file()}
        self.assertEqual(staged, PROGRAMS)
        self.assertEqual({r["FileName"] for r in msiinfo(self.msi, "File")}, {Path(p).name for p in PROGRAMS})

        actions = {r["Action"]: r for r in msiinfo(self.msi, "CustomAction")}
        set_dir = actions["SetInstallDir"]
        self.assertEqual((int(set_dir["Type"]) & 0x3F, set_dir["Source"], set_dir["Target"]),
                         (51, "INSTALLDIR", INSTALL + "\\"))
        self.assertLess(sequence["SetInstallDir"][0], sequence["CostFinalize"][0])
        self.assertEqual(sequence["SetInstallDir"][1], "")  # uninstall too resolves the folder anew
        ui = {r["Action"]: int(r["Sequence"]) for r in msiinfo(self.msi, "InstallUISequence")}
        self.assertLess(ui["SetInstallDir"], ui["CostFinalize"])
        # Each property is set before the actions that use it (wixl's Before
        # and After once put SetIcacls and SetCmd past InstallFinalize).
        self.assertTrue(sequence["SetIcacls"][0] < sequence["ProtectKeyFolder"][0])
        self.assertTrue(sequence["SetCmd"][0] < sequence["WriteSettings"][0])
        self.assertTrue(sequence["CostFinalize"][0] < sequence["SetArpInstallLocation"][0]
                        < sequence["RegisterProduct"][0])
        self.assertEqual(actions["SetArpInstallLocation"]["Target"], "[INSTALLDIR]")
        # INSTALLDIR given on the command line: noted before SetInstallDir replaces it.
        for table in (sequence, {a: (n, c) for a, (n, c) in ((r["Action"], (int(r["Sequence"]), r["Condition"]))
                                                             for r in msiinfo(self.msi, "InstallUISequence"))}):
            self.assertLess(table["InstallDirIgnored"][0], table["SetInstallDir"][0])
            self.assertEqual(table["InstallDirIgnored"][1], 'INSTALLDIR AND INSTALLDIR ~<> "%s\\"' % INSTALL)
        protect = actions["ProtectKeyFolder"]
        # Deferred (1024), as SYSTEM (2048), its failure fails the install (no 64).
        self.assertEqual(int(protect["Type"]) & (64 | 1024 | 2048), 1024 | 2048)
        self.assertEqual(protect["Target"], '"[KeyFolder]." /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F '
                                            '*S-1-5-32-544:(OI)(CI)F *S-1-3-0:(OI)(CI)(IO)F')
        self.assertTrue(sequence["InstallFiles"][0] < sequence["ProtectKeyFolder"][0] < sequence["InstallFinalize"][0])
        # The module's log folder likewise, its own (docs/deploy.md adds the gateway's account).
        module_log = actions["ProtectModuleLogFolder"]
        self.assertEqual(int(module_log["Type"]) & (64 | 1024 | 2048), 1024 | 2048)
        self.assertEqual(module_log["Target"], protect["Target"].replace("[KeyFolder]", "[ModuleLogFolder]"))
        self.assertTrue(sequence["InstallFiles"][0] < sequence["ProtectModuleLogFolder"][0] < sequence["InstallFinalize"][0])
        # The settings of a new installation: deferred, as SYSTEM, after the
        # folders are made, on a first installation only.
        settings = actions["WriteSettings"]
        self.assertEqual(int(settings["Type"]) & (64 | 1024 | 2048), 1024 | 2048)
        self.assertTrue(sequence["InstallFiles"][0] < sequence["WriteSettings"][0] < sequence["InstallFinalize"][0])
        self.assertEqual(sequence["WriteSettings"][1], 'NOT Installed AND NOT WIX_UPGRADE_DETECTED AND NOT REMOVE~="ALL"')

    def test_signed_package(self):
        """With a certificate (here a throwaway one), the MSI and each program
        in it carry a signature that osslsigncode verifies against it."""
        cert, key = self.work / "sign-cert.pem", self.work / "sign-key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-subj", "/CN=tarvolin test signing", "-days", "2"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        signed = self.work / "signed" / f"tarvolin-{self.version}.msi"
        signed.parent.mkdir()
        self.make_msi(self.version, signed, f"-DSIGN_CERT={cert}", f"-DSIGN_KEY={key}")
        stage = Path(str(signed) + ".stage")
        for target in [signed] + [stage / p for p in sorted(PROGRAMS)]:
            with self.subTest(target=target.name):
                done = subprocess.run(["osslsigncode", "verify", "-in", str(target), "-CAfile", str(cert)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn("Signature verification: ok", done.stdout)
        # The unsigned package has no signature to verify.
        done = subprocess.run(["osslsigncode", "verify", "-in", str(self.msi), "-CAfile", str(cert)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)

    def test_install_use_upgrade_uninstall_64_bit(self):
        self.install_use_upgrade_uninstall("win64")

    def test_install_use_upgrade_uninstall_32_bit(self):
        self.install_use_upgrade_uninstall("win32")

    def install_use_upgrade_uninstall(self, arch):
        prefix = Prefix(self.work / arch, arch)
        try:
            self.lifecycle(prefix, arch)
        finally:
            prefix.close()

    def lifecycle(self, prefix, arch):
        root = layout.prefix_install_dir(prefix.dir)
        status, log = prefix.msiexec("/i", host_path(self.msi), self.work / f"{arch}-install.log")
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual({str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()},
                         PROGRAMS | {str(layout.SETTINGS_FILE)})
        self.assertTrue((root / layout.ETC).is_dir() and (root / layout.LOG).is_dir())
        self.assertTrue((root / MODULE_LOG).parent.is_dir())
        self.assertFalse((prefix.c / "Program Files (x86)" / "Marlux").exists())
        self.assertRegex(log, r"ProtectKeyFolder\. Return value 1\.")
        self.assertTrue(prefix.installed(self.product_code(self.msi)))
        self.assertEqual(prefix.uninstall_values(self.product_code(self.msi)),
                         {"InstallLocation": INSTALL + "\\", "HelpLink": "https://marlux.example/tarvolin/",
                          "NoModify": "0x1"})
        self.assertNotIn("InstallDirIgnored", log)
        # The central log's event source, its messages in the module.
        self.assertEqual(prefix.reg_values(r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tarvolin",
                                           ("EventMessageFile", "TypesSupported")),
                         {"EventMessageFile": INSTALL + r"\bin\tarvolinauth.dll", "TypesSupported": "0x7"})

        # A rebuild of the same version, given another folder: it replaces
        # the first (one entry in Add/Remove Programs), in the built-in
        # folder, and its log says that INSTALLDIR was ignored.
        status, _, _ = prefix.run("msiexec", "/i", host_path(self.rebuild), "/qn",
                                  "/l*v", host_path(self.work / f"{arch}-rebuild.log"), r"INSTALLDIR=C:\elsewhere")
        log = (self.work / f"{arch}-rebuild.log").read_bytes().replace(b"\0", b"").decode("latin-1")
        self.assertEqual(status, 0, log[-3000:])
        self.assertIn("Property(S): TARVOLIN_INSTALLDIR_IGNORED = INSTALLDIR=C:\\elsewhere is ignored: tarvolin "
                      "installs into C:\\Program Files\\Marlux\\Kelvandrix\\", log)
        self.assertFalse(prefix.installed(self.product_code(self.msi)))
        self.assertTrue(prefix.installed(self.product_code(self.rebuild)))
        self.assertFalse((prefix.c / "elsewhere").exists())
        self.assertEqual({str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()},
                         PROGRAMS | {str(layout.SETTINGS_FILE)})
        # Wine gives no folder the 8.3 short names that Windows gives it; the
        # module's built-in key path uses them.
        layout.make_prefix_paths(prefix.dir)

        # deploy.md's key, made by its block; then the gateway's grant on the module's log folder.
        blocks = GuideBlocks(prefix)
        blocks.run("key-make")
        blocks.run("module-log-grant")
        key_file = root / layout.KEY_FILE
        key_text = key_file.read_bytes()
        key = reference.b64decode(key_text)
        self.assertEqual(len(key), 24)

        status, out, err = prefix.run(layout.windows_name("bin/tarvolin_admin.exe"), "key-info", "--json")
        kcv = reference.tdes_ecb(key, b"\0" * 8, decrypt=False)[:3].hex().upper()
        self.assertIn(f'"check_value": "{kcv}"', out.decode())

        # A new installation issues 2.0 tokens.
        settings = root / layout.SETTINGS_FILE
        self.assertEqual(settings.read_bytes(), b"token_version = 2.0\r\n")
        token = self.cgi_token(prefix, "jsmith")
        self.assertEqual(reference.read_sealed_token(key, token).split(b"\0")[:2], [b"2.0", b"jsmith"])
        self.assertEqual(self.logon(prefix, "jsmith", token), "submit=0")
        self.assertEqual(self.logon(prefix, "mmuster", token), "submit=4")
        # With the guide's parameter file, the module logs into its own folder
        # through the short names.
        self.assertEqual(self.logon(prefix, "jsmith", token, guide_parameters()), "submit=0")
        self.assertIn(reference.module_line("accepted", login=b"jsmith")[1], (root / MODULE_LOG).read_bytes())
        log_file = root / layout.LOG_FILE
        self.assertIn(("main", b"Kelvandrix user name is jsmith."), cgi_log.entries(log_file.read_bytes()))

        # A host that issues 1.0 (no settings file), here without its key
        # for the upgrade too: the upgrade writes no settings.
        settings.unlink()
        key_file.rename(key_file.with_name("aside"))
        status, log = prefix.msiexec("/i", host_path(self.upgrade), self.work / f"{arch}-upgrade.log")
        self.assertEqual(status, 0, log[-3000:])
        self.assertFalse(settings.exists(), "the upgrade wrote a settings file")
        key_file.with_name("aside").rename(key_file)
        self.assertFalse(prefix.installed(self.product_code(self.rebuild)))
        self.assertTrue(prefix.installed(self.product_code(self.upgrade)))
        self.assertEqual(key_file.read_bytes(), key_text)
        self.assertEqual({str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()},
                         PROGRAMS | {str(layout.KEY_FILE), str(layout.LOG_FILE), str(MODULE_LOG)})
        token = self.cgi_token(prefix, "jsmith")
        self.assertEqual(reference.read_token(key, token).split(b"\0")[:2], [b"1.0", b"jsmith"])
        self.assertEqual(self.logon(prefix, "jsmith", token), "submit=0")

        # The guide's grant on SAP\log for IIS added after the MSI; tokens.md's
        # step 2 by hand: the next request issues 2.0.
        blocks.run("log-folder-grant")
        # tokens.md's folder for a replay store, which the service's account may modify.
        blocks.run("replay-store-folder")
        self.assertTrue((root / "SAP" / "replay").is_dir())
        blocks.run("settings-file")
        self.assertEqual(settings.read_bytes(), b"token_version = 2.0\r\n")
        self.assertFalse((root / layout.ETC / "tarvolin.conf.new").exists())
        token = self.cgi_token(prefix, "jsmith")
        self.assertEqual(reference.read_sealed_token(key, token).split(b"\0")[:2], [b"2.0", b"jsmith"])
        # tokens.md's CGI by hand, behind a proxy list that holds its address.
        proxies = root / layout.PROXY_LIST
        proxies.write_bytes(PROXY_ADDRESS.encode() + b"\r\n")
        out = blocks.run("cgi-by-hand")
        found = re.search(rb'name="~password"[^>]*value=\s?"([^"]*)"', out)
        self.assertIsNotNone(found, out[-2000:])
        self.assertEqual(reference.read_sealed_token(key, found.group(1).decode()).split(b"\0")[:2],
                         [b"2.0", b"jsmith"])
        proxies.unlink()
        settings.unlink()

        # deploy.md's and rotation.md's key copy on the administrator's
        # machine, from the source host's administrative share (here a folder
        # of this machine holding another key) to the target's (here the
        # prefix's own drive C:): the copy ends in place, no temporary file
        # stays, the CGI issues under it.
        share = self.work / f"{arch}-share"
        etc = "\\c$\\Program Files\\Marlux\\Kelvandrix\\SAP\\etc"
        for block, source, target in (("key-copy", "keyhost", "gw1"), ("rotation-key-copy", "gw1", "cgi1")):
            shutil.rmtree(share, ignore_errors=True)
            share.mkdir()
            status, _, err = prefix.run(layout.windows_name("bin/tarvolin_keygen.exe"),
                                        host_path(share / "tarvolin.key"))
            self.assertEqual(status, 0, err)
            blocks.run(block, {f"\\\\{source}{etc}": host_path(share), f"\\\\{target}\\c$": "c:"})
            self.assertEqual(key_file.read_bytes(), (share / "tarvolin.key").read_bytes())
            self.assertFalse((root / layout.ETC / "tarvolin.key.new").exists())
        self.assertNotEqual(key_file.read_bytes(), key_text)
        key_text = key_file.read_bytes()
        key = reference.b64decode(key_text)
        token = self.cgi_token(prefix, "jsmith")
        self.assertEqual(self.logon(prefix, "jsmith", token), "submit=0")
        blocks.check_all_run()

        log_text = log_file.read_bytes()
        status, log = prefix.msiexec("/x", host_path(self.upgrade), self.work / f"{arch}-uninstall.log")
        self.assertEqual(status, 0, log[-3000:])
        self.assertFalse(prefix.installed(self.product_code(self.upgrade)))
        self.assertEqual({str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()},
                         {str(layout.KEY_FILE), str(layout.LOG_FILE), str(MODULE_LOG)})
        self.assertEqual((key_file.read_bytes(), log_file.read_bytes()), (key_text, log_text))
        self.assertFalse((root / "bin").exists() or (root / "cgi-bin").exists())

        # Installed anew where the key stayed: no settings file either.
        status, log = prefix.msiexec("/i", host_path(self.msi), self.work / f"{arch}-reinstall.log")
        self.assertEqual(status, 0, log[-3000:])
        self.assertFalse(settings.exists(), "the install wrote a settings file beside a key")

        # docs/deploy.md's weekly log rotation, run by cmd: the logs move one
        # place on, the next request starts a new one.
        guide = (ROOT / "docs" / "deploy.md").read_text()
        script = re.search(r"<!-- config: windows-log-rotation -->\s*\n```[^\n]*\n(.*?)\n```", guide, re.S).group(1)
        (root / layout.ETC.parent / "rotate-logs.cmd").write_bytes(script.replace("\n", "\r\n").encode() + b"\r\n")
        module_log = root / MODULE_LOG
        module_log.write_bytes(b"module\r\n")
        for week in range(1, 6):
            self.cgi_token(prefix, f"week{week}")
            status, out, err = prefix.run("cmd", "/c", layout.windows_name(layout.ETC.parent / "rotate-logs.cmd"))
            self.assertEqual(status, 0, out + err)
            self.assertFalse(log_file.exists() or module_log.exists())
            if week == 1:
                self.assertEqual((module_log.parent / "tarvolinauth.log.1").read_bytes(), b"module\r\n")
        # Four kept, the newest first; the module's one log of the first week is gone.
        self.assertEqual(sorted(p.name for p in log_file.parent.iterdir()), [f"tarvolin.log.{n}" for n in range(1, 5)])
        self.assertEqual(list(module_log.parent.iterdir()), [])
        for n in range(1, 5):
            self.assertIn(b"Kelvandrix user name is week%d." % (6 - n), (log_file.parent / f"tarvolin.log.{n}").read_bytes())

    def cgi_token(self, prefix, user):
        """One request to the installed CGI, as a web server makes it."""
        env = {"HTTP_ZQ_USER": user, "QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1",
               "REQUEST_METHOD": "GET", "GATEWAY_INTERFACE": "CGI/1.1"}
        status, out, err = prefix.run(layout.windows_name("cgi-bin/tarvolin_cgi.exe"), env=env)
        self.assertEqual(status, 0, err)
        self.assertIn(b'action="/sap/scripts/wgate/tarvolinauth/~===="', out)
        found = re.search(rb'name="~password"[^>]*value=\s?"([^"]*)"', out)
        self.assertIsNotNone(found, out[:2000])
        return found.group(1).decode()

    def logon(self, prefix, user, token, parameters=()):
        """The build's gateway host double loads the installed module, with
        the host parameters `parameters` ((name, value) pairs)."""
        host = self.build / "gateway_host.exe"
        params = [a for name, value in parameters for a in ("--param", f"{name}={value}")]
        status, out, err = prefix.run(host, layout.windows_name("bin/tarvolinauth.dll"), *params,
                                      "--logon", user, token)
        lines = out.decode().split()
        self.assertIn("init=0", lines, err)
        return next((w for w in lines if w.startswith("submit=")), "submit=?")


def guide_blocks():
    """NAME -> (the block's text, why it is not run or None) for every
    `<!-- windows: NAME -->` block of docs/, its indentation removed."""
    found = {}
    for doc in sorted(DOCS.glob("*.md")):
        for name, not_run, text in re.findall(
                r"<!-- windows: (\S+)(?: \(not run: ([^)]*)\))? -->\s*\n([ \t]*```[^\n]*\n.*?\n[ \t]*```)",
                doc.read_text(), re.S):
            body = textwrap.dedent(text).split("\n")[1:-1]
            assert name not in found, f"two blocks named {name}"
            found[name] = ("\n".join(body), not_run or None)
    return found


def guide_parameters():
    """The host parameters of deploy.md's example parameter file."""
    guide = (DOCS / "deploy.md").read_text()
    block = re.search(r"Examples, in the service's parameter file:\n\n((?:    \S+ +\S+\n)+)", guide).group(1)
    return [tuple(line.split()) for line in block.splitlines()]


# The module log of deploy.md's example, under the install directory.
MODULE_LOG = Path(*PureWindowsPath(dict(guide_parameters())["~kx_debuglogfilename"]).parts[1:]).relative_to(
    Path(*PureWindowsPath(layout.WINDOWS_MODULE_KEY_PATH).parts[1:]).parents[2])


class GuideBlocks:
    """The guide's Windows command blocks, run by cmd in the prefix as a
    batch file: typed lines and a batch file parse alike here, since no
    block holds a %. The test fills in only the placeholders it names."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.blocks = guide_blocks()
        self.done = set()

    def run(self, name, replace=None):
        text, not_run = self.blocks[name]
        assert not_run is None, f"{name} is marked as not run: {not_run}"
        for old, new in dict({"PROXY_ADDRESS": PROXY_ADDRESS}, **(replace or {})).items():
            text = text.replace(old, new)
        script = self.prefix.c / f"guide-{name}.cmd"
        script.write_bytes(text.replace("\n", "\r\n").encode() + b"\r\n")
        status, out, err = self.prefix.run("cmd", "/c", f"c:\\guide-{name}.cmd",
                                           env={"WINEDEBUG": "-all,fixme+icacls"})
        script.unlink()
        self.done.add(name)
        assert status == 0, (name, out, err)
        self.check_icacls(name, text, err.decode("latin-1"))
        return out

    def check_icacls(self, name, text, trace):
        """Each icacls line of the block reached icacls as one target and its
        grants: the target a file the block moves into place or one that is
        there, each grant NAME:RIGHTS with rights R or M, inheritable or not."""
        lines = [line for line in text.split("\n") if line.startswith("icacls ")]
        calls = [re.findall(r'"((?:[^"\\]|\\.)*)"', line.split("stub: ", 1)[1])
                 for line in trace.splitlines() if "icacls:main stub: " in line]
        assert len(calls) == len(lines), (name, lines, trace)
        moved = {m.strip('"') for m in re.findall(r'^move /y ("[^"]+"|\S+) ', text, re.M)}
        for call in calls:
            target, grant, *aces = [re.sub(r"\\(.)", r"\1", arg) for arg in call[1:]]
            assert grant == "/grant" and aces, (name, call)
            for ace in aces:
                assert re.fullmatch(r"[^:*]+:(\(OI\)\(CI\))?[RM]", ace), (name, ace)
            if target not in moved:
                assert ":" in target and prefix_path(self.prefix, target).exists(), (name, target)

    def check_all_run(self):
        """Every block is run or says why not."""
        left = {name for name, (_, not_run) in self.blocks.items() if not_run is None} - self.done
        assert not left, f"blocks the test does not run: {sorted(left)}"


def prefix_path(prefix, windows_path):
    """A Windows path of the prefix's drive C: as this machine sees it."""
    path = PureWindowsPath(windows_path)
    assert path.drive.lower() == "c:", windows_path
    return prefix.c / Path(*path.parts[1:])


def read_cache(build, name):
    for line in (Path(build) / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def missing_requirement():
    """The Debian packages this test needs and lacks, as one line; None when all are there."""
    missing = [package for command, package in (("wixl", "wixl"), ("msiinfo", "msitools"), ("wine", "wine"),
                                                ("osslsigncode", "osslsigncode"), ("openssl", "openssl"))
               if not shutil.which(command)]
    # A 64-bit prefix needs wine's 64-bit loader.
    if not Path("/usr/lib/wine/wine64").exists() and not shutil.which("wine64"):
        missing.append("wine64")
    return f"missing Debian packages: install with: sudo apt-get install {' '.join(missing)}" if missing else None


if __name__ == "__main__":
    runner.exit_if_missing("msi_install", missing_requirement())
    runner.test_main(globals(), "--build")
