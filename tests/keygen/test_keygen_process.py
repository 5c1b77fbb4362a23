"""tarvolin_keygen run as a process: console bytes, exit status, the key file."""
import base64
import fcntl
import hashlib
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import runner, seeds

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
GENERATING = b"Generating 3DES key. Please wait...\r\n"
FAILED_OPEN = b"Failed to open tarvolin.key file.\r\n"
OLD_KEY = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"
# SIDs that stand for every user of a machine: none may appear on a key file.
EVERYONE_SIDS = {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}


def decode_key(text):
    """An independent decoder: Python's base64 with "-" as the 63rd character."""
    return base64.b64decode(text, altchars=b"+-", validate=True)


def is_complete_key(text):
    return len(text) == 32 and all(c in ALPHABET for c in text) and len(decode_key(text)) == 24


def windows():
    return runner.is_windows(ARGS.keygen)


def unprivileged_ids():
    """The user and group to run as where directory permissions must count:
    nobody when the tests run as root (as CI does), else ourselves."""
    if os.geteuid() != 0:
        return None
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def unprivileged_program(tools, ids, program):
    """The command that runs `program` as `ids` (user, group): a copy of the
    program (and of the wine runner) in `tools`, which that user can reach
    wherever the build lies; under wine a prefix of that user's own (wine
    takes no prefix of another user), made on first use in the build folder
    (`rm -rf build` frees it with the rest), or in the temporary folder where
    that user cannot reach the build."""
    program = Path(shutil.copy2(program, tools))
    if not runner.is_windows(program):
        return [str(program)], None
    script = Path(shutil.copy2(Path(runner.__file__).parent / "wine-run.sh", tools))
    build = runner.build_folder(ARGS.keygen)
    reach = subprocess.run(["test", "-x", str(build)], user=ids[0], group=ids[1], extra_groups=[])
    if reach.returncode == 0:
        prefix = build / f"wineprefix-{ids[0]}"
    else:
        # One a build: another clone's run uses another.
        tag = hashlib.sha256(str(build).encode()).hexdigest()[:12]
        prefix = Path(tempfile.gettempdir()) / f"tarvolin-wineprefix-{ids[0]}-{tag}"
    lock = Path(str(prefix) + ".lock")
    prefix.mkdir(exist_ok=True)
    lock.touch()
    for path in (prefix, lock):
        os.chown(path, *ids)
    return [str(script), str(prefix), str(program)], dict(os.environ, HOME=str(prefix))


