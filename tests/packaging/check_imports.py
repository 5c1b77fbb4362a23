"""The Windows executables and DLLs import only KERNEL32.dll and msvcrt.dll."""
import argparse
import re
import subprocess
import sys
import unittest

ALLOWED = {"kernel32.dll", "msvcrt.dll"}


class Imports(unittest.TestCase):
    def test_only_the_operating_system(self):
        for binary in ARGS.binaries:
            dump = subprocess.run([ARGS.objdump, "-p", binary], check=True, stdout=subprocess.PIPE,
                                  text=True).stdout
            names = {n.lower() for n in re.findall(r"DLL Name: (\S+)", dump)}
            self.assertIn("kernel32.dll", names, binary)
            self.assertLessEqual(names, ALLOWED, binary)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("binaries", nargs="+")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
