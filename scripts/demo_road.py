"""The demo's account of one logon for the gateway double's answer page
(harness.demo). See `--help`."""
import import_path  # noqa: F401  (tests/ on the import path)
from harness.demo import main

if __name__ == "__main__":
    main()
