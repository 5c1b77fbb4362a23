"""Independent references for the tests: Python's base64, OpenSSL's triple DES, Python's HMAC-SHA-256,
and the expected responses and log lines kept in tests/fixtures."""
import base64
import hashlib
import hmac
import re
import subprocess
from pathlib import Path


def b64decode(text):
    """Decodes the system's alphabet ("-" for 63) with Python's base64."""
    if isinstance(text, str):
        text = text.encode()
    return base64.b64decode(text, altchars=b"+-", validate=True)


def b64encode(data):
    return base64.b64encode(data, altchars=b"+-").decode()


def tdes_ecb(key, data, decrypt):
    """Triple DES (EDE, three keys) in ECB mode, without padding, by the openssl command."""
    command = ["openssl", "enc", "-d" if decrypt else "-e", "-des-ede3", "-K", key.hex(), "-nopad", "-nosalt"]
    done = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return done.stdout


def read_token(key, text):
    """The plaintext fields of a token text, deciphered with OpenSSL."""
    return tdes_ecb(key, b64decode(text), decrypt=True)


def make_token(key, version, user, ctime):
    """A token text made without any of the system's code."""
    plain = version + b"\0" + user + b"\0" + str(ctime).encode() + b"\0"
    plain += b"\0" * (-len(plain) % 8)
    return b64encode(tdes_ecb(key, plain, decrypt=False))


# ---- The sealed 2.0 token, by Python's hmac and hashlib ----

SEAL_LABEL = b"tarvolin token 2.0"


def seal_key(key):
    """K2 = HMAC-SHA-256(K, "tarvolin token 2.0") for the 24 key bytes K."""
    return hmac.new(key, SEAL_LABEL, hashlib.sha256).digest()


def seal(key, message):
    """The first 16 bytes of HMAC-SHA-256(K2, M)."""
    return hmac.new(seal_key(key), message, hashlib.sha256).digest()[:16]


def sealed_message(user, ctime, version=b"2.0"):
    return version + b"\0" + user + b"\0" + str(ctime).encode() + b"\0"


def make_sealed_token(key, user, ctime, version=b"2.0"):
    """A 2.0 token text made without any of the system's code."""
    message = sealed_message(user, ctime, version)
    return b64encode(message + seal(key, message))


def open_sealed_token(key, text):
    """(user, ctime) of a 2.0 token text whose seal holds under `key` and
    whose M is exactly "2.0", user, "%d" time, each ended by a zero byte;
    None otherwise."""
    data = b64decode(text)
    message, tag = data[:-16], data[-16:]
    if len(data) <= 16 or not hmac.compare_digest(tag, seal(key, message)):
        return None
    return message_fields(message, b"2.0")


def message_fields(message, version):
    """(user, ctime) of M when it is exactly `version`, user, "%d" time,
    each ended by a zero byte; None otherwise."""
    fields = message.split(b"\0")
    if len(fields) != 4 or fields[0] != version or fields[3] != b"":
        return None
    if not re.fullmatch(rb"0|-?[1-9][0-9]{0,9}", fields[2]) or not -2**31 <= int(fields[2]) < 2**31:
        return None
    return fields[1], int(fields[2])


def read_sealed_token(key, text):
    """The message M of a 2.0 token text when its seal holds under the 24
    key bytes, else None."""
    data = b64decode(text)
    message, tag = data[:-16], data[-16:]
    return message if len(data) > 16 and hmac.compare_digest(tag, seal(key, message)) else None


# ---- The expected bytes, kept once in tests/fixtures ----

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
PLACEHOLDER = re.compile(rb"\{(\w+)\}")


def fill(template, values):
    """`template` with each {name} replaced by values[name] (bytes, or a
    number written in decimal), in one pass: a value is never read for
    placeholders itself. Every {name} must be given, and every value used."""
    text = {k: v if isinstance(v, bytes) else b"%d" % v for k, v in values.items()}
    used = set()

    def one(m):
        name = m.group(1).decode()
        used.add(name)
        return text[name]

    out = PLACEHOLDER.sub(one, template)
    assert used == set(text), f"values not in the template: {set(text) - used}"
    return out


def fixture(name, **values):
    """The bytes of tests/fixtures/`name` with its placeholders filled in."""
    return fill((FIXTURES / name).read_bytes(), values)


def _module_lines():
    lines = {}
    for line in (FIXTURES / "module_log_lines.txt").read_bytes().split(b"\r\n")[:-1]:
        if line and not line.startswith(b"#"):
            name, line = line.split(b"\t", 1)
            assert line.startswith(b"[{stamp}] "), line
            function, message = line[len(b"[{stamp}] "):].split(b"(): ", 1)
            lines[name.decode()] = (function.decode(), message)
    return lines


MODULE_LINES = _module_lines()


def module_line(name, **values):
    """(function, message) of the module's log line `name`, as cgi_log.entries
    reads it, with its placeholders filled in."""
    function, message = MODULE_LINES[name]
    return function, fill(message, values)


