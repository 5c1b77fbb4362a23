"""Every Windows program and the DLL carries a version resource with the
package version: read back with icoutils' wrestool (the raw VS_VERSIONINFO
block, parsed here from its published layout) and listed by objdump -p. The
DLL carries the central log's message table too."""
import argparse
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

from harness import runner

FIXED_SIGNATURE = 0xFEEF04BD
VFT_APP, VFT_DLL = 1, 2


def align(offset):
    return (offset + 3) & ~3


def parse_block(data, offset=0):
    """One version block (wLength, wValueLength, wType, szKey, value,
    children) at `offset`: (key, value, children). A text value (wType 1) is
    a str, counted in 16-bit units; a binary one bytes."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    at = align(key_end + 2)
    if kind == 1:
        value = data[at:at + 2 * value_length].decode("utf-16-le").rstrip("\0")
        at = align(at + 2 * value_length)
    else:
        value = data[at:at + value_length]
        at = align(at + value_length)
    children = []
    while at < end:
        child = parse_block(data, at)
        children.append(child[:3])
        at = align(at + child[3])
    return key, value, children, length


def version_info(binary):
    """The fixed file info's fields and the strings of the version resource."""
    raw = subprocess.run(["wrestool", "-x", "--raw", "--type=16", str(binary)], check=True, stdout=subprocess.PIPE).stdout
    key, fixed, children, _ = parse_block(raw)
    assert key == "VS_VERSION_INFO", key
    fields = struct.unpack_from("<13I", fixed)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update({name: value for name, value, _ in values})
    return fields, strings


class VersionResources(unittest.TestCase):
    def test_package_version_in_every_binary(self):
        major, minor, build = (int(n) for n in ARGS.version.split("."))
        for binary in map(Path, ARGS.binaries):
            with self.subTest(binary=binary.name):
                listed = subprocess.run(["wrestool", "-l", str(binary)], check=True, stdout=subprocess.PIPE,
                                        text=True).stdout
                self.assertRegex(listed, r"--type=16 --name=1 ")
                dump = subprocess.run([ARGS.objdump, "-p", str(binary)], check=True, stdout=subprocess.PIPE,
                                      text=True).stdout
                self.assertRegex(dump, r"Entry: ID: 0x0*10\b")  # the resource directory's type 16 (RT_VERSION)
                fields, strings = version_info(binary)
                (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_kind, file_type,
                 _, _, _) = fields
                self.assertEqual(signature, FIXED_SIGNATURE)
                words = ((major << 16) | minor, build << 16)
                self.assertEqual((file_ms, file_ls), words)
                self.assertEqual((product_ms, product_ls), words)
                self.assertEqual((flags, os_kind), (0, 0x40004))
                self.assertEqual(file_type, VFT_DLL if binary.suffix == ".dll" else VFT_APP)
                self.assertEqual(strings["FileVersion"], ARGS.version)
                self.assertEqual(strings["ProductVersion"], ARGS.version)
                self.assertEqual(strings["OriginalFilename"], binary.name)
                self.assertEqual(strings["ProductName"], "tarvolin single sign-on")

    def test_module_message_table(self):
        """The event source's message file (the MSI names the module): event
        1 of the central log is its one string, "%1"."""
        for binary in map(Path, ARGS.binaries):
            if binary.suffix != ".dll":
                continue
            raw = subprocess.run(["wrestool", "-x", "--raw", "--type=11", str(binary)], check=True,
                                 stdout=subprocess.PIPE).stdout
            (blocks,) = struct.unpack_from("<I", raw)
            self.assertEqual(blocks, 1)
            low, high, at = struct.unpack_from("<III", raw, 4)
            self.assertEqual((low, high), (1, 1))
            length, flags = struct.unpack_from("<HH", raw, at)
            self.assertEqual(flags, 1)  # UTF-16
            self.assertEqual(raw[at + 4:at + length].decode("utf-16-le").rstrip("\0"), "%1\n")


if __name__ == "__main__":
    if not shutil.which("wrestool"):
        runner.exit_if_missing("windows_version_resources",
                               "missing Debian package: install with: sudo apt-get install icoutils")
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("binaries", nargs="+")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
