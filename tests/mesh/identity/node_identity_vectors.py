#!/usr/bin/env python3
"""Computes a node identity from a seed without the product's code: HKDF-SHA256, Ed25519 and
X25519 from the `cryptography` module, BLAKE3 from the small implementation below (one chunk, which
covers the 32-byte public key). Prints node_id, Ed25519 public key, WireGuard private and public key
as hexadecimal, one per line. Usage: node_identity_vectors.py SEED_HEX SIGNING_LABEL WIREGUARD_LABEL"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
M32 = 0xFFFFFFFF


def rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & M32
    v[d] = rotr(v[d] ^ v[a], 16)
    v[c] = (v[c] + v[d]) & M32
    v[b] = rotr(v[b] ^ v[c], 12)
    v[a] = (v[a] + v[b] + y) & M32
    v[d] = rotr(v[d] ^ v[a], 8)
    v[c] = (v[c] + v[d]) & M32
    v[b] = rotr(v[b] ^ v[c], 7)


def compress(cv, block, counter, block_len, flags):
    m = [int.from_bytes(block[4 * i:4 * i + 4], "little") for i in range(16)]
    v = cv[:] + IV[:4] + [counter & M32, counter >> 32, block_len, flags]
    for r in range(7):
        g(v, 0, 4, 8, 12, m[0], m[1]); g(v, 1, 5, 9, 13, m[2], m[3])
        g(v, 2, 6, 10, 14, m[4], m[5]); g(v, 3, 7, 11, 15, m[6], m[7])
        g(v, 0, 5, 10, 15, m[8], m[9]); g(v, 1, 6, 11, 12, m[10], m[11])
        g(v, 2, 7, 8, 13, m[12], m[13]); g(v, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[PERM[i]] for i in range(16)]
    return [v[i] ^ v[i + 8] for i in range(8)]


def blake3_one_chunk(data):
    assert len(data) <= 1024
    CHUNK_START, CHUNK_END, ROOT = 1, 2, 8
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    cv = IV[:]
    for i, block in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END | ROOT if i == len(blocks) - 1 else 0)
        cv = compress(cv, block.ljust(64, b"\0"), 0, len(block), flags)
    return b"".join(w.to_bytes(4, "little") for w in cv)


def raw(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    seed = bytes.fromhex(sys.argv[1])
    signing_label, wireguard_label = sys.argv[2].encode(), sys.argv[3].encode()
    derive = lambda info: HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(seed)
    ed_public = raw(ed25519.Ed25519PrivateKey.from_private_bytes(derive(signing_label)).public_key())
    wg_private = derive(wireguard_label)
    wg_public = raw(x25519.X25519PrivateKey.from_private_bytes(wg_private).public_key())
    for value in (blake3_one_chunk(ed_public), ed_public, wg_private, wg_public):
        print(value.hex())


if __name__ == "__main__":
    main()
