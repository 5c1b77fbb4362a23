"""The sign-on fleet's long form (harness.fleet; its short form is the test
tests/e2e/test_fleet.py). See `--help`.

  python3 scripts/fleet.py --build build/native --dir build/native/fleet
  python3 scripts/fleet.py --build build/native --dir build/native/fleet --clients 32 --seconds 300
"""
import import_path  # noqa: F401  (tests/ on the import path)
from harness.fleet import main

if __name__ == "__main__":
    main()
