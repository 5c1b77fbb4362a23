"""A key file and a token made by one build are read by the other."""
import tempfile
import time
import unittest
from pathlib import Path

from harness import runner


def peer_program(name):
    build = Path(ARGS.peer_build)
    for candidate in (build / (name + ".exe"), build / name, build / "tests" / (name + ".exe"),
                      build / "tests" / name):
        if candidate.exists():
            return str(candidate)
    raise FileNotFoundError(f"{name} not built in {build}")


class CrossBuild(unittest.TestCase):
    def test_key_and_token_both_ways(self):
        builds = [(ARGS.keygen, ARGS.token_tool),
                  (peer_program("tarvolin_keygen"), peer_program("token_tool"))]
        with tempfile.TemporaryDirectory() as tmp:
            for maker, (keygen, _) in enumerate(builds):
                key = Path(tmp) / f"key{maker}"
                status, _, err = runner.run(keygen, [key])
                self.assertEqual(status, 0, err)
                hexes = {runner.run(tool, ["key", key])[1] for _, tool in builds}
                self.assertEqual(len(hexes), 1, hexes)
                now = str(int(time.time()))
                for issuer, reader in ((0, 1), (1, 0)):
                    status, token, err = runner.run(builds[issuer][1], ["issue", key, "jsmith", now])
                    self.assertEqual(status, 0, err)
                    status, out, err = runner.run(builds[reader][1], ["read", key, token.strip().decode()])
                    self.assertEqual((status, out), (0, f"version=1.0 user=jsmith ctime={now}\r\n".encode()))

    def test_key_check_values_compare_keys_across_builds(self):
        import json
        import shutil
        admins = [ARGS.admin, peer_program("tarvolin_admin")]
        keygens = [ARGS.keygen, peer_program("tarvolin_keygen")]

        def check_value(admin, key):
            status, out, err = runner.run(admin, ["key-info", key, "--json"])
            self.assertIn(status, (0, 1), err)  # 1: a warning about who may read it
            return json.loads(out)["check_value"]

        with tempfile.TemporaryDirectory() as tmp:
            keys = []
            for maker, keygen in enumerate(keygens):
                keys.append(Path(tmp) / f"key{maker}")
                self.assertEqual(runner.run(keygen, [keys[-1]])[0], 0)
            copy = Path(tmp) / "copy"
            shutil.copy(keys[0], copy)
            values = [[check_value(admin, key) for key in (keys[0], keys[1], copy)] for admin in admins]
            self.assertEqual(values[0], values[1])      # both builds say the same of each file
            self.assertNotEqual(values[0][0], values[0][1])  # two generated keys differ
            self.assertEqual(values[0][0], values[0][2])     # a copy is the same key


if __name__ == "__main__":
    runner.test_main(globals(), "--keygen", "--token-tool", "--admin", "--peer-build")
