"""The sign-on fleet's long form: the test tests/e2e/test_fleet.py with a
longer measurement at 1, 8 and --clients clients, the procedures waiting
the whole maximum token age (and 5 s), faults of a quarter of --seconds
(3 s at least) and two seconds between the hosts of a rotation. It prints
every count and exits 1 when a check failed.

  python3 scripts/fleet.py --build build/native --dir build/native/fleet
  python3 scripts/fleet.py --build build/native --dir build/native/fleet --clients 32 --seconds 300
"""
import argparse
import os
import sys

import import_path

TEST = import_path.ROOT / "tests" / "e2e" / "test_fleet.py"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a native or Windows build folder")
    parser.add_argument("--dir", required=True, help="the fleet's own folder")
    parser.add_argument("--clients", type=int, default=32, help="concurrent clients of the load (default 32)")
    parser.add_argument("--seconds", type=float, default=60, help="seconds of each measurement (default 60)")
    parser.add_argument("--max-life", type=int, default=1, help="~kx_auth_token_max_life in minutes (default 1)")
    parser.add_argument("--pause", type=float, default=2, help="seconds between the hosts of a rotation")
    args = parser.parse_args()
    command = [sys.executable, str(TEST), "--build", args.build, "--dir", args.dir, "--clients", str(args.clients),
               "--seconds", str(args.seconds), "--max-life", str(args.max_life), "--wait", str(args.max_life * 60 + 5),
               "--fault-seconds", str(max(3.0, args.seconds / 4)), "--pause", str(args.pause)]
    os.execve(sys.executable, command, dict(os.environ, PYTHONPATH=import_path.PYTHONPATH, PYTHONUNBUFFERED="1"))


if __name__ == "__main__":
    main()
