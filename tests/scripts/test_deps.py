"""scripts/deps.sh's need_packages as an ordinary user: the message that
names what to install. dpkg-query, dpkg and id are stand-ins here, so that
nothing is installed whoever runs the test."""
import os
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


class NeedPackagesAsUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.TemporaryDirectory(prefix="deps-")
        for name, body in FAKES.items():
            path = Path(cls.bin.name) / name
            path.write_text("#!/bin/sh\n" + body)
            path.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        cls.bin.cleanup()

    def need(self, *packages):
        env = {"PATH": f"{self.bin.name}:/usr/bin:/bin", "LANG": "C"}
        done = subprocess.run(["sh", "-c", '. scripts/deps.sh && need_packages "$@"', "sh", *packages], cwd=ROOT,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
        return done.stderr.decode().splitlines()

    def test_servers_named_in_the_note(self):
        cases = [
            (["nginx", "lighttpd", "apache2"], "nginx, lighttpd and apache2"),
            (["cmake", "apache2", "nginx"], "nginx and apache2"),
            (["lighttpd"], "lighttpd"),
        ]
        for packages, names in cases:
            with self.subTest(packages=packages):
                lines = self.need(*packages)
                self.assertEqual(lines[0], "Missing Debian packages: " + " ".join(packages))
                self.assertEqual(lines[1], "Install them with: sudo apt-get install " + " ".join(packages))
                self.assertEqual(lines[2], f"Note: that also starts {names} as system services on port 80, "
                                           "now and at every boot.")

    def test_no_note_without_a_server(self):
        lines = self.need("cmake", "wine32:i386", "cmake")
        self.assertEqual(lines, ["Missing Debian packages: cmake wine32:i386",
                                 "First: sudo dpkg --add-architecture i386 && sudo apt-get update",
                                 "Install them with: sudo apt-get install cmake wine32:i386"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
