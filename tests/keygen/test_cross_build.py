"""A key file and a token made by one build are read by the other."""
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import runner  # noqa: E402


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


if __name__ == "__main__":
    runner.test_main(globals(), "--keygen", "--token-tool", "--peer-build")
