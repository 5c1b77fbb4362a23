"""Runs a process test with an install directory of its own at the built-in
path, so that tests which write the install directory run side by side
(natively; a Windows test gets a wine prefix of its own instead).

    own_root.py --probe
        exit status 0 where a private mount namespace can be made here
    own_root.py --root FOLDER --at BUILT_IN -- COMMAND [ARGS...]
        COMMAND in a private mount namespace in which FOLDER (made where
        missing) is bound over BUILT_IN

As root the namespace is a mount namespace alone. Another user gets a user
namespace that maps their own user and group to themselves, so that the
test runs with that user's rights and no capability (a mapping to root
would let it read files of mode 000, and change what the tests see)."""
import ctypes
import os
import sys
from pathlib import Path

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_BIND = 0x1000
MS_PRIVATE = 1 << 18
LIBC = ctypes.CDLL(None, use_errno=True)


def fail(what):
    err = ctypes.get_errno()
    raise OSError(err, f"{what}: {os.strerror(err)}")


def enter_private_namespace():
    """The calling process in a mount namespace of its own, its mounts
    private to it."""
    uid, gid = os.getuid(), os.getgid()
    if uid == 0:
        if LIBC.unshare(CLONE_NEWNS) != 0:
            fail("unshare(CLONE_NEWNS)")
    else:
        if LIBC.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            fail("unshare(CLONE_NEWUSER|CLONE_NEWNS)")
        Path("/proc/self/setgroups").write_text("deny")
        Path("/proc/self/uid_map").write_text(f"{uid} {uid} 1")
        Path("/proc/self/gid_map").write_text(f"{gid} {gid} 1")
    if LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        fail("mount --make-rprivate /")


def bind(source, target):
    if LIBC.mount(os.fsencode(source), os.fsencode(target), None, MS_BIND, None) != 0:
        fail(f"mount --bind {source} {target}")


def probe():
    """Whether a child can make the namespace and bind a folder in it."""
    pid = os.fork()
    if pid == 0:
        try:
            enter_private_namespace()
            os._exit(0)
        except OSError as e:
            print(e, file=sys.stderr)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main(argv):
    if argv == ["--probe"]:
        return probe()
    if len(argv) < 6 or argv[0] != "--root" or argv[2] != "--at" or argv[4] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    root, at, command = Path(argv[1]), Path(argv[3]), argv[5:]
    root.mkdir(parents=True, exist_ok=True)
    at.mkdir(parents=True, exist_ok=True)
    try:
        enter_private_namespace()
        bind(root, at)
    except OSError as e:
        print(f"own_root: no install directory of this test's own at {at}: {e}", file=sys.stderr)
        return 1
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