class Keygen(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="keygen-"))

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                if not os.path.islink(os.path.join(root, d)):
                    os.chmod(os.path.join(root, d), 0o700)
        shutil.rmtree(self.dir)

    def keygen(self, *args, **kw):
        return runner.run(ARGS.keygen, args, cwd=self.dir, **kw)

    def assert_only(self, *names, where=None):
        self.assertEqual(sorted(p.name for p in (where or self.dir).iterdir()), sorted(names))

    def snapshot(self):
        """Every entry under the test folder: its kind, and a file's bytes."""
        entries = {}
        for p in sorted(self.dir.rglob("*")):
            mode = p.lstat().st_mode
            entries[str(p.relative_to(self.dir))] = (stat.S_IFMT(mode), p.read_bytes() if stat.S_ISREG(mode) else None)
        return entries

    def start(self, args, cwd, ids=None, program=None):
        """Starts keygen (or `program`) in its own session, as `ids` (user,
        group) if given."""
        program = program or ARGS.keygen
        command, env = runner.runner_for(program) + [program], None
        kw = {}
        if ids:
            tools = self.dir / "tools"
            if not tools.exists():
                tools.mkdir()
                tools.chmod(0o755)
                self.unprivileged = {}
            if program not in self.unprivileged:
                self.unprivileged[program] = unprivileged_program(tools, ids, program)
            command, env = self.unprivileged[program]
            kw = dict(user=ids[0], group=ids[1], extra_groups=[])
        return subprocess.Popen(command + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, **kw)

    def run_keygen(self, args, cwd, ids=None, timeout=300, program=None):
        proc = self.start(args, cwd, ids, program)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err

    def test_no_argument_prints_usage(self):
        status, out, err = self.keygen()
        self.assertEqual(status, 0)
        self.assertEqual(err, b"")
        self.assertTrue(out.startswith(b"\r\nUsage: "), out)
        self.assertTrue(out.endswith(b" <key_filename>\r\n\r\n"), out)
        program = out[len(b"\r\nUsage: "):-len(b" <key_filename>\r\n\r\n")]
        if not runner.is_windows(ARGS.keygen):
            self.assertEqual(program, ARGS.keygen.encode())
        self.assertIn(b"tarvolin_keygen", program)
        self.assertNotIn(b"\n", program)
        self.assert_only()

    def test_paths_that_take_no_key_are_refused_at_once(self):
        """Every condition of the write is checked before sampling: only the
        failure message, and nothing under the folder changes."""
        (self.dir / "keydir").mkdir()
        os.mkfifo(self.dir / "fifo")
        cases = [("", "empty path"), ("no/such/dir/tarvolin.key", "missing directory"), ("keydir", "directory"),
                 ("keydir/", "name ending in a separator"), ("fifo", "FIFO")]
        if windows():
            cases += [("NUL", "device"), ("keydir\\", "name ending in a backslash")]
        else:
            os.symlink("loop2", self.dir / "loop1")
            os.symlink("loop1", self.dir / "loop2")
            os.symlink("no/such/dir/tarvolin.key", self.dir / "dangling")
            cases += [("loop1", "loop of links"), ("dangling", "link into a missing directory")]
            if os.geteuid() == 0:
                os.mknod(self.dir / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
                cases.append(("null", "device"))
        before = self.snapshot()
        for path, what in cases:
            with self.subTest(what, path=path):
                self.assertEqual(self.keygen(path), (1, b"", FAILED_OPEN))
                self.assertEqual(self.snapshot(), before)
        # A FIFO with a reader opens for writing.
        reader = os.open(self.dir / "fifo", os.O_RDONLY | os.O_NONBLOCK)
        try:
            with self.subTest("FIFO with a reader"):
                self.assertEqual(self.keygen("fifo"), (1, b"", FAILED_OPEN))
                self.assertEqual(self.snapshot(), before)
        finally:
            os.close(reader)

    def test_a_link_is_followed_and_stays(self):
        if windows():
            self.skipTest("symbolic links are POSIX's; the Windows build meets them only through wine")
        (self.dir / "etc").mkdir()
        (self.dir / "other").mkdir()
        existing = self.dir / "etc" / "tarvolin.key"
        existing.write_bytes(OLD_KEY)
        existing.chmod(0o640)
        cases = [  # the link, its text, the file that takes the key
            ("to-existing", "etc/tarvolin.key", "etc/tarvolin.key"),
            ("to-missing", "etc/new.key", "etc/new.key"),
            ("etc/relative", "../other/new.key", "other/new.key"),
            ("to-link", "to-existing", "etc/tarvolin.key"),
        ]
        for link, text, holder in cases:
            with self.subTest(link):
                os.symlink(text, self.dir / link)
                holder = self.dir / holder
                before = holder.read_bytes() if holder.exists() else None
                status, out, err = self.keygen(link)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, GENERATING + b"3DES key outputted into file " + link.encode() + b"\r\n")
                self.assertEqual(os.readlink(self.dir / link), text)
                key = holder.read_bytes()
                self.assertTrue(is_complete_key(key), key)
                self.assertNotEqual(key, before)
                self.assertEqual(stat.S_IMODE(holder.stat().st_mode), 0o640 if before else 0o600)
        self.assert_only("tarvolin.key", "new.key", "relative", where=self.dir / "etc")
        self.assert_only("new.key", where=self.dir / "other")
        self.assert_only("etc", "other", "to-existing", "to-missing", "to-link")

    def test_any_valid_file_name_takes_a_key(self):
        if windows():
            self.skipTest("names this long pass MAX_PATH, which the Windows file functions refuse")
        limit = os.pathconf(self.dir, "PC_NAME_MAX")
        for length in sorted({limit - 10, limit - 9, limit}):
            for old in (None, OLD_KEY):
                with self.subTest(length=length, replacing=old is not None):
                    key = self.dir / ("k" * length)
                    if old:
                        key.write_bytes(old)
                    status, out, err = self.keygen(key.name)
                    self.assertEqual((status, err), (0, b""))
                    self.assertTrue(is_complete_key(key.read_bytes()))
                    self.assertNotEqual(key.read_bytes(), old)
                    self.assert_only(key.name)
                    key.unlink()

    def test_a_directory_that_takes_no_new_file(self):
        """Where the directory refuses a new file or the move but the key file
        is writable, the complete new key goes over the old one in place (the
        same file, its owner and mode kept); where the file cannot be written
        either, the run is refused at once. Run as nobody when root, since
        root passes every permission."""
        ids = unprivileged_ids()
        self.dir.chmod(0o755)
        cases = [  # what, the directory's mode, whether the runner owns the file, the file's mode (None: no file)
            ("read-only directory", 0o555, True, 0o600),
            ("sticky directory, another user's file", 0o1777, False, 0o666),
            ("read-only directory, no file", 0o555, True, None),
            ("read-only directory, read-only file", 0o555, True, 0o400),
        ]
        for number, (what, dir_mode, own, file_mode) in enumerate(cases):
            with self.subTest(what):
                if not own and ids is None:
                    self.skipTest("a file of another user needs root to make")
                folder = self.dir / f"case{number}"
                folder.mkdir()
                key = folder / "tarvolin.key"
                if file_mode is not None:
                    key.write_bytes(OLD_KEY)
                    if own and ids:
                        os.chown(key, *ids)
                    key.chmod(file_mode)
                folder.chmod(dir_mode)
                before = key.stat() if file_mode is not None else None
                status, out, err = self.run_keygen(["tarvolin.key"], folder, ids)
                if file_mode is not None and file_mode & 0o200:
                    self.assertEqual((status, err), (0, b""))
                    self.assertEqual(out, GENERATING + b"3DES key outputted into file tarvolin.key\r\n")
                    after = key.stat()
                    self.assertEqual((after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)),
                                     (before.st_ino, before.st_uid, file_mode))
                    self.assertTrue(is_complete_key(key.read_bytes()))
                    self.assertNotEqual(key.read_bytes(), OLD_KEY)
                else:
                    self.assertEqual((status, out, err), (1, b"", FAILED_OPEN))
                    if file_mode is not None:
                        self.assertEqual(key.read_bytes(), OLD_KEY)
                self.assert_only(*([] if file_mode is None else ["tarvolin.key"]), where=folder)

    def test_runs_killed_at_random_moments(self):
        """Runs killed after a random delay: the key file always holds a whole
        key, old or new, and after the next complete run nothing but the key
        file is left. Both ways of writing: a replacement, and in place in a
        read-only directory."""
        runs = 20 if windows() else 30
        rng = seeds.seeded_random(self.id())
        ids = unprivileged_ids()
        self.dir.chmod(0o755)
        for what, run_ids, dir_mode in (("replaced", None, 0o755), ("in place", ids, 0o555)):
            with self.subTest(what):
                folder = self.dir / what.replace(" ", "-")
                folder.mkdir()
                key = folder / "tarvolin.key"
                key.write_bytes(OLD_KEY)
                if run_ids:
                    os.chown(key, *run_ids)
                key.chmod(0o600)
                folder.chmod(dir_mode)
                durations = []
                for _ in range(3):
                    started = time.monotonic()
                    self.assertEqual(self.run_keygen(["tarvolin.key"], folder, run_ids)[0], 0)
                    durations.append(time.monotonic() - started)
                duration = sorted(durations)[1]
                killed = 0
                left = set()
                for _ in range(runs):
                    previous = key.read_bytes()
                    proc = self.start(["tarvolin.key"], folder, run_ids)
                    time.sleep(rng.uniform(0, duration * 1.2))
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.communicate(timeout=120)
                    now = key.read_bytes()
                    self.assertTrue(is_complete_key(now), now)
                    if proc.returncode == -signal.SIGKILL:
                        killed += 1
                    else:
                        self.assertEqual(proc.returncode, 0)
                        self.assertNotEqual(now, previous)
                    left |= {p.name for p in folder.iterdir()} - {"tarvolin.key"}
                self.assertGreaterEqual(killed, 5, f"only {killed} of {runs} runs were killed")
                self.assertEqual(self.run_keygen(["tarvolin.key"], folder, run_ids)[0], 0)
                self.assert_only("tarvolin.key", where=folder)
                print(f"\n{what}: {killed} of {runs} runs killed within {duration * 1.2:.3f} s; "
                      f"left until the next run: {sorted(left) or 'nothing'}", file=sys.stderr)

    def test_killed_inside_the_write(self):
        """Killed on entering each call of the write: the old key stays whole;
        a new file without a name yet (O_TMPFILE) leaves nothing; a named one
        is gone after the next run."""
        if windows():
            self.skipTest("the calls are intercepted by preloading a library into a native process")
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY, 0o600))
            unnamed = True
        except OSError:
            unnamed = False  # this file system has no unnamed files: the next run cleans up
        env = dict(os.environ, LD_PRELOAD=ARGS.kill_at,
                   ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":"))
        for point, named in (("fsync", False), ("linkat", False), ("rename", True)):
            with self.subTest(point):
                folder = self.dir / point
                folder.mkdir()
                key = folder / "tarvolin.key"
                key.write_bytes(OLD_KEY)
                key.chmod(0o640)
                done = subprocess.run(runner.runner_for(ARGS.keygen) + [ARGS.keygen, "tarvolin.key"], cwd=folder,
                                      env=dict(env, TARVOLIN_KILL_AT=point), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(done.returncode, -signal.SIGKILL, done.stderr)
                self.assertEqual(done.stdout, GENERATING)
                self.assertEqual(key.read_bytes(), OLD_KEY)
                if unnamed and not named:
                    self.assert_only("tarvolin.key", where=folder)
                status, _, err = self.run_keygen(["tarvolin.key"], folder)
                self.assertEqual(status, 0, err)
                self.assertTrue(is_complete_key(key.read_bytes()))
                self.assertNotEqual(key.read_bytes(), OLD_KEY)
                self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o640)
                self.assert_only("tarvolin.key", where=folder)

    def test_only_temporary_files_of_ended_runs_are_removed(self):
        """A left-over temporary file is removed; one a running writer holds
        (locked), or any other name, is not."""
        if windows():
            self.skipTest("a Windows writer holds its temporary file open, which Python here cannot do as it does")
        names = [".tvkLive12", "tarvolin.key.tmpAbC123", ".tvkShort", ".tvk-bad-1", "notes.tmp"]
        for name in names + [".tvkStale1"]:
            (self.dir / name).write_bytes(OLD_KEY)
        with open(self.dir / ".tvkLive12", "rb") as live:
            fcntl.flock(live, fcntl.LOCK_EX)
            status, _, err = self.keygen("tarvolin.key")
        self.assertEqual(status, 0, err)
        self.assert_only("tarvolin.key", *names)

    def test_standard_output_that_fails_gives_status_1(self):
        """Before sampling nothing changes; once the key is on disk, the new
        key stays."""
        key = self.dir / "tarvolin.key"
        for args in ([], ["tarvolin.key"]):
            with self.subTest("disk full", args=args):
                key.write_bytes(OLD_KEY)
                with open("/dev/full", "wb") as full:
                    done = subprocess.run(runner.runner_for(ARGS.keygen) + [ARGS.keygen] + args, cwd=self.dir,
                                          stdout=full, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(key.read_bytes(), OLD_KEY)
                self.assert_only("tarvolin.key")
        with self.subTest("reader gone after the first line"):
            proc = self.start(["tarvolin.key"], self.dir)
            self.assertEqual(proc.stdout.readline(), GENERATING)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            proc.wait(timeout=120)
            self.assertEqual(proc.returncode, 1, err)
            self.assertTrue(is_complete_key(key.read_bytes()))
            self.assertNotEqual(key.read_bytes(), OLD_KEY)
            self.assert_only("tarvolin.key")

    def dacl_tool(self, args, folder, ids):
        return self.run_keygen(args, folder, ids, program=ARGS.dacl_tool)

    def dacl(self, name, folder, ids):
        """The file's DACL as the system reads it: whether it is protected,
        and its ACEs (type, flags, mask, SID) in order of their text."""
        status, out, err = self.dacl_tool(["show", name], folder, ids)
        self.assertEqual((status, err), (0, b""), out)
        lines = out.decode().strip().split("\r\n")
        return lines[0], sorted(lines[1:])

    def test_key_file_security_on_windows(self):
        """A new key file has a protected DACL for its owner, SYSTEM and
        Administrators alone; a replaced one keeps the DACL it had, also one
        that lets no one but SYSTEM write the file: its owner may replace
        that DACL, so the key generator replaces the file. Run as nobody as
        well when root, since root writes any file whatever its DACL."""
        if not windows():
            self.skipTest("DACLs are Windows'; the POSIX modes are tested above")
        self.dir.chmod(0o755)
        users = [("this user", None)]
        if unprivileged_ids():
            users.append(("nobody", unprivileged_ids()))
        for who, ids in users:
            with self.subTest(who):
                folder = self.dir / who.replace(" ", "-")
                folder.mkdir()
                if ids:
                    os.chown(folder, *ids)
                self.check_key_file_security(folder, ids)

    def check_key_file_security(self, folder, ids):
        status, user, _ = self.dacl_tool(["user"], folder, ids)
        self.assertEqual(status, 0)
        user = user.decode().strip()
        self.assertTrue(user.startswith("S-1-5-"), user)
        def make(name, data):
            (folder / name).write_bytes(data)
            if ids:
                os.chown(folder / name, *ids)

        # What this system keeps of that DACL, set through its own functions.
        make("reference", b"x")
        status, _, _ = self.dacl_tool(["set", "reference", f"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;FA;;;BA)"],
                                      folder, ids)
        self.assertEqual(status, 0)
        private = self.dacl("reference", folder, ids)
        (folder / "reference").unlink()
        self.assertFalse({ace.split()[-1] for ace in private[1]} & EVERYONE_SIDS, private)
        with self.subTest("new file"):
            self.assertEqual(self.run_keygen(["new.key"], folder, ids)[0], 0)
            self.assertEqual(self.dacl("new.key", folder, ids), private)
        for what, sddl in (("replaced file", "D:P(A;;FA;;;SY)(A;;FR;;;BU)"),
                           ("replaced file its owner may write", f"D:P(A;;FA;;;{user})(A;;FR;;;BU)")):
            with self.subTest(what):
                key = folder / "old.key"
                make(key.name, OLD_KEY)
                status, _, _ = self.dacl_tool(["set", "old.key", sddl], folder, ids)
                self.assertEqual(status, 0)
                before = self.dacl("old.key", folder, ids)
                status, out, err = self.run_keygen(["old.key"], folder, ids)
                self.assertEqual((status, err), (0, b""), out)
                self.assertEqual(self.dacl("old.key", folder, ids), before)
                self.assertTrue(is_complete_key(key.read_bytes()))
                self.assertNotEqual(key.read_bytes(), OLD_KEY)
                key.unlink()

    def test_success_writes_a_loadable_key(self):
        status, out, err = self.keygen("tarvolin.key", "ignored", "args")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(out, GENERATING + b"3DES key outputted into file tarvolin.key\r\n")
        text = (self.dir / "tarvolin.key").read_bytes()
        self.assertEqual(len(text), 32)
        self.assertTrue(all(c in ALPHABET for c in text), text)
        key = decode_key(text)
        self.assertEqual(len(key), 24)
        # The system's own reader loads it into the same 24 bytes.
        status, out, err = runner.run(ARGS.token_tool, ["key", self.dir / "tarvolin.key"])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, key.hex().encode() + b"\r\n")
        self.assert_only("tarvolin.key")
        if os.name == "posix" and not runner.is_windows(ARGS.keygen):
            self.assertEqual(stat.S_IMODE((self.dir / "tarvolin.key").stat().st_mode), 0o600)

    def test_two_runs_give_different_keys(self):
        keys = []
        for name in ("a.key", "b.key"):
            self.assertEqual(self.keygen(name)[0], 0)
            keys.append((self.dir / name).read_bytes())
        self.assertNotEqual(keys[0], keys[1])

    def test_replacing_keeps_the_mode(self):
        if runner.is_windows(ARGS.keygen):
            self.skipTest("permission bits are POSIX")
        key = self.dir / "tarvolin.key"
        key.write_bytes(b"A" * 32)
        key.chmod(0o640)
        self.assertEqual(self.keygen("tarvolin.key")[0], 0)
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o640)
        self.assertNotEqual(key.read_bytes(), b"A" * 32)
        self.assert_only("tarvolin.key")

    def test_stopped_run_keeps_the_old_key(self):
        key = self.dir / "tarvolin.key"
        old = OLD_KEY
        command = runner.runner_for(ARGS.keygen) + [ARGS.keygen, "tarvolin.key"]
        # Sampling lasts a fraction of a second; a busy machine may let a run
        # finish before the kill arrives, so try a few times.
        for attempt in range(5):
            key.write_bytes(old)
            proc = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
            line = proc.stdout.readline()
            self.assertEqual(line, GENERATING)
            # Sampling has begun: the old key must still be whole.
            self.assertEqual(key.read_bytes(), old)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            if proc.returncode == -signal.SIGKILL:
                break
        else:
            self.fail("every run finished before it could be stopped")
        time.sleep(0.2)
        self.assertEqual(key.read_bytes(), old)
        self.assert_only("tarvolin.key")

    def test_failed_write_keeps_the_old_key(self):
        # A file size limit makes the write of the new key fail part way.
        key = self.dir / "tarvolin.key"
        old = OLD_KEY
        key.write_bytes(old)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))

        command = runner.runner_for(ARGS.keygen) + [ARGS.keygen, "tarvolin.key"]
        runner.keep_wineserver(ARGS.keygen)  # under wine, its server must not start under the limit
        done = subprocess.run(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limit, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, GENERATING)
        self.assertEqual(done.stderr, b"Failed to write tarvolin.key file.\r\n")
        self.assertEqual(key.read_bytes(), old)
        self.assert_only("tarvolin.key")


if __name__ == "__main__":
    runner.test_main(globals(), "--keygen", "--token-tool", "--dacl-tool", "--kill-at")
