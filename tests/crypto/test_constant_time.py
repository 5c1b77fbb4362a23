"""The code that handles secrets, run under valgrind's memcheck with the
secret bytes marked undefined (ct_probe CASE): memcheck reports every branch
and every memory address that depends on them.

  clean   Ed25519 key derivation and signing (seed, expanded scalar, nonce),
          equal_constant_time, the 2.0 seal key and seal (HMAC-SHA-256 under
          the 24 key bytes) and the seal's check in OpenSealedToken, the
          seal states kept between logons, found by the key's bytes, and the
          key readers' reading of a first line, a key file's
          (key_file_line_bytes) and the signing key file's
          (sign_file_line_key): no report.
  flagged deliberate_branch and deliberate_index, an early exit at the first
          differing secret byte and a table entry chosen by a secret byte, put
          in on purpose: they must be reported, or the check proves nothing.
          The table decoder that reads every other text (b64_decode) on a
          key file's line: it looks up each character. And the
          DES key schedule of the 24 key bytes, a known finding: it selects
          its PC-1 and PC-2 table entries by key bits, so the cache lines it
          reads depend on the key (and DES itself indexes its S-box tables by
          key-mixed data). A schedule that passes makes this test fail, so
          that the finding is then struck off here.

Exit status 77 (skipped) where valgrind is not installed, or the probe could
not be built for want of valgrind/memcheck.h.
  test_constant_time.py --probe PROBE --probe-fe32 PROBE_FE32"""
import argparse
import re
import shutil
import subprocess
import sys
import unittest

SKIPPED = 77
CLEAN = ["ed25519_public_key", "ed25519_sign", "equal_constant_time", "seal_key", "seal_open", "seal_cache",
         "key_file_line", "sign_file_line"]
# Ed25519 also in the ten 26- and 25-bit limbs of the 32-bit build, with
# which the Windows build signs (x86-64 builds sign with 51-bit limbs).
CLEAN_FE32 = ["ed25519_public_key", "ed25519_sign"]
# Each with what memcheck must say, and where.
BRANCH = "Conditional jump or move depends on uninitialised value"
ADDRESS = "Use of uninitialised value of size"
FLAGGED = [("deliberate_branch", BRANCH, "leaky_equal"), ("deliberate_index", ADDRESS, "leaky_lookup"),
           ("b64_decode_table", ADDRESS, "table_kind"), ("des_key_schedule", ADDRESS, "expand_key")]


def memcheck(case, probe=None):
    """memcheck's error count for one case, and its report."""
    done = subprocess.run(["valgrind", "--tool=memcheck", "--error-exitcode=0", "--track-origins=yes",
                           "--num-callers=8", probe or ARGS.probe, case],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    report = done.stderr.decode(errors="replace")
    found = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    if done.returncode != 0 or not found:
        raise AssertionError(f"{case}: exit status {done.returncode}\n{report}")
    return int(found.group(1)), report


class ConstantTime(unittest.TestCase):
    def test_secret_code_takes_no_branch_or_address_from_the_secret(self):
        for case in CLEAN:
            with self.subTest(case=case):
                errors, report = memcheck(case)
                print(f"{case}: {errors} errors")
                self.assertEqual(errors, 0, report)
        for case in CLEAN_FE32:
            with self.subTest(case=case, limbs="32-bit"):
                errors, report = memcheck(case, ARGS.probe_fe32)
                print(f"{case} (32-bit limbs): {errors} errors")
                self.assertEqual(errors, 0, report)

    def test_a_secret_dependent_branch_or_index_is_reported(self):
        for case, kind, where in FLAGGED:
            with self.subTest(case=case):
                errors, report = memcheck(case)
                print(f"{case}: {errors} errors (expected)")
                self.assertGreater(errors, 0, report)
                self.assertRegex(report, kind + r".*\n==\d+==    at 0x[0-9A-F]+: .*\b" + where + r"\b")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--probe-fe32", required=True)
    ARGS, rest = parser.parse_known_args()
    if not shutil.which("valgrind"):
        print("skipped: valgrind is not installed (Debian package valgrind)")
        sys.exit(SKIPPED)
    if ARGS.probe == "none":
        print("skipped: valgrind/memcheck.h not found at configure time (Debian package valgrind)")
        sys.exit(SKIPPED)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
