#!/usr/bin/env python3
"""Writes crypto/ed25519_tables.inc: the curve constants; or, with
--base-comb, crypto/ed25519_base_comb.inc: the multiples that signing alone
uses (crypto/ed25519_sign.cpp). Each field element as FE(...) of its ten limbs of
26, 25, 26, ... bits, which crypto/ed25519_arith.h turns into the limbs of
the representation built.

Computed here with exact integer arithmetic, independently of the C++ code:
    python3 scripts/ed25519_tables.py > crypto/ed25519_tables.inc
    python3 scripts/ed25519_tables.py --base-comb > crypto/ed25519_base_comb.inc
"""
import sys

P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
OFFSETS = [0, 26, 51, 77, 102, 128, 153, 179, 204, 230]
WIDTHS = [26, 25] * 5


def limbs(v):
    v %= P
    return [(v >> o) & ((1 << w) - 1) for o, w in zip(OFFSETS, WIDTHS)]


def fe(v):
    return "FE(" + ", ".join(str(x) for x in limbs(v)) + ")"


def add(p, q):
    # Affine twisted Edwards addition, a = -1.
    (x1, y1), (x2, y2) = p, q
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + y1 * x2) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return (x3, y3)


def base_point():
    y = 4 * pow(5, P - 2, P) % P
    u, v = (y * y - 1) % P, (D * y * y + 1) % P
    x = u * pow(v, P - 2, P) % P
    r = pow(x, (P + 3) // 8, P)
    if r * r % P != x:
        r = r * SQRT_M1 % P
    if r % 2:
        r = P - r
    return (r, y)


def precomp(p):
    x, y = p
    return "{" + fe(y + x) + ", " + fe(y - x) + ", " + fe(2 * D * x * y) + "}"


def base_comb(b):
    out = ["// Written by scripts/ed25519_tables.py --base-comb: do not edit.", ""]
    out.append("// BASE_COMB[i][j] = (j + 1) * 16^(2i) * B, as (y + x, y - x, 2dxy).")
    out.append("const precomp BASE_COMB[32][8] = {")
    start = b
    for i in range(32):
        row, q = [], start
        for j in range(8):
            row.append("    " + precomp(q) + ",")
            q = add(q, start)
        out.append("  {")
        out.extend(row)
        out.append("  },")
        for _ in range(8):  # 16^2 = 2^8: eight doublings
            start = add(start, start)
    out.append("};")
    return out


def shared(b):
    out = ["// Written by scripts/ed25519_tables.py: do not edit.", ""]
    out.append("// d = -121665/121666, 2d and a square root of -1, mod p.")
    out.append("const fe CURVE_D = " + fe(D) + ";")
    out.append("const fe CURVE_2D = " + fe(2 * D) + ";")
    out.append("const fe SQRT_M1 = " + fe(SQRT_M1) + ";")
    return out


def main():
    if sys.argv[1:] not in ([], ["--base-comb"]):
        sys.exit("usage: ed25519_tables.py [--base-comb]")
    b = base_point()
    print("\n".join(base_comb(b) if sys.argv[1:] else shared(b)))


if __name__ == "__main__":
    main()
