"""The install directory that the process tests share (their
--install-root): where a test class finds it, how the programs name its
files, and a fresh one with a key file for each test."""
import shutil
import unittest
from pathlib import Path

from harness import layout, reference, runner


class InstallTest(unittest.TestCase):
    """A test case of a program that reads the install directory."""

    @classmethod
    def set_up_install(cls, program, install_root, wine_seconds=300):
        """The class's windows, root, key_file and key_name (the key file as
        the programs name it), the wine server kept for `program`."""
        runner.keep_wineserver(program, wine_seconds)
        cls.windows = runner.is_windows(program)
        cls.root = Path(install_root)
        cls.key_file = cls.root / layout.KEY_FILE
        cls.key_name = cls.program_name(layout.KEY_FILE)

    @classmethod
    def tearDownClass(cls):
        """The settings file and the lists removed, which change what the
        CGI answers: the next test of the shared install directory (the
        sign-on stack among them) finds none of this class's."""
        root = getattr(cls, "root", None)
        for relative in (layout.SETTINGS_FILE, layout.PROXY_LIST, layout.JUNCTION_LIST) if root else ():
            try:
                (root / relative).unlink()
            except FileNotFoundError:
                pass
        super().tearDownClass()

    @classmethod
    def program_name(cls, relative):
        """The file `relative` of the install directory as the programs
        name it."""
        return layout.program_name(cls.root, relative, cls.windows)

    def renew_install(self, key, *folders):
        """The install directory emptied and holding only the key file with
        the 24 bytes `key`, and the folders `folders` (relative to it)."""
        shutil.rmtree(self.root, ignore_errors=True)
        self.key_file.parent.mkdir(parents=True)
        for folder in folders:
            (self.root / folder).mkdir(parents=True, exist_ok=True)
        self.key_file.write_text(reference.b64encode(key))
