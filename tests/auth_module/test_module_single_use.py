"""3.1 tokens at tarvolinauth, loaded by the gateway host double: tokens
made by the openssl command and by the real CGI, ~kx_auth_token_audience,
and the replay store of ~kx_auth_token_single_use across threads,
processes and restarts, many processes presenting one token at once, a
store that cannot be used, and (natively) a process killed in the middle
of its store's update."""
import hashlib
import os
import subprocess
import threading
import time

from harness import layout, reference, runner
from harness.install import InstallTest
import test_module_signed
from test_module_process import KEY, REQUEST, entry, failure, success

# A sanitizer build's programs take a library preloaded before their runtime.
PRELOAD_ASAN_OPTIONS = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")

SEED = hashlib.sha256(b"tarvolin test seed 1").digest()
OTHER_SEED = hashlib.sha256(b"tarvolin test seed 2").digest()
START = REQUEST + [reference.module_line("max_life", seconds=300)]
STORE_SIZE = 4198400


def opened(user, ctime, audience, nonce):
    """The lines of a 3.1 token whose signature verified."""
    message = reference.bound_message(user, ctime, audience, nonce)
    return [reference.module_line("token_shown", length=len(message), shown=b"3.1"),
            reference.module_line("token_data", version=b"3.1", user=user, ctime=ctime),
            reference.module_line("token_binding", audience=audience, nonce=nonce.hex().encode())]


