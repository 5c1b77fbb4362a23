"""The diagnostic log on a disk that fills and empties while many processes
and threads append to it: every append reported complete is in the log
whole, no group of lines is in it in part, no line is torn, no line is lost
that was reported written. The disk is a small tmpfs, mounted here (root
only); a Windows build reaches it through wine's drive Z:. Beside the log
writers, the real module in the gateway host double logs into the same file.

Exit status 77 (skipped) where no tmpfs can be mounted."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import layout, reference, runner

SKIPPED = 77
KEY = bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123")

STAMP = rb"\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d \d{4}\] "
WRITER_LINE = re.compile(STAMP + rb"writer\(\): p=(\d+) t=(\d+) n=(\d+) line=(\d+)/(\d+) (x*)")
MODULE_LINE = re.compile(STAMP + rb"(XGDKExtSubmit|authentication_check|GetToken)\(\): (.*)")
# The functions of one accepted or refused logon's lines, in their order.
MODULE_GROUP = ["XGDKExtSubmit", "XGDKExtSubmit", "authentication_check", "authentication_check", "GetToken",
                "XGDKExtSubmit"]


def filler(n, line):
    """The "x" run of line `line` of call `n`, as log_writer makes it."""
    return b"x" * ((n * 7 + line * 13) % 251)


def read_log(data):
    """Checks the log line by line: the writers' groups and the module's.
    Returns (groups found whole as {(p, t, n): count}, module calls found,
    faults as texts)."""
    faults = []
    if data and not data.endswith(b"\r\n"):
        faults.append(f"the log ends in a torn line: {data[-60:]!r}")
    lines = data.split(b"\r\n")[:-1]
    found = {}
    module_calls = 0
    i = 0
    while i < len(lines):
        m = WRITER_LINE.fullmatch(lines[i])
        if m:
            p, t, n, line, count = (int(m.group(k)) for k in range(3, 8))
            group = [WRITER_LINE.fullmatch(x) for x in lines[i:i + count]]
            whole = line == 1 and len(group) == count and all(
                g and (int(g.group(3)), int(g.group(4)), int(g.group(5)), int(g.group(6)), int(g.group(7)))
                == (p, t, n, k + 1, count) and g.group(8) == filler(n, k + 1) for k, g in enumerate(group))
            if not whole:
                faults.append(f"group p={p} t={t} n={n} in part at line {i}: {lines[i][:90]!r}")
                i += 1
                continue
            found[(p, t, n)] = found.get((p, t, n), 0) + 1
            i += count
            continue
        m = MODULE_LINE.fullmatch(lines[i])
        if m and m.group(4) == b"Request received.":
            group = [MODULE_LINE.fullmatch(x) for x in lines[i:i + len(MODULE_GROUP)]]
            if len(group) == len(MODULE_GROUP) and all(
                    g and g.group(3).decode() == f for g, f in zip(group, MODULE_GROUP)):
                module_calls += 1
                i += len(MODULE_GROUP)
                continue
            faults.append(f"module call in part at line {i}")
            i += 1
            continue
        faults.append(f"torn or stray line {i}: {lines[i][:90]!r}")
        i += 1
    return found, module_calls, faults


class Filler:
    """Keeps the disk full with another file, giving back a few pages of it
    and taking them again, over and over until stopped: each time the log's
    writers get a little room, and an append may find the disk full part
    way."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "filler")
        self.stop = threading.Event()
        self.cycles = 0
        self.thread = threading.Thread(target=self.run)

    def run(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        blocks = [b"f" * 65536, b"f" * 4096, b"f" * 256]
        gives = [8192, 16384, 8192, 65536]
        try:
            while not self.stop.is_set():
                for block in blocks:
                    try:
                        while os.write(fd, block) == len(block):
                            pass
                    except OSError:
                        pass
                time.sleep(0.001)
                size = os.fstat(fd).st_size
                os.ftruncate(fd, max(0, size - gives[self.cycles % len(gives)]))
                os.lseek(fd, 0, os.SEEK_END)
                self.cycles += 1
                time.sleep(0.0005)
        finally:
            os.close(fd)
            os.unlink(self.path)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class FullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.windows = runner.is_windows(ARGS.writer)
        if cls.windows:
            runner.keep_wineserver(ARGS.writer, 300)
        cls.root = Path(ARGS.install_root)

    def setUp(self):
        shutil.rmtree(self.root, ignore_errors=True)
        key_file = self.root / layout.KEY_FILE
        key_file.parent.mkdir(parents=True)
        key_file.write_text(reference.b64encode(KEY))

    def seen_by_programs(self, path):
        return "Z:" + str(path).replace("/", "\\") if self.windows else str(path)

    def test_appends_on_a_disk_that_fills_and_empties(self):
        log = Path(MOUNT) / "full.log"
        log_name = self.seen_by_programs(log)
        processes, threads, appends, pause = (4, 4, 60, 3000) if self.windows else (4, 4, 300, 1000)
        host_threads, host_calls = (2, 30) if self.windows else (4, 150)
        token = reference.make_token(KEY, b"1.0", b"jsmith", int(time.time()))
        with Filler(MOUNT) as fill:
            writers = [subprocess.Popen(runner.runner_for(ARGS.writer) + [ARGS.writer, log_name, str(p), str(threads),
                                                                          str(appends), str(pause)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                       for p in range(processes)]
            host = subprocess.Popen(runner.runner_for(ARGS.host) + [
                ARGS.host, ARGS.module, "--param", "~kx_debuglogfilename=" + log_name,
                "--parallel", str(host_threads), str(host_calls), "jsmith", token, "jdoe"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            outputs = [w.communicate(timeout=300) for w in writers]
            host_out, host_err = host.communicate(timeout=300)
        for w, (_, err) in zip(writers, outputs):
            self.assertEqual(w.returncode, 0, err)
        self.assertEqual(host.returncode, 0, host_err)
        # The logons themselves are untouched by the full disk.
        self.assertIn(f"parallel calls={host_threads * host_calls} wrong=0", host_out.decode())

        reported = {}
        for out, _ in outputs:
            for line in out.decode().splitlines():
                p, t, results = line.split()
                self.assertEqual(len(results), appends)
                for n, r in enumerate(results):
                    reported[(int(p), int(t), n)] = r == "1"
        self.assertEqual(len(reported), processes * threads * appends)
        found, module_calls, faults = read_log(log.read_bytes())
        complete = [k for k, ok in reported.items() if ok]
        lost = [k for k, ok in reported.items() if not ok]
        complete_found = sum(1 for k in complete if found.get(k) == 1)
        lost_found = sum(1 for k in lost if k in found)
        print(f"\n{'build':8} {'appends':>8} {'reported complete':>18} {'found whole':>12} "
              f"{'reported lost':>14} {'lost but found':>15} {'faults':>7} {'module calls whole':>19} "
              f"{'disk filled':>12}")
        print(f"{'windows' if self.windows else 'native':8} {len(reported):>8} {len(complete):>18} "
              f"{complete_found:>12} {len(lost):>14} {lost_found:>15} {len(faults):>7} "
              f"{module_calls:>10} of {host_threads * host_calls:<6} {fill.cycles:>8} times")
        self.assertEqual(faults[:10], [])
        self.assertEqual(complete_found, len(complete))
        self.assertFalse([k for k, c in found.items() if c > 1], "a group written twice")
        # The disk really was full for some appends, and had room for others.
        self.assertGreater(len(lost), 0)
        self.assertGreater(len(complete), 0)


def main():
    global ARGS, MOUNT
    parser = argparse.ArgumentParser()
    for option in ("--writer", "--host", "--module", "--install-root"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: mounting the small tmpfs needs root")
        return SKIPPED
    MOUNT = tempfile.mkdtemp(prefix="tarvolin-full-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0777", "tmpfs", MOUNT],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        os.rmdir(MOUNT)
        print("skipped: no tmpfs could be mounted:", done.stdout.decode().strip())
        return SKIPPED
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    finally:
        subprocess.run(["umount", "-l", MOUNT])
        os.rmdir(MOUNT)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
