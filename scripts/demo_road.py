"""The demo's account of one logon for the gateway double's answer page
(harness.demo). See `--help`."""
from harness.demo import main

if __name__ == "__main__":
    main()
