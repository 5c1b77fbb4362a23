"""scripts/deps.sh as an ordinary user: the message that names what to
install, the demo's (scripts/demo.sh), and the npm call; and the end of
scripts/test.sh's run, which names the failed tests of each build. dpkg-query,
dpkg, id, npm, node, cmake and ctest are stand-ins here, so that nothing is
installed or built whoever runs the test."""
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKES = {
    "id": 'echo 1000\n',
    "dpkg-query": 'exit 1\n',  # nothing is installed
    "dpkg": 'exit 0\n',  # no foreign architecture
}


def fake_bin(folder, fakes):
    for name, body in fakes.items():
        path = Path(folder) / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)


def run_sh(bin_folder, script, *args, cwd=ROOT):
    env = {"PATH": f"{bin_folder}:/usr/bin:/bin", "LANG": "C"}
    return subprocess.run(["sh", "-c", script, "sh", *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


class NeedPackagesAsUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.TemporaryDirectory(prefix="deps-")
        fake_bin(cls.bin.name, FAKES)

    @classmethod
    def tearDownClass(cls):
        cls.bin.cleanup()

    def need(self, *packages, script='. scripts/deps.sh && need_packages "$@"'):
        done = run_sh(self.bin.name, script, *packages)
        self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
        return done.stderr.decode().splitlines()

    def test_servers_named_in_the_note(self):
        cases = [
            (["nginx", "lighttpd", "apache2"], "nginx, lighttpd and apache2", "nginx lighttpd apache2"),
            (["cmake", "apache2", "nginx"], "nginx and apache2", "nginx apache2"),
            (["lighttpd"], "lighttpd", "lighttpd"),
        ]
        for packages, names, services in cases:
            with self.subTest(packages=packages):
                lines = self.need(*packages)
                self.assertEqual(lines, [
                    "Missing Debian packages: " + " ".join(packages),
                    "Install them with: sudo apt-get install " + " ".join(packages) + " (as root, without sudo)",
                    f"Note: that also starts {names} as system services on port 80, now and at every boot.",
                    "To keep them stopped, run before the install (where there is no /usr/sbin/policy-rc.d yet;",
                    "as root, without sudo):",
                    "  printf '#!/bin/sh\\nexit 101\\n' | sudo tee /usr/sbin/policy-rc.d >/dev/null && "
                    "sudo chmod +x /usr/sbin/policy-rc.d",
                    "and after the install: sudo rm /usr/sbin/policy-rc.d (as root, without sudo)",
                    f"and where systemd runs: sudo systemctl disable {services} (as root, without sudo)",
                    f"(if they already run, where systemd runs: sudo systemctl disable --now {services})"])

    def test_no_note_without_a_server(self):
        lines = self.need("cmake", "wine32:i386", "cmake")
        self.assertEqual(lines, ["Missing Debian packages: cmake wine32:i386",
                                 "First: sudo dpkg --add-architecture i386 && sudo apt-get update "
                                 "(as root, without sudo)",
                                 "Install them with: sudo apt-get install cmake wine32:i386 (as root, without sudo)"])

    def test_the_demo_asks_for_its_own_and_names_the_test_commands(self):
        # The demo's stack is nginx and lighttpd: no apache2 (the deployment
        # configurations' test uses it), and a line naming what the test
        # command needs beyond the demo's packages.
        done = run_sh(self.bin.name, '. scripts/deps.sh && printf "%s\\n" "$BUILD_PACKAGES" "$WINDOWS_PACKAGES"')
        build, windows = done.stdout.decode().splitlines()
        for args, demo in (([], build + " nginx lighttpd"), (["--windows"], f"{build} nginx lighttpd {windows}")):
            with self.subTest(args=args):
                lines = self.need(*args, script='exec scripts/demo.sh "$@"')
                self.assertEqual(lines[0], "Missing Debian packages: " + demo)
                note = "The test command (scripts/test.sh) needs more packages: "
                notes = [line for line in lines if line.startswith(note)]
                self.assertEqual(len(notes), 1, lines)
                self.assertNotIn("apache2", "\n".join(lines[:lines.index(notes[0])]))
                more = notes[0][len(note):].split()
                self.assertIn("apache2", more)
                self.assertIn("chromium", more)
                self.assertFalse(set(more) & set(demo.split()), notes[0])
                # The 32-bit wine among them (not the demo's own) needs its architecture first.
                step = "For those: First: sudo dpkg --add-architecture i386 && sudo apt-get update (as root, without sudo)"
                self.assertEqual(lines[lines.index(notes[0]) + 1:], [step] if "wine32:i386" in more else [])
                self.assertEqual("wine32:i386" in more, not args)

    def test_npm_without_its_update_notice(self):
        with tempfile.TemporaryDirectory(prefix="deps-npm-") as work:
            (Path(work) / "tests/e2e").mkdir(parents=True)
            shutil.copy(ROOT / "tests/e2e/package-lock.json", Path(work) / "tests/e2e")
            fake_bin(work, {"npm": 'echo "$@" >"$NPM_ARGS"; mkdir -p node_modules\n'})
            args = Path(work) / "npm-args"
            done = run_sh(work, f'NPM_ARGS={args} && export NPM_ARGS && . {ROOT}/scripts/deps.sh && need_npm_packages',
                          cwd=work)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("--update-notifier=false", args.read_text().split())
            self.assertEqual(args.read_text().split()[0], "ci")


class TestCommandReport(unittest.TestCase):
    """scripts/test.sh in a copy of the scripts, with cmake and ctest stand-ins:
    a build whose configure fails, one whose tests fail, one that passes."""

    def test_failed_tests_by_build_and_the_rerun_line(self):
        with tempfile.TemporaryDirectory(prefix="test-sh-") as work:
            work = Path(work)
            shutil.copytree(ROOT / "scripts", work / "scripts")
            (work / "tests/e2e/node_modules").mkdir(parents=True)
            for target in ("tests/e2e/package-lock.json", "tests/e2e/node_modules/.installed-lock"):
                shutil.copy(ROOT / "tests/e2e/package-lock.json", work / target)
            bin_folder = work / "bin"
            bin_folder.mkdir()
            fake_bin(bin_folder, {
                "id": 'echo 1000\n',
                "dpkg-query": 'echo installed\n',
                "node": 'echo 20\n',
                "npm": 'exit 0\n',
                "nproc": 'echo 2\n',
                # configure of windows fails; the rest builds
                "cmake": f'echo "$*" >>{work}/cmake-calls\n'
                         'case "$*" in "--preset windows"*) echo "no compiler"; exit 1 ;; esac\n',
                # native: two tests fail and one is skipped, with its reason in
                # ctest's log; sanitize passes (with an old list of failures left over)
                "ctest": 'f=build/$2/Testing/Temporary; mkdir -p $f; echo "ctest $*"\n'
                         'case $2 in native) printf "16:fleet\\n17:demo_once\\n" >$f/LastTestsFailed.log\n'
                         '  printf "22/27 Testing: guide\\nOutput:\\n---\\nskipped: the roots need root\\n'
                         '<end of output>\\n23/27 Testing: fleet\\nOutput:\\n---\\n'
                         'setUpClass (F) ... skipped \'no namespace\'\\n\\nOK (skipped=1)\\n<end of output>\\n" >$f/LastTest.log\n'
                         '  printf "The following tests did not run:\\n\\t 22 - guide (Skipped)\\n\\t 23 - fleet (Skipped)\\n"\n'
                         '  exit 8 ;;\n'
                         'sanitize) echo "3:old" >$f/LastTestsFailed.log ;; esac\n',
            })
            done = run_sh(bin_folder, 'exec scripts/test.sh "$@"', "windows", "native", "sanitize", cwd=work)
            out = done.stdout.decode()
            self.assertEqual(done.returncode, 1, out + done.stderr.decode())
            lines = out.splitlines()
            for line in ("building windows (log: build-windows.log)", "building native (log: build-native.log)",
                         "testing native", "no compiler"):
                self.assertIn(line, lines)
            # The native build is configured for the cross-build tests, beside a Windows build.
            calls = work / "cmake-calls"
            self.assertIn(f"--preset native -DTARVOLIN_TESTS=ON -DTARVOLIN_PEER_BUILD={work}/build/windows",
                          calls.read_text().splitlines())
            self.assertEqual(lines[-8:], [
                "Skipped tests, with the reason each gave:",
                "native: guide: skipped: the roots need root",
                "native: fleet: skipped: no namespace",
                "FAILED: windows(build) native",
                "Failed tests by build:",
                "windows: the build failed (log: build-windows.log)",
                "native: fleet demo_once ",
                "  rerun: ctest --preset native --rerun-failed --output-on-failure"])
            self.assertTrue((work / "build-windows.log").exists())
            self.assertFalse((work / "build-sanitize.log").exists())

            # Only the native build: configured without a peer build.
            calls.unlink()
            done = run_sh(bin_folder, 'exec scripts/test.sh native', cwd=work)
            self.assertEqual(done.returncode, 1)
            self.assertIn("--preset native -DTARVOLIN_TESTS=ON", calls.read_text().splitlines())
            done = run_sh(bin_folder, 'exec scripts/test.sh sanitize', cwd=work)
            self.assertEqual((done.returncode, done.stdout.decode().splitlines()[-1]),
                             (0, "All builds passed their tests."))
            done = run_sh(bin_folder, 'exec scripts/test.sh nonesuch', cwd=work)
            self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
