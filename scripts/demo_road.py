"""The demo's account of one logon for the gateway double's answer page
(demo/road.py). See `--help`."""
import import_path  # noqa: F401  (tests/ and demo/ on the import path)
from demo.road import main

if __name__ == "__main__":
    main()
