"""Independent references for the tests: Python's base64, hmac and hashlib,
and OpenSSL's triple DES."""
import base64
import hashlib
import hmac
import subprocess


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


def read_sealed_token(key, text):
    """The message M of a 2.0 token text (version, user, time, each ended by
    a zero byte) when its seal holds under the 24 key bytes, else None:
    Python's HMAC-SHA-256, the seal key HMAC(key, "tarvolin token 2.0")."""
    data = b64decode(text)
    message, seal = data[:-16], data[-16:]
    seal_key = hmac.new(key, b"tarvolin token 2.0", hashlib.sha256).digest()
    return message if hmac.compare_digest(hmac.new(seal_key, message, hashlib.sha256).digest()[:16], seal) else None
