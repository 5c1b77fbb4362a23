#!/usr/bin/env python3
"""tarvolin_cgi's requests per second under lighttpd, beside a no-op CGI that
writes the same response bytes, measured with ab (Debian's apache2-utils).

    python3 bench/cgi_bench.py --build build/native [--rounds 7] [--requests 2000]

Both CGIs run under one lighttpd on loopback; the rounds alternate between
them, at 1 and at 8 connections at once, and the ratios of the medians are
printed. The CGI runs with its key and its log in the build's install
directory (TARVOLIN_INSTALL_DIR of the build), as installed."""
import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
import import_path  # noqa: E402,F401  (tests/ on the import path)
from harness import layout, servers  # noqa: E402

KEY_TEXT = "ASNFZ4mrze8jRWeJq83vAUVniavN7wEj"


def find_ab():
    found = shutil.which("ab")
    if not found:
        sys.exit("cgi_bench: ab not found; install it with: sudo apt-get install apache2-utils")
    return found


def noop_cgi(response, folder):
    """A C program that writes `response` and nothing else."""
    literal = "".join(f"\\x{b:02x}" for b in response)
    source = folder / "noop.c"
    source.write_text('#include <unistd.h>\nstatic const char r[] = "' + literal + '";\n'
                      "int main(void) { return write(1, r, sizeof r - 1) == (long)(sizeof r - 1) ? 0 : 1; }\n")
    program = folder / "cgi-bin" / "noop.cgi"
    subprocess.run(["cc", "-O2", "-o", str(program), str(source)], check=True)
    return program


def ab(url, requests, concurrency):
    done = subprocess.run([find_ab(), "-q", "-n", str(requests), "-c", str(concurrency), "-H", "ZQ-User: jsmith",
                           "-C", "~session=1", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failed = re.search(r"Failed requests:\s+(\d+)", done.stdout)
    rate = re.search(r"Requests per second:\s+([\d.]+)", done.stdout)
    if done.returncode != 0 or not rate or (failed and failed.group(1) != "0"):
        sys.exit("ab failed:\n" + done.stdout)
    return float(rate.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    build = args.build.resolve()
    layout.use_build(build)
    cgi = build / "tarvolin_cgi"
    root = Path(servers.read_cache(build, "TARVOLIN_INSTALL_DIR"))
    for folder in (layout.ETC, layout.LOG):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / layout.KEY_FILE).write_text(KEY_TEXT)

    env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith", "HTTP_COOKIE": "~session=1"}
    response = subprocess.run([str(cgi)], env=env, stdout=subprocess.PIPE, check=True).stdout
    with tempfile.TemporaryDirectory(prefix="cgi-bench-") as tmp:
        folder = Path(tmp)
        # lighttpd as the tests run it: the guide's block, on loopback.
        cgis = servers.cgi_folder(folder / "cgi-bin", cgi)
        noop_cgi(response, folder)
        port = servers.free_port()
        conf = servers.lighttpd_conf(folder, port, cgis, extra=["server.max-worker = 0"])
        server = subprocess.Popen(servers.lighttpd_command(conf), stdin=subprocess.DEVNULL)
        try:
            servers.wait_for_port(port, server, "lighttpd", log=folder / "error.log")
            base = f"http://127.0.0.1:{port}/cgi-bin/"
            print(f"response: {len(response)} bytes; {args.rounds} rounds of {args.requests} requests")
            for concurrency in (1, 8):
                rates = {cgi.name: [], "noop.cgi": []}
                for _ in range(args.rounds):
                    for name in rates:
                        rates[name].append(ab(base + name + "?path=/sap", args.requests, concurrency))
                ours, noop = statistics.median(rates[cgi.name]), statistics.median(rates["noop.cgi"])
                print(f"{concurrency} at once: tarvolin_cgi {ours:.0f}/s, no-op {noop:.0f}/s, ratio {ours / noop:.2f}")
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
