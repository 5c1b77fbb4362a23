#!/usr/bin/env python3
"""tarvolin_cgi's requests per second under lighttpd, beside a no-op CGI that
writes the same response bytes, measured with ab (Debian's apache2-utils),
for each token format.

    python3 bench/cgi_bench.py --build build/native [--rounds 7] [--requests 2000] [--formats 1.0,2.0,3.0,3.1]

For each format the settings file sets token_version (3.0 and 3.1 with a signing
key beside it), and the no-op is a static C program, as tarvolin_cgi is on
this build, that writes the bytes the CGI answered with. Both run under one
lighttpd on loopback; the rounds alternate between them, at 1 and at 8
connections at once, and the ratios of the medians are printed. The CGI
runs with its key, its settings and its log in the build's install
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
from harness import layout, reference, servers  # noqa: E402

KEY_TEXT = "ASNFZ4mrze8jRWeJq83vAUVniavN7wEj"
SEED = bytes(range(1, 33))


def find_ab():
    found = shutil.which("ab")
    if not found:
        sys.exit("cgi_bench: ab not found; install it with: sudo apt-get install apache2-utils")
    return found


def noop_cgi(response, folder, name):
    """A static C program, `name` in the CGI folder, that writes `response`
    and nothing else: it starts as tarvolin_cgi does, without the dynamic
    loader."""
    literal = "".join(f"\\x{b:02x}" for b in response)
    source = folder / (name + ".c")
    source.write_text('#include <unistd.h>\nstatic const char r[] = "' + literal + '";\n'
                      "int main(void) { return write(1, r, sizeof r - 1) == (long)(sizeof r - 1) ? 0 : 1; }\n")
    program = folder / "cgi-bin" / name
    subprocess.run(["cc", "-O2", "-static", "-o", str(program), str(source)], check=True)
    return program


def use_format(root, version):
    """The settings file of the install directory for `version`, and for the
    signed formats (3.0, 3.1) the signing key beside it."""
    (root / layout.SETTINGS_FILE).write_text(f"token_version = {version}\n")
    if version in ("3.0", "3.1"):
        (root / layout.SIGN_KEY_FILE).write_text(reference.key_file_text(SEED) + "\n")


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
    parser.add_argument("--formats", default="1.0,2.0,3.0,3.1")
    args = parser.parse_args()
    formats = args.formats.split(",")
    build = args.build.resolve()
    layout.use_build(build)
    cgi = build / "tarvolin_cgi"
    root = Path(servers.read_cache(build, "TARVOLIN_INSTALL_DIR"))
    for folder in (layout.ETC, layout.LOG):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / layout.KEY_FILE).write_text(KEY_TEXT)

    # The settings file and the signing key as they were, put back at the end.
    kept = {path: path.read_bytes() if path.exists() else None
            for path in (root / layout.SETTINGS_FILE, root / layout.SIGN_KEY_FILE)}
    try:
        run(args, formats, cgi, root)
    finally:
        for path, content in kept.items():
            if content is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(content)


def run(args, formats, cgi, root):
    env = {"QUERY_STRING": "path=/sap", "HTTP_ZQ_USER": "jsmith", "HTTP_COOKIE": "~session=1"}
    with tempfile.TemporaryDirectory(prefix="cgi-bench-") as tmp:
        folder = Path(tmp)
        # lighttpd as the tests run it: the guide's block, on loopback.
        cgis = servers.cgi_folder(folder / "cgi-bin", cgi)
        for version in formats:
            use_format(root, version)
            response = subprocess.run([str(cgi)], env=env, stdout=subprocess.PIPE, check=True).stdout
            if b"NULL" in response:
                sys.exit(f"cgi_bench: the CGI issued no {version} token:\n" + response.decode(errors="replace"))
            noop_cgi(response, folder, f"noop-{version}.cgi")
        port = servers.free_port()
        conf = servers.lighttpd_conf(folder, port, cgis, extra=["server.max-worker = 0"])
        server = subprocess.Popen(servers.lighttpd_command(conf), stdin=subprocess.DEVNULL)
        try:
            servers.wait_for_port(port, server, "lighttpd", log=folder / "error.log")
            base = f"http://127.0.0.1:{port}/cgi-bin/"
            print(f"{args.rounds} rounds of {args.requests} requests")
            for version in formats:
                use_format(root, version)
                noop = f"noop-{version}.cgi"
                for concurrency in (1, 8):
                    rates = {cgi.name: [], noop: []}
                    for _ in range(args.rounds):
                        for name in rates:
                            rates[name].append(ab(base + name + "?path=/sap", args.requests, concurrency))
                    ours, theirs = statistics.median(rates[cgi.name]), statistics.median(rates[noop])
                    print(f"{version}, {concurrency} at once: tarvolin_cgi {ours:.0f}/s, static no-op {theirs:.0f}/s, "
                          f"ratio {ours / theirs:.2f}")
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
