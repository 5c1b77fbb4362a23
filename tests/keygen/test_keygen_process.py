"""tarvolin_keygen run as a process: console bytes, exit status, the key file."""
import base64
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import runner  # noqa: E402

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
GENERATING = b"Generating 3DES key. Please wait...\r\n"


def decode_key(text):
    """An independent decoder: Python's base64 with "-" as the 63rd character."""
    return base64.b64decode(text, altchars=b"+-", validate=True)


class Keygen(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="keygen-"))

    def tearDown(self):
        for p in sorted(self.dir.rglob("*"), reverse=True):
            p.rmdir() if p.is_dir() else p.unlink()
        self.dir.rmdir()

    def keygen(self, *args, **kw):
        return runner.run(ARGS.keygen, args, cwd=self.dir, **kw)

    def assert_only(self, *names):
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), sorted(names))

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

    def test_missing_directory_fails_at_once(self):
        status, out, err = self.keygen("no/such/dir/tarvolin.key")
        self.assertEqual((status, out, err), (1, b"", b"Failed to open tarvolin.key file.\r\n"))
        self.assert_only()

    def test_a_directory_as_target_is_refused(self):
        (self.dir / "keydir").mkdir()
        status, out, err = self.keygen("keydir")
        self.assertEqual((status, out, err), (1, b"", b"Failed to open tarvolin.key file.\r\n"))
        self.assert_only("keydir")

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
        old = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"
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
        old = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"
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
    runner.test_main(globals(), "--keygen", "--token-tool")
