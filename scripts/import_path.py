"""Puts the Python side's folders first on the import path, as CMake's
PYTHONPATH does for the tests: tests/ (the package harness) and the source
root (the package demo). A script run by hand
imports this first:

    import import_path  # noqa: F401  (scripts/; bench/ puts scripts/ first)
"""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

for folder in (ROOT, ROOT / "tests"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
