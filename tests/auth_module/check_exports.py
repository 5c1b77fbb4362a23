"""The module exports exactly its four entry points: undecorated names and,
on Windows, the convention in which the called function removes its
arguments (ret with the argument bytes). And it holds no code that signs a
3.0 token."""
import argparse
import re
import subprocess
import sys
import unittest

ENTRY_POINTS = {"XGDKExtInitModule": 4, "XGDKExtSubmit": 32, "XGDKExtFreeContext": 8, "XGDKExtShutdown": 4}


def output(command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


class Exports(unittest.TestCase):
    maxDiff = None

    def test_exactly_the_four_entry_points(self):
        if ARGS.platform == "windows":
            dump = output([ARGS.objdump, "-p", ARGS.library])
            table = dump[dump.index("[Ordinal/Name Pointer] Table"):]
            names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table, re.M)
        else:
            names = [line.split()[-1] for line in output(["nm", "-D", "--defined-only", ARGS.library]).splitlines()
                     if line.split()[-2:-1] != ["A"]]
        self.assertEqual(sorted(names), sorted(ENTRY_POINTS))

    def test_holds_no_signing_code(self):
        # A gateway host can check a 3.0 token but never make one: not only
        # does it hold no signing key, the module has no code that signs.
        # Both builds keep the module's own symbol table (the ELF .symtab,
        # the PE COFF table), local functions and tables included; on PE an
        # object that is linked in keeps every function it holds (its one
        # unwind table names them all), so signing must sit in objects of
        # its own that nothing in the module calls.
        symbols = output([ARGS.objdump, "-t", "-C", ARGS.library])
        self.assertRegex(symbols, r"\bed25519_verify\(", "no symbol table to look at")
        signing = [r"\b%s(\[abi:\w+\])?\(" % name for name in (
            "ed25519_sign", "ed25519_public_key", "ge_scalarmult_base_encode", "select_base",
            "IssueSignedToken", "IssueBoundToken", "read_signing_key")]
        # The fixed-base table that only signing and key derivation read.
        signing.append(r"\bBASE_COMB\b")
        found = [line.strip() for line in symbols.splitlines() if any(re.search(p, line) for p in signing)]
        self.assertEqual(found, [])

    def test_called_function_removes_its_arguments(self):
        if ARGS.platform != "windows":
            self.skipTest("a calling convention of 32-bit Windows")
        dump = output([ARGS.objdump, "-d", ARGS.library])
        for name, size in ENTRY_POINTS.items():
            body = re.search(r"<_?%s(@\d+)?>:\n(.*?)\n\n" % name, dump, re.S)
            self.assertIsNotNone(body, name)
            returns = re.findall(r"\bret\s+\$0x([0-9a-f]+)", body.group(2))
            self.assertTrue(returns, name)
            self.assertEqual({int(r, 16) for r in returns}, {size}, name)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", required=True)
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("library")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
