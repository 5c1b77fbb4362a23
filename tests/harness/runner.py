"""Runs a built program as a process, natively or under wine, with exact bytes."""
import argparse
import os
import shlex
import subprocess
import sys
import unittest
from pathlib import Path

# Runs a Windows program under wine in a test prefix of its own.
WINE_RUN = Path(__file__).resolve().parent / "wine-run.sh"


def build_folder(program):
    """The build folder (the one with CMakeCache.txt) that holds `program`."""
    build = Path(program).resolve().parent
    while build != build.parent and not (build / "CMakeCache.txt").exists():
        build = build.parent
    return build


def test_prefix(build):
    """The wine prefix that a test runs the Windows build `build` in: the
    test's own (TARVOLIN_WINEPREFIX, which ctest gives each test that writes
    the install directory), or else the build's."""
    own = os.environ.get("TARVOLIN_WINEPREFIX")
    return Path(own) if own else Path(build) / "wineprefix"


def runner_for(program, prefix=None):
    """The command prefix that runs `program`: wine for a Windows build, in
    `prefix` or else the test's prefix (test_prefix)."""
    program = str(program)
    if program.lower().endswith(".exe"):
        if prefix is None:
            prefix = test_prefix(build_folder(program))
        return [str(WINE_RUN), str(prefix)]
    return shlex.split(os.environ.get("TARVOLIN_RUNNER", ""))


def keep_wineserver(program, seconds=30):
    """Starts the prefix's wine server for `program` and keeps it a while, so
    that a process started under limits does not have to start it itself."""
    command = runner_for(program)
    if len(command) < 2:
        return
    env = dict(os.environ, WINEPREFIX=command[1], WINEDEBUG="-all")
    subprocess.run([command[0], command[1], "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    subprocess.run(["wineserver", f"-p{seconds}"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def run(program, args=(), env=None, cwd=None, timeout=120, stdin=b"", prefix=None):
    """Runs the program; returns (exit status, stdout bytes, stderr bytes).

    With `env` given, the program sees only those variables (wine itself
    still gets what it needs to start). A Windows program runs in `prefix`,
    or else its build's test prefix."""
    command = runner_for(program, prefix) + [str(program)] + [str(a) for a in args]
    if env is not None:
        base = {}
        if command[0] != str(program):
            for name in ("HOME", "PATH", "USER", "TMPDIR"):
                if name in os.environ:
                    base[name] = os.environ[name]
        base.update(env)
        env = base
    done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=cwd, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def is_windows(program):
    return str(program).lower().endswith(".exe")


def exit_if_missing(test, problem):
    """Stops the test `test` at once when `problem` (what the machine
    lacks, naming the commands that install it) is not None."""
    if problem:
        sys.exit(f"{test}: {problem}")


def test_main(module_globals, *required):
    """Runs a test script's unittest cases with its required options (such as
    "--cgi") parsed into the script's global ARGS."""
    parser = argparse.ArgumentParser()
    for option in required:
        parser.add_argument(option, required=True)
    args, rest = parser.parse_known_args()
    module_globals["ARGS"] = args
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
