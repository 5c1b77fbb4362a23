"""The local sign-on stack on loopback (demo/stack.py): nginx, lighttpd
running tarvolin_cgi, the gateway double. See `--help`.

  python3 scripts/stack.py --build build/native --dir stack/native            serve until Ctrl-C
  python3 scripts/stack.py --build build/native --dir stack/native --once jsmith:secret
"""
import import_path  # noqa: F401  (tests/ and demo/ on the import path)
from demo.stack import main

if __name__ == "__main__":
    main()
