#!/usr/bin/env python3
"""Independent single-precision model of the block quantizers; writes test vectors.

Every arithmetic step is evaluated in double precision and rounded to binary32
at once, which yields exactly the binary32 result of that step (a double
holds more than twice the binary32 precision, so the second rounding never
changes a +, -, *, / or square root). Halves are rounded with the standard
library's binary16 packing (round to nearest, ties to even).

For each block type this writes tests/data/quants/<type>.bin:
    u32 n, u32 nbytes, n x f32 input, nbytes of blocks, n x f32 dequantized
all little-endian. The inputs mix Gaussian blocks with the cases that steer
the algorithms down their side branches: a huge value, negative-only blocks,
zero and constant sub-blocks, exact halves.

Usage: /usr/bin/python3 tools/quants_reference.py [output folder]
"""
import math
import os
import random
import struct
import sys

QK_K = 256


def f(x):
    """Rounds a double to the nearest binary32 value."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


EPS = f(1e-15)
TENTH = f(0.1)


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def half_bits(x):
    return struct.unpack("<H", struct.pack("<e", x))[0]


def half_value(bits):
    return struct.unpack("<e", struct.pack("<H", bits))[0]


def round_to_int(v):
    """Nearest integer, ties to even, through the 1.5 * 2^23 shift."""
    return (f32_bits(f(v + 12582912.0)) & 0x7FFFFF) - 0x400000


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def inverse(d):
    if d == 0:
        return 0.0
    r = f(1.0 / d)
    return 0.0 if math.isinf(r) else r


def signed_max(x):
    """Element of largest magnitude, the first on ties."""
    amax, m = 0.0, 0.0
    for v in x:
        if abs(v) > amax:
            amax, m = abs(v), v
    return m


def h16(x):
    return struct.pack("<H", half_bits(x))


# ---- 32-element types ----


def nibbles(lo, hi):
    return bytes((a & 15) | ((b & 15) << 4) for a, b in zip(lo, hi))


def fifth_bits(q):
    word = 0
    for j, v in enumerate(q):
        word |= ((v >> 4) & 1) << j
    return struct.pack("<I", word)


def q4_0(x):
    d = f(signed_max(x) / -8.0)
    i = inverse(d)
    q = [min(15, int(f(f(v * i) + 8.5))) for v in x]
    return h16(d) + nibbles(q[:16], q[16:])


def block_min_max(x):
    lo, hi = 3.4028234663852886e38, -3.4028234663852886e38
    for v in x:
        lo = min(lo, v)
        hi = max(hi, v)
    return lo, hi


def q4_1(x):
    lo, hi = block_min_max(x)
    d = f(f(hi - lo) / 15.0)
    i = inverse(d)
    q = [min(15, int(f(f(f(v - lo) * i) + 0.5))) for v in x]
    return h16(d) + h16(lo) + nibbles(q[:16], q[16:])


def q5_0(x):
    d = f(signed_max(x) / -16.0)
    i = inverse(d)
    q = [min(31, int(f(f(v * i) + 16.5))) for v in x]
    return h16(d) + fifth_bits(q) + nibbles(q[:16], q[16:])


def q5_1(x):
    lo, hi = block_min_max(x)
    d = f(f(hi - lo) / 31.0)
    i = inverse(d)
    q = [int(f(f(f(v - lo) * i) + 0.5)) & 0xFF for v in x]
    return h16(d) + h16(lo) + fifth_bits(q) + nibbles(q[:16], q[16:])


def round_away(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def q8_0(x):
    d = f(max(abs(v) for v in x) / 127.0)
    i = inverse(d)
    q = [round_away(f(v * i)) for v in x]
    return h16(d) + struct.pack("<32b", *q)


def q8_1(x):
    d = f(max(abs(v) for v in x) / 127.0)
    i = inverse(d)
    q = [round_away(f(v * i)) for v in x]
    return h16(d) + h16(f(sum(q) * d)) + struct.pack("<32b", *q)


# ---- scale searches ----


def fit_scale_min(x, w, nmax, rmin, rdelta, nstep, use_mad):
    """Levels 0..nmax for x ~ scale * L - offset; returns (scale, offset, L)."""
    n = len(x)
    lo, hi = x[0], x[0]
    sum_w, sum_x = 0.0, 0.0
    for v, wv in zip(x, w):
        lo, hi = min(lo, v), max(hi, v)
        sum_w = f(sum_w + wv)
        sum_x = f(sum_x + f(wv * v))
    if lo > 0:
        lo = 0.0
    if hi == lo:
        return 0.0, -lo, [0] * n

    # One min throughout: a better fit's min also shifts the later grids.
    mn = lo

    def levels(iscale):
        return [clamp(round_to_int(f(iscale * f(v - mn))), 0, nmax) for v in x]

    def error(scale, offset, L):
        e = 0.0
        for v, wv, l in zip(x, w, L):
            diff = f(f(f(scale * l) + offset) - v)
            diff = abs(diff) if use_mad else f(diff * diff)
            e = f(e + f(wv * diff))
        return e

    iscale = f(nmax / f(hi - mn))
    scale = f(1.0 / iscale)
    L = levels(iscale)
    best = error(scale, mn, L)
    for step in range(nstep + 1):
        iscale = f(f(f(rmin + f(rdelta * step)) + nmax) / f(hi - mn))
        La = levels(iscale)
        sl, sl2, sxl = 0.0, 0.0, 0.0
        for v, wv, l in zip(x, w, La):
            sl = f(sl + f(wv * l))
            sl2 = f(sl2 + f(f(wv * l) * l))
            sxl = f(sxl + f(f(wv * l) * v))
        D = f(f(sum_w * sl2) - f(sl * sl))
        if not D > 0:
            continue
        this_scale = f(f(f(sum_w * sxl) - f(sum_x * sl)) / D)
        this_min = f(f(f(sl2 * sum_x) - f(sl * sxl)) / D)
        if this_min > 0:
            this_min = 0.0
            this_scale = f(sxl / sl2)
        e = error(this_scale, this_min, La)
        if e < best:
            L, best, scale, mn = La, e, this_scale, this_min
    return scale, -mn, L


def fit_symmetric(x, nmax):
    """Signed scale for levels -nmax..nmax-1 over 19 grids; levels stored + nmax."""
    m = signed_max(x)
    if abs(m) < EPS:
        return 0.0, [0] * len(x)

    def sums(iscale):
        L = [clamp(round_to_int(f(iscale * v)), -nmax, nmax - 1) for v in x]
        slx, sl2 = 0.0, 0.0
        for v, l in zip(x, L):
            w = f(v * v)
            slx = f(slx + f(f(w * v) * l))
            sl2 = f(sl2 + f(f(w * l) * l))
        return L, slx, sl2

    L, slx, sl2 = sums(f(-nmax / m))
    scale = f(slx / sl2) if sl2 else 0.0
    best = f(scale * slx)
    for step in [s for s in range(-9, 10) if s != 0]:
        La, slx, sl2 = sums(f(-f(nmax + f(TENTH * step)) / m))
        if sl2 > 0 and f(slx * slx) > f(best * sl2):
            L, scale = La, f(slx / sl2)
            best = f(scale * slx)
    return scale, [l + nmax for l in L]


def fit_refined(x):
    """Signed scale for levels -4..3 refined one level at a time; stored + 4."""
    m = signed_max(x)
    if abs(m) < EPS:
        return 0.0, [0] * len(x)
    iscale = f(-4 / m)
    L = [clamp(round_to_int(f(iscale * v)), -4, 3) for v in x]
    slx, sl2 = 0.0, 0.0
    for v, l in zip(x, L):
        w = f(v * v)
        slx = f(slx + f(f(w * v) * l))
        sl2 = f(sl2 + f(f(w * l) * l))
    for _ in range(5):
        changed = False
        for i, v in enumerate(x):
            w = f(v * v)
            a = f(slx - f(f(w * v) * L[i]))
            if not a > 0:
                continue
            b = f(sl2 - f(f(w * L[i]) * L[i]))
            new = clamp(round_to_int(f(f(v * b) / a)), -4, 3)
            if new == L[i]:
                continue
            a = f(a + f(f(w * v) * new))
            b = f(b + f(f(w * new) * new))
            if b > 0 and f(f(a * a) * sl2) > f(f(slx * slx) * b):
                L[i], slx, sl2, changed = new, a, b, True
        if not changed:
            break
    return f(slx / sl2), [l + 4 for l in L]


def level_factor(top, mx):
    if not mx > 0:
        return 0.0
    r = f(top / mx)
    return 0.0 if math.isinf(r) else r


def planes2(L):
    out = bytearray(64)
    for e, v in enumerate(L):
        out[32 * (e // 128) + e % 32] |= (v & 3) << (2 * ((e % 128) // 32))
    return bytes(out)


# ---- K types ----


def q2_k(x):
    L, scales, mins = [], [], []
    for j in range(16):
        xs = x[16 * j:16 * j + 16]
        s, m, l = fit_scale_min(xs, [abs(v) for v in xs], 3, -0.5, TENTH, 15, True)
        scales.append(s)
        mins.append(m)
        L += l
    ms, mm = max([0.0] + scales), max([0.0] + mins)
    fs, fm = level_factor(15, ms), level_factor(15, mm)
    sc = [clamp(round_to_int(f(fs * s)), 0, 15) | (clamp(round_to_int(f(fm * m)), 0, 15) << 4) for s, m in zip(scales, mins)]
    d, dmin = half_bits(f(ms / 15.0)), half_bits(f(mm / 15.0))
    for j in range(16):
        dl = f(half_value(d) * (sc[j] & 15))
        if dl == 0:
            continue
        dm = f(half_value(dmin) * (sc[j] >> 4))
        for i in range(16 * j, 16 * j + 16):
            L[i] = clamp(round_to_int(f(f(x[i] + dm) / dl)), 0, 3)
    return bytes(sc) + planes2(L) + struct.pack("<HH", d, dmin)


def q3_k(x):
    L, scales = [], []
    for j in range(16):
        s, l = fit_refined(x[16 * j:16 * j + 16])
        scales.append(s)
        L += l
    ms = signed_max(scales)
    packed = bytearray(12)
    six = [32] * 16
    d = half_bits(0.0)
    if ms != 0:
        iscale = f(-32 / ms)
        six = [clamp(round_to_int(f(iscale * s)), -32, 31) + 32 for s in scales]
        d = half_bits(f(1.0 / iscale))
        for j, v in enumerate(six):
            packed[j % 8] |= (v & 15) << (4 * (j // 8))
            packed[8 + j % 4] |= (v >> 4) << (2 * (j // 4))
    for j in range(16):
        dl = f(half_value(d) * (six[j] - 32))
        if dl == 0:
            continue
        for i in range(16 * j, 16 * j + 16):
            L[i] = clamp(round_to_int(f(x[i] / dl)), -4, 3) + 4
    hmask = bytearray(32)
    for e, v in enumerate(L):
        if v > 3:
            hmask[e % 32] |= 1 << (e // 32)
    return bytes(hmask) + planes2([v & 3 for v in L]) + bytes(packed) + struct.pack("<H", d)


def pack_k4(sc, mn):
    q = bytearray(12)
    for j in range(4):
        q[j] = sc[j] | ((sc[j + 4] >> 4) << 6)
        q[j + 4] = mn[j] | ((mn[j + 4] >> 4) << 6)
        q[j + 8] = (sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4)
    return bytes(q)


def k4_levels(x, nmax, rmin, nstep):
    L, scales, mins = [], [], []
    for j in range(8):
        xs = x[32 * j:32 * j + 32]
        sx2 = 0.0
        for v in xs:
            sx2 = f(sx2 + f(v * v))
        av = f(math.sqrt(f(sx2 / 32)))
        s, m, l = fit_scale_min(xs, [f(av + abs(v)) for v in xs], nmax, rmin, TENTH, nstep, False)
        scales.append(s)
        mins.append(m)
        L += l
    ms, mm = max([0.0] + scales), max([0.0] + mins)
    fs, fm = level_factor(63, ms), level_factor(63, mm)
    sc = [clamp(round_to_int(f(fs * s)), 0, 63) for s in scales]
    mn = [clamp(round_to_int(f(fm * m)), 0, 63) for m in mins]
    d, dmin = half_bits(f(ms / 63.0)), half_bits(f(mm / 63.0))
    for j in range(8):
        dl = f(half_value(d) * sc[j])
        if dl == 0:
            continue
        dm = f(half_value(dmin) * mn[j])
        for i in range(32 * j, 32 * j + 32):
            L[i] = clamp(round_to_int(f(f(x[i] + dm) / dl)), 0, nmax)
    return struct.pack("<HH", d, dmin) + pack_k4(sc, mn), L


def q4_k(x):
    head, L = k4_levels(x, 15, -1.0, 20)
    return head + bytes(L[64 * k + l] | (L[64 * k + 32 + l] << 4) for k in range(4) for l in range(32))


def q5_k(x):
    head, L = k4_levels(x, 31, -0.5, 15)
    qh = bytearray(32)
    for e, v in enumerate(L):
        if v > 15:
            qh[e % 32] |= 1 << (2 * (e // 64) + (e % 64) // 32)
    qs = bytes((L[64 * k + l] & 15) | ((L[64 * k + 32 + l] & 15) << 4) for k in range(4) for l in range(32))
    return head + bytes(qh) + qs


def q6_k(x):
    L, scales = [], []
    for j in range(16):
        s, l = fit_symmetric(x[16 * j:16 * j + 16], 32)
        scales.append(s)
        L += l
    ms = signed_max(scales)
    if abs(ms) < EPS:
        return bytes(210)
    iscale = f(-128 / ms)
    d = half_bits(f(1.0 / iscale))
    sc = [min(127, round_to_int(f(iscale * s))) for s in scales]
    for j in range(16):
        dl = f(half_value(d) * sc[j])
        if dl == 0:
            continue
        for i in range(16 * j, 16 * j + 16):
            L[i] = clamp(round_to_int(f(x[i] / dl)), -32, 31) + 32
    ql, qh = bytearray(128), bytearray(64)
    for e, v in enumerate(L):
        n, g, l = e // 128, (e % 128) // 32, e % 32
        ql[64 * n + l + 32 * (g % 2)] |= (v & 15) << (4 * (g // 2))
        qh[32 * n + l] |= (v >> 4) << (2 * g)
    return bytes(ql) + bytes(qh) + struct.pack("<16b", *sc) + struct.pack("<H", d)


def q8_k(x):
    m = signed_max(x)
    iscale = f(-127.0 / m) if m else 0.0
    if m == 0 or math.isinf(iscale):
        return bytes(292)
    q = [min(127, round_to_int(f(iscale * v))) for v in x]
    bsums = [sum(q[16 * g:16 * g + 16]) for g in range(16)]
    return struct.pack("<f", f(1.0 / iscale)) + struct.pack("<256b", *q) + struct.pack("<16h", *bsums)


# ---- dequantizers ----


def i8(b, i):
    return struct.unpack_from("<b", b, i)[0]


def hv(b, i):
    return half_value(struct.unpack_from("<H", b, i)[0])


def dq_4bit(b, off_qs, d, m, bias, qh=None):
    out = []
    for e in range(32):
        q = (b[off_qs + e % 16] >> (4 * (e // 16))) & 15
        if qh is not None:
            q |= ((qh >> e) & 1) << 4
        out.append(f((q - bias) * d) if m is None else f(f(q * d) + m))
    return out


def dq_q4_0(b):
    return dq_4bit(b, 2, hv(b, 0), None, 8)


def dq_q4_1(b):
    return dq_4bit(b, 4, hv(b, 0), hv(b, 2), 0)


def dq_q5_0(b):
    return dq_4bit(b, 6, hv(b, 0), None, 16, struct.unpack_from("<I", b, 2)[0])


def dq_q5_1(b):
    return dq_4bit(b, 8, hv(b, 0), hv(b, 2), 0, struct.unpack_from("<I", b, 4)[0])


def dq_q8_0(b):
    return [f(i8(b, 2 + j) * hv(b, 0)) for j in range(32)]


def plane2(b, off, e):
    return (b[off + 32 * (e // 128) + e % 32] >> (2 * ((e % 128) // 32))) & 3


def dq_q2_k(b):
    d, dmin = hv(b, 80), hv(b, 82)
    return [f(f(f(d * (b[e // 16] & 15)) * plane2(b, 16, e)) - f(dmin * (b[e // 16] >> 4))) for e in range(QK_K)]


def dq_q3_k(b):
    d = hv(b, 108)
    out = []
    for e in range(QK_K):
        j = e // 16
        s = ((b[96 + j % 8] >> (4 * (j // 8))) & 15) | (((b[104 + j % 4] >> (2 * (j // 4))) & 3) << 4)
        q = plane2(b, 32, e) - (0 if (b[e % 32] >> (e // 32)) & 1 else 4)
        out.append(f(f(d * (s - 32)) * q))
    return out


def k4_scale_min(b, j):
    q = b[4:16]
    if j < 4:
        return q[j] & 63, q[j + 4] & 63
    return (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4), (q[j + 4] >> 4) | ((q[j] >> 6) << 4)


def dq_k4(b, off_qs, qh_off=None):
    d, dmin = hv(b, 0), hv(b, 2)
    out = []
    for e in range(QK_K):
        sc, m = k4_scale_min(b, e // 32)
        q = (b[off_qs + 32 * (e // 64) + e % 32] >> (4 * ((e % 64) // 32))) & 15
        if qh_off is not None:
            q += ((b[qh_off + e % 32] >> (2 * (e // 64) + (e % 64) // 32)) & 1) << 4
        out.append(f(f(f(d * sc) * q) - f(dmin * m)))
    return out


def dq_q4_k(b):
    return dq_k4(b, 16)


def dq_q5_k(b):
    return dq_k4(b, 48, 16)


def dq_q6_k(b):
    d = hv(b, 208)
    out = []
    for e in range(QK_K):
        n, g, l = e // 128, (e % 128) // 32, e % 32
        lo = (b[64 * n + l + 32 * (g % 2)] >> (4 * (g // 2))) & 15
        hi = (b[128 + 32 * n + l] >> (2 * g)) & 3
        out.append(f(f(d * i8(b, 192 + e // 16)) * ((lo | (hi << 4)) - 32)))
    return out


def dq_none(b):
    return None


# ---- inputs ----


def gauss_block(rng, n, sigma):
    return [f(rng.gauss(0.0, sigma)) for _ in range(n)]


def test_row(rng, block):
    """Eight 32-element blocks or four 256-element blocks of mixed kinds."""
    n = 8 * 32 if block == 32 else 4 * QK_K
    x = gauss_block(rng, n, 1.0)
    q = n // 4
    # Second quarter: small values around one huge one.
    x[q:2 * q] = gauss_block(rng, q, 0.01)
    x[q + 7] = 5.0
    # Third quarter: negative only.
    x[2 * q:3 * q] = [f(-abs(rng.gauss(0.0, 1.0)) - 0.5) for _ in range(q)]
    # Last quarter: zero, constant negative, positive-only and exact-half groups.
    g = 16
    for s in range(3 * q, n, g):
        kind = (s // g) % 4
        if kind == 0:
            x[s:s + g] = [0.0] * g
        elif kind == 1:
            x[s:s + g] = [-0.75] * g
        elif kind == 2:
            x[s:s + g] = [f(abs(rng.gauss(0.0, 2.0)) + 0.25) for _ in range(g)]
        else:
            x[s:s + g] = [float(127 if i == 0 else (i % 9) - 4.5) for i in range(g)]
    return x


TYPES = [
    ("q4_0", 32, q4_0, dq_q4_0),
    ("q4_1", 32, q4_1, dq_q4_1),
    ("q5_0", 32, q5_0, dq_q5_0),
    ("q5_1", 32, q5_1, dq_q5_1),
    ("q8_0", 32, q8_0, dq_q8_0),
    ("q8_1", 32, q8_1, dq_none),
    ("q2_K", QK_K, q2_k, dq_q2_k),
    ("q3_K", QK_K, q3_k, dq_q3_k),
    ("q4_K", QK_K, q4_k, dq_q4_k),
    ("q5_K", QK_K, q5_k, dq_q5_k),
    ("q6_K", QK_K, q6_k, dq_q6_k),
    ("q8_K", QK_K, q8_k, dq_none),
]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data", "quants")
    os.makedirs(out_dir, exist_ok=True)
    for seed, (name, block, quantize, dequantize) in enumerate(TYPES):
        rng = random.Random(1000 + seed)
        x = test_row(rng, block)
        blocks = b"".join(quantize(x[i:i + block]) for i in range(0, len(x), block))
        y = []
        size = len(blocks) // (len(x) // block)
        for i in range(0, len(blocks), size):
            part = dequantize(blocks[i:i + size])
            y += part if part is not None else [0.0] * block
        with open(os.path.join(out_dir, name + ".bin"), "wb") as fp:
            fp.write(struct.pack("<II", len(x), len(blocks)))
            fp.write(struct.pack("<%df" % len(x), *x))
            fp.write(blocks)
            fp.write(struct.pack("<%df" % len(y), *y))
        print("%s: %d values, %d bytes" % (name, len(x), len(blocks)))


if __name__ == "__main__":
    main()
