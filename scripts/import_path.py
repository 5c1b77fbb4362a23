"""Puts the Python side's folders first on the import path, as CMake's
PYTHONPATH does for the tests: tests/ (the package harness) and the source
root (the package demo). A script run by hand
imports this first:

    import import_path  # noqa: F401  (scripts/; bench/ puts scripts/ first)
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FOLDERS = (ROOT / "tests", ROOT)
# The same for a Python process started from here.
PYTHONPATH = os.pathsep.join(str(folder) for folder in FOLDERS)

for folder in reversed(FOLDERS):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
