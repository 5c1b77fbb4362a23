"""The .deb as Debian's own tools see it: built by the `deb` target of a
package build (the `package` preset, configured into this build's folder),
read back with dpkg-deb and checked with lintian. Installing, removing and
purging it in a real Debian root, with a sign-on through the installed
files, is test_deb_root.py (a command of its own: it debootstraps)."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
from harness import layout, runner

INSTALL_DIR = "/opt/marlux/kelvandrix/"


def build_package(folder):
    """Configures and builds the `package` preset in `folder`; returns the .deb."""
    folder = Path(folder).resolve()
    for command in (["cmake", "--preset", "package", "-B", str(folder)],
                    ["cmake", "--build", str(folder), "--target", "deb", "-j8"]):
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout[-4000:]}")
    debs = sorted((folder / "package").glob("tarvolin_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb in {folder / 'package'}, found {debs}")
    return debs[0]


def built_package(folder):
    """The .deb of the package build in `folder`. Under ctest the fixture
    deb_package_build has made it (TARVOLIN_DEB_BUILT is set): it is only
    read, so the tests that install it run side by side. Run by hand, the
    test builds it first."""
    if not os.environ.get("TARVOLIN_DEB_BUILT"):
        return build_package(folder)
    debs = sorted((Path(folder).resolve() / "package").glob("tarvolin_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected the one .deb that deb_package_build makes in {folder}/package, found {debs}")
    return debs[0]


def lintian(deb):
    """lintian's tags, overridden ones with O:, as (kind, tag, context) rows
    (its status is 2 whenever an overridden error is shown)."""
    done = subprocess.run(["lintian", "--pedantic", "--info", "--show-overrides", str(deb)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows = []
    for line in done.stdout.splitlines():
        found = re.match(r"^([EWIPXO]): tarvolin: (\S+)\s*(.*)$", line)
        if found:
            rows.append(found.groups())
    return done.returncode, rows, done.stdout + done.stderr


class Deb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = built_package(Path(ARGS.build) / "deb-package")

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.deb), name], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()

    def test_lintian_finds_no_error_or_warning(self):
        _, rows, text = lintian(self.deb)
        self.assertEqual([r for r in rows if r[0] in "EW"], [], text)
        # Only the two tags explained in the package's lintian overrides.
        self.assertEqual({r[1] for r in rows if r[0] == "O"},
                         {"dir-or-file-in-opt", "statically-linked-binary", "missing-intermediate-directory"})
        # lintian's own verdict, the overrides applied.
        done = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning", str(self.deb)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "tarvolin")
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertIn("adduser", depends)
        self.assertTrue(any(d.startswith("libc6 (>=") for d in depends), depends)
        self.assertEqual(self.field("Recommends"), "logrotate")
        description = self.field("Description").splitlines()
        self.assertTrue(len(description) > 2 and len(description[0]) <= 80, description)

    def test_files_are_laid_out_as_deployed(self):
        listing = subprocess.run(["dpkg-deb", "-c", str(self.deb)], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _, _, _, path = line.split(None, 5)
            files[path.removeprefix(".")] = (mode, owner)
        expected = {
            "/usr/lib/tarvolin/cgi-bin/tarvolin_cgi": "-rwxr-xr-x",
            INSTALL_DIR + "lib/tarvolinauth.so": "-rw-r--r--",
            "/usr/sbin/tarvolin_keygen": "-rwxr-xr-x",
            "/usr/sbin/tarvolin_admin": "-rwxr-xr-x",
            "/etc/logrotate.d/tarvolin": "-rw-r--r--",
            "/usr/share/doc/tarvolin/tokens.md": "-rw-r--r--",
            INSTALL_DIR + f"{layout.ETC}/": "drwxr-xr-x",
            INSTALL_DIR + f"{layout.LOG}/": "drwxr-xr-x",
            "/var/log/tarvolin/": "drwxr-xr-x",
        }
        for path, mode in expected.items():
            self.assertEqual(files.get(path), (mode, "root/root"), path)
        # /opt is base-files' folder: held by the package, dpkg would remove it.
        self.assertNotIn("/opt/", files)
        # The key and the logs are never the package's: no install brings a
        # key, no removal takes one.
        self.assertEqual([p for p in files if p.startswith(INSTALL_DIR + f"{layout.ETC.parent}/") and not p.endswith("/")], [])
        # The installed programs read and write under the built-in directory.
        tree = Path(ARGS.build) / "deb-package" / "unpacked"
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", str(self.deb), str(tree)], check=True)
        for program in ("usr/lib/tarvolin/cgi-bin/tarvolin_cgi", INSTALL_DIR[1:] + "lib/tarvolinauth.so", "usr/sbin/tarvolin_admin"):
            self.assertIn(INSTALL_DIR.encode(), (tree / program).read_bytes(), program)
        # The shipped guides' links to other guides lead to shipped files.
        docs = tree / "usr" / "share" / "doc" / "tarvolin"
        self.assertTrue((docs / "deploy.md").exists())
        for guide in docs.glob("*.md"):
            for target in re.findall(r"\]\(([^):#]+\.md)(?:#[^)]*)?\)", guide.read_text()):
                with self.subTest(guide=guide.name, link=target):
                    self.assertTrue((docs / target).is_file(), f"{guide.name} links to {target}, not shipped")
        conffiles = subprocess.run(["dpkg-deb", "-I", str(self.deb), "conffiles"], stdout=subprocess.PIPE,
                                   text=True, check=True).stdout.split()
        self.assertEqual(conffiles, ["/etc/logrotate.d/tarvolin"])

    def test_the_man_pages_say_what_help_says(self):
        """Every option that the packaged tarvolin_admin's --help gives a
        command is in that command's lines of tarvolin_admin(8)'s SYNOPSIS
        (--json is said once for every command), and every file of
        /usr/share/doc/tarvolin that a man page names is in the package."""
        tree = Path(ARGS.build) / "deb-package" / "man-check"
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", str(self.deb), str(tree)], check=True)
        admin = tree / "usr/sbin/tarvolin_admin"
        help_text = subprocess.run([str(admin), "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
        usage, name = {}, None
        for line in help_text.splitlines():
            if re.match(r"^  [a-z-]", line):
                name = " ".join(re.match(r"^  ((?:(?:--)?[a-z][a-z-]*(?: |$))+)", line).group(1).split())
                usage[name] = line
            elif name and line.strip().startswith("["):
                usage[name] += line
            else:
                name = None
        man = {}
        for page in ("tarvolin_admin.8", "tarvolin_keygen.8"):
            man[page] = gzip.decompress((tree / f"usr/share/man/man8/{page}.gz").read_bytes()).decode()
        synopsis = man["tarvolin_admin.8"].split(".SH SYNOPSIS", 1)[1].split(".SH DESCRIPTION", 1)[0]
        lines = {}
        for part in synopsis.replace("\\-", "-").split(".br"):
            found = re.search(r"^\.B tarvolin_admin ((?:(?:--)?[a-z][a-z-]*(?: |$))+)", part.strip(), re.M)
            if found:
                lines[" ".join(found.group(1).split())] = part
        self.assertEqual(set(lines), set(usage), (sorted(lines), sorted(usage)))
        for command, text in usage.items():
            wanted = set(re.findall(r"--[a-z][a-z-]*", text.split(" ", 3)[-1] if command.startswith("rotate --")
                                    else text)) - {"--json", "--json-lines", command}
            with self.subTest(command=command):
                self.assertEqual({o for o in wanted if o not in re.findall(r"--[a-z][a-z-]*", lines[command])},
                                 set(), lines[command])
        shipped = {line.split(None, 5)[5].removeprefix(".") for line in subprocess.run(
            ["dpkg-deb", "-c", str(self.deb)], stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()}
        for page, text in man.items():
            for path in re.findall(r"/usr/share/doc/tarvolin/[\w.-]+", text):
                self.assertIn(path, shipped, page)
        self.assertIn("/usr/share/doc/tarvolin/admin.md", shipped)


def missing_requirement(commands=(("lintian", "lintian"), ("dpkg-shlibdeps", "dpkg-dev"), ("dpkg-deb", "dpkg"))):
    missing = [p for c, p in commands if not shutil.which(c)]
    return f"missing Debian packages: install with: sudo apt-get install {' '.join(missing)}" if missing else None


if __name__ == "__main__":
    if sys.argv[1:2] == ["--make"]:
        # The fixture deb_package_build: the package that the tests after it read.
        runner.exit_if_missing("deb_package_build", missing_requirement(
            (("file", "file"), ("dpkg-shlibdeps", "dpkg-dev"), ("dpkg-deb", "dpkg"))))
        print(build_package(sys.argv[2]))
        sys.exit(0)
    runner.exit_if_missing("deb_package", missing_requirement())
    runner.test_main(globals(), "--build")