def module_log_line(name, **values):
    """The bytes of the module's log line `name` as it stands in the log,
    CR LF included, with its placeholders ({stamp} among them) filled in."""
    function, message = MODULE_LINES[name]
    return fill(b"[{stamp}] " + function.encode() + b"(): " + message + b"\r\n", values)


# ---- The signed 3.0 token, by the openssl command ----
#
# The Ed25519 keys as OpenSSL takes them: PKCS#8 (RFC 8410) around the
# 32-byte seed, and the SubjectPublicKeyInfo around the public key.

ED25519_PRIVATE_DER_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
ED25519_PUBLIC_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


def _openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _in_temp(files, run):
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        paths = {}
        for name, data in files.items():
            paths[name] = str(Path(folder) / name)
            Path(paths[name]).write_bytes(data)
        return run(paths)


def ed25519_public_key(seed):
    """The 32-byte public key of `seed`, as OpenSSL works it out."""
    der = ED25519_PRIVATE_DER_PREFIX + seed
    done = _openssl(["pkey", "-inform", "DER", "-pubout", "-outform", "DER"], der)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(ED25519_PUBLIC_DER_PREFIX) and len(done.stdout) == 44, done.stdout
    return done.stdout[-32:]


def ed25519_sign(seed, message):
    """The signature of `message` under `seed`: openssl pkeyutl -sign -rawin."""
    def run(paths):
        done = _openssl(["pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", paths["key.der"],
                         "-in", paths["m.bin"]])
        assert done.returncode == 0 and len(done.stdout) == 64, done.stderr
        return done.stdout
    return _in_temp({"key.der": ED25519_PRIVATE_DER_PREFIX + seed, "m.bin": message}, run)


def ed25519_verify(public_key, message, signature):
    """Whether openssl pkeyutl -verify -rawin takes `signature` of `message`."""
    def run(paths):
        done = _openssl(["pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", paths["pub.der"],
                         "-in", paths["m.bin"], "-sigfile", paths["sig.bin"]])
        return done.returncode == 0 and b"Signature Verified Successfully" in done.stdout
    return _in_temp({"pub.der": ED25519_PUBLIC_DER_PREFIX + public_key, "m.bin": message, "sig.bin": signature}, run)


def make_signed_token(seed, user, ctime, version=b"3.0"):
    """A 3.0 token text made without any of the system's code."""
    message = sealed_message(user, ctime, version)
    return b64encode(message + ed25519_sign(seed, message))


def open_signed_token(public_key, text):
    """(user, ctime) of a 3.0 token text whose signature OpenSSL verifies
    under `public_key` and whose M is exactly "3.0", user, "%d" time, each
    ended by a zero byte; None otherwise."""
    data = b64decode(text)
    if b64encode(data) != (text.decode() if isinstance(text, bytes) else text) or len(data) <= 64:
        return None
    message, signature = data[:-64], data[-64:]
    if not ed25519_verify(public_key, message, signature):
        return None
    return message_fields(message, b"3.0")


# ---- The bound 3.1 token, by the openssl command ----
#
# M = "3.1" NUL USER NUL TIME NUL AUDIENCE NUL NONCE (16 bytes of any value).


def bound_message(user, ctime, audience, nonce):
    assert len(nonce) == 16
    return b"3.1\0" + user + b"\0" + str(ctime).encode() + b"\0" + audience + b"\0" + nonce


def make_bound_token(seed, user, ctime, audience, nonce):
    """A 3.1 token text made without any of the system's code."""
    message = bound_message(user, ctime, audience, nonce)
    return b64encode(message + ed25519_sign(seed, message))


def open_bound_token(public_key, text):
    """(user, ctime, audience, nonce) of a 3.1 token text as issued, whose
    signature OpenSSL verifies under `public_key` over M laid out as above:
    the first four zero bytes end the version, user, time and audience,
    exactly 16 bytes follow; None otherwise."""
    data = b64decode(text)
    if b64encode(data) != (text.decode() if isinstance(text, bytes) else text) or len(data) <= 64:
        return None
    message, signature = data[:-64], data[-64:]
    fields = message.split(b"\0", 4)
    if len(fields) != 5 or fields[0] != b"3.1" or len(fields[4]) != 16:
        return None
    if not ed25519_verify(public_key, message, signature):
        return None
    head = message_fields(b"\0".join(fields[:3]) + b"\0", b"3.1")
    if head is None or len(fields[3]) > 64:
        return None
    return head[0], head[1], fields[3], fields[4]


def key_file_text(key):
    """A signing or public key file's line: the base64 of the 32 bytes."""
    return b64encode(key)


def public_key_check_value(public_key):
    """The first 3 bytes of SHA-256 of the public key, in upper-case hex."""
    return hashlib.sha256(public_key).hexdigest()[:6].upper()