class SingleUse(InstallTest):
    @classmethod
    def setUpClass(cls):
        cls.set_up_install(ARGS.host, ARGS.install_root)
        cls.public = reference.ed25519_public_key(SEED)

    def setUp(self):
        self.renew_install(KEY, layout.LOG)
        (self.root / layout.PUBLIC_KEY_FILE).write_text(reference.key_file_text(self.public) + "\n")
        self.log_file = self.root / layout.LOG / "module.log"
        self.log_name = self.program_name(layout.LOG / "module.log")
        self.store = self.root / layout.LOG / "replay.store"
        self.store_name = self.program_name(layout.LOG / "replay.store")

    def host(self, *actions, env=None, check=True):
        """The host double with the module's log, run with `actions`: its
        result lines (its exit status too when not `check`)."""
        self.log_file.unlink(missing_ok=True)
        args = [ARGS.module, "--param", "~kx_debuglogfilename=" + self.log_name] + list(actions)
        status, out, err = runner.run(ARGS.host, args, env=env)
        if check:
            self.assertEqual(status, 0, err)
        lines = out.decode().splitlines()
        results = [line for line in lines if line.startswith(("submit=", "parallel "))]
        return (results, status) if not check else results

    # The log's lines, a list for each call, as test_module_signed reads them.
    calls = test_module_signed.SignedModule.calls

    def bound(self, user=b"jsmith", ctime=None, audience=b"/sap", nonce=None, seed=SEED):
        nonce = os.urandom(16) if nonce is None else nonce
        ctime = int(time.time()) if ctime is None else ctime
        return reference.make_bound_token(seed, user, ctime, audience, nonce), ctime, nonce

    def single_use(self, path=None):
        return ["--param", "~kx_auth_token_single_use=" + (self.store_name if path is None else path)]

    # ---- tokens made elsewhere, and their lines ----

    def test_token_made_by_openssl_and_its_lines(self):
        nonce = bytes(4) + bytes(range(1, 13))  # zero bytes in the nonce too
        token, ctime, _ = self.bound(nonce=nonce)
        self.assertEqual(self.host("--logon", "jsmith", token), ["submit=0 status=0"])
        self.assertEqual(self.calls(), [START + entry(b"jsmith") + opened(b"jsmith", ctime, b"/sap", nonce) +
                                        success(b"jsmith")])
        self.assertNotIn(token.encode(), self.log_file.read_bytes())
        # Laid out otherwise: not a token, its signature never looked at.
        short = reference.bound_message(b"jsmith", ctime, b"/sap", nonce)[:-1]
        text = reference.b64encode(short + reference.ed25519_sign(SEED, short))
        self.assertEqual(self.host("--logon", "jsmith", text), ["submit=4 status=0"])
        self.assertEqual(self.calls()[0][-3:], [reference.module_line("token_shown", length=0, shown=b"(null)"),
                                                reference.module_line("not_parsed"), failure(b"jsmith")[0]])

    def test_token_from_the_cgi(self):
        (self.root / layout.SIGN_KEY_FILE).write_text(reference.key_file_text(SEED) + "\n")
        (self.root / layout.SETTINGS_FILE).write_bytes(b"token_version = 3.1\n")
        env = {"QUERY_STRING": "path=/sap", "HTTP_COOKIE": "~session=1", "HTTP_ZQ_USER": "jsmith"}
        status, page, err = runner.run(ARGS.cgi, [], env=env)
        self.assertEqual(status, 0, err)
        at = page.index(b'name="~password" value="') + len(b'name="~password" value="')
        token = page[at:page.index(b'"', at)].decode()
        user, ctime, audience, nonce = reference.open_bound_token(self.public, token)
        self.assertEqual((user, audience), (b"jsmith", b"/sap"))
        results = self.host("--param", "~kx_auth_token_audience=/sap", *self.single_use(), "--logon", "jsmith", token,
                            "--logon", "jsmith", token)
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0"])

    # ---- ~kx_auth_token_audience ----

    def test_audience_list(self):
        now = int(time.time())
        sap, _, sap_nonce = self.bound(ctime=now)
        qas, _, qas_nonce = self.bound(ctime=now, audience=b"/qas")
        signed = reference.make_signed_token(SEED, b"jsmith", now)
        audience = ["--param", "~kx_auth_token_audience=/sap, /sap2"]
        results = self.host(*audience, "--logon", "jsmith", sap, "--logon", "jsmith", qas, "--logon", "jsmith", signed,
                            "--logon", "jsmith", "NULL")
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0", "submit=4 status=0", "submit=4 status=0"])
        below = [reference.module_line("below_3_1_refused", version=v, why=b"~kx_auth_token_audience is set")
                 for v in (b"3.0", b"1.0")]
        self.assertEqual(self.calls(), [
            START + entry(b"jsmith") + opened(b"jsmith", now, b"/sap", sap_nonce) + success(b"jsmith"),
            START + entry(b"jsmith") + opened(b"jsmith", now, b"/qas", qas_nonce) +
            [reference.module_line("wrong_audience", audience=b"/qas")] + failure(b"jsmith"),
            START + entry(b"jsmith") + [below[0]] + failure(b"jsmith"),
            START + entry(b"jsmith") + [below[1]] + failure(b"jsmith")])
        # Set but empty, it takes none; without it every audience is taken.
        self.assertEqual(self.host("--param", "~kx_auth_token_audience=", "--logon", "jsmith", sap),
                         ["submit=4 status=0"])
        self.assertEqual(self.host("--logon", "jsmith", qas, "--logon", "jsmith", signed),
                         ["submit=0 status=0"] * 2)
        self.assertEqual(self.host("--param", "~kx_auth_token_min_version=3.1", "--logon", "jsmith", signed),
                         ["submit=4 status=0"])
        self.assertEqual(self.calls()[0][-2], reference.module_line(
            "below_3_1_refused", version=b"3.0", why=b"~kx_auth_token_min_version is 3.1"))

    # ---- ~kx_auth_token_single_use ----

    def test_replay_refused_and_a_second_logon_in_the_same_second_accepted(self):
        now = int(time.time())
        first, _, nonce = self.bound(ctime=now)
        second, _, _ = self.bound(ctime=now)  # the same user, the same second, another nonce
        results = self.host(*self.single_use(), "--logon", "jsmith", first, "--logon", "jsmith", first,
                            "--logon", "jsmith", second)
        self.assertEqual(results, ["submit=0 status=0", "submit=4 status=0", "submit=0 status=0"])
        calls = self.calls()
        self.assertEqual(calls[0], START + entry(b"jsmith") + opened(b"jsmith", now, b"/sap", nonce) +
                         success(b"jsmith"))
        self.assertEqual(calls[1][:-2], calls[0][:-1])
        replayed = calls[1][-2]
        self.assertEqual(replayed[0], "authentication_check")
        first_used = int(replayed[1].split(b" at ")[1].split(b":")[0])
        self.assertEqual(replayed, reference.module_line("replayed", first=first_used))
        self.assertTrue(now <= first_used <= int(time.time()))
        self.assertEqual(self.store.stat().st_size, STORE_SIZE)
        # A restart of the gateway: the store is still there.
        self.assertEqual(self.host(*self.single_use(), "--logon", "jsmith", first, "--logon", "jsmith", second),
                         ["submit=4 status=0"] * 2)
        # Other formats name no nonce: refused while the store is set.
        signed = reference.make_signed_token(SEED, b"jsmith", now)
        self.assertEqual(self.host(*self.single_use(), "--logon", "jsmith", signed), ["submit=4 status=0"])
        self.assertIn(reference.module_line("below_3_1_refused", version=b"3.0",
                                            why=b"~kx_auth_token_single_use is set"), self.calls()[0])
        # A refused token is never entered: taken later where it is right.
        other, _, _ = self.bound(ctime=now, audience=b"/qas")
        self.assertEqual(self.host(*self.single_use(), "--param", "~kx_auth_token_audience=/sap",
                                   "--logon", "jsmith", other, "--logon", "jdoe", second), ["submit=4 status=0"] * 2)
        self.assertEqual(self.host(*self.single_use(), "--logon", "jsmith", other), ["submit=0 status=0"])

    def test_threads_of_one_process_take_a_token_once(self):
        token, _, _ = self.bound()
        threads, calls = (4, 10) if self.windows else (8, 50)
        # Half the calls log on as jsmith (expected 0, once only), half as jdoe.
        results = self.host(*self.single_use(), "--parallel", str(threads), str(calls), "jsmith", token, "jdoe")
        self.assertEqual(results, [f"parallel calls={threads * calls} wrong={threads * calls // 2 - 1}"])

    def test_processes_presenting_one_token_at_once_take_it_once(self):
        token, _, _ = self.bound()
        self.host(*self.single_use(), "--logon", "jsmith", self.bound()[0])  # the store made beforehand
        count = 6 if self.windows else 16
        for round in range(2 if self.windows else 5):
            token, _, _ = self.bound()
            command = runner.runner_for(ARGS.host) + [str(ARGS.host), str(ARGS.module)] + self.single_use() + \
                ["--serve"]
            procs = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL) for _ in range(count)]
            # Every process loaded the module before any is given the token.
            for p in procs:
                self.assertEqual(p.stdout.readline().strip(), b"init=0 word=0")
            line = f"jsmith\t{token}\n".encode()
            writers = [threading.Thread(target=lambda p=p: (p.stdin.write(line), p.stdin.close())) for p in procs]
            for w in writers:
                w.start()
            for w in writers:
                w.join()
            answers = []
            for p in procs:
                answers.append(p.stdout.read().decode().splitlines())
                p.stdout.close()
                p.wait(timeout=120)
            submitted = [a[0] for a in answers]
            with self.subTest(round=round):
                self.assertEqual(sorted(submitted), ["submit=0 status=0"] + ["submit=4 status=0"] * (count - 1))

    def test_store_that_cannot_be_used_refuses(self):
        token, _, _ = self.bound()
        (self.root / layout.LOG / "not-a-folder").write_text("x")
        (self.root / layout.LOG / "short.store").write_bytes(bytes(4096))
        (self.root / layout.LOG / "folder.store").mkdir()
        cases = [
            ("its folder is a file", layout.LOG / "not-a-folder" / "replay.store", b"cannot be made in its folder: "),
            ("a folder", layout.LOG / "folder.store", b"is not a regular file"),
            ("not a store", layout.LOG / "short.store",
             b"is not a replay store: it has 4096 bytes, a store 4198400"),
        ]
        for name, relative, problem in cases:
            with self.subTest(name):
                path = self.program_name(relative)
                self.assertEqual(self.host(*self.single_use(path), "--logon", "jsmith", token), ["submit=4 status=0"])
                line = self.calls()[0][-2]
                self.assertEqual(line[0], "authentication_check")
                self.assertTrue(line[1].startswith(b"Replay store [" + path.encode() + b"] " + problem) and
                                line[1].endswith(b"; logon refused."), line)
        # The token was never taken: a store that works takes it.
        self.assertEqual(self.host(*self.single_use(), "--logon", "jsmith", token), ["submit=0 status=0"])

    def test_store_that_cannot_be_written_refuses(self):
        token, _, _ = self.bound()
        self.host(*self.single_use(), "--logon", "jsmith", self.bound()[0])
        if self.windows:
            # Another open of the store lets others only read it.
            results = self.host("--deny-writes", self.store_name, *self.single_use(), "--logon", "jsmith", token)
            problem = b"cannot be opened for reading and writing"
        else:
            # Its writes fail, as on a failing disk.
            env = dict(os.environ, LD_PRELOAD=ARGS.fail_at, TARVOLIN_FAIL_AT="pwrite",
                       TARVOLIN_FAIL_FILE="replay.store", ASAN_OPTIONS=PRELOAD_ASAN_OPTIONS)
            results = self.host(*self.single_use(), "--logon", "jsmith", token, env=env)
            problem = b"cannot be written"
        self.assertEqual(results, ["submit=4 status=0"])
        self.assertIn(reference.module_line("store_unusable", path=self.store_name.encode(), problem=problem),
                      self.calls()[0])

    def test_process_killed_in_the_middle_of_an_update(self):
        if self.windows:
            self.skipTest("a preloaded library kills the process at its write: native only")
        self.host(*self.single_use(), "--logon", "jsmith", self.bound()[0])
        before = self.store.read_bytes()
        figures = {}
        for moment in ("pwrite", "pwrite-done"):
            with self.subTest(moment):
                token, _, _ = self.bound()
                env = dict(os.environ, LD_PRELOAD=ARGS.kill_at, TARVOLIN_KILL_AT=moment,
                           ASAN_OPTIONS=PRELOAD_ASAN_OPTIONS)
                results, status = self.host(*self.single_use(), "--logon", "jsmith", token, env=env, check=False)
                self.assertEqual((results, status), ([], -9))
                # Killed before its write: the store as it was, and the token
                # taken at its next presentation; after it: the token's entry
                # is there, and the token is never taken, not even once.
                again = self.host(*self.single_use(), "--logon", "jsmith", token, "--logon", "jsmith", token)
                figures[moment] = again
                if moment == "pwrite":
                    self.assertEqual(again, ["submit=0 status=0", "submit=4 status=0"])
                else:
                    self.assertEqual(again, ["submit=4 status=0"] * 2)
                self.assertEqual(self.store.stat().st_size, len(before))
                # The next logon of another token uses the store.
                self.assertEqual(self.host(*self.single_use(), "--logon", "jsmith", self.bound()[0]),
                                 ["submit=0 status=0"])
        print(f"killed in the middle of an update: {figures}")


if __name__ == "__main__":
    runner.test_main(globals(), "--host", "--module", "--cgi", "--install-root", "--kill-at", "--fail-at")
