#!/usr/bin/env python3
"""Checks the signed snapshot goldens without the C++ code: rebuilds each record's signing bytes
from its JSON and verifies the Ed25519 signature with the `cryptography` package.

usage: verify_snapshots.py CONTROL_PUBLIC_KEY_HEX PEER_MAP.json ACL.json DIRECT.json
Exit status 0: all verify; 1: a signature fails; 77: `cryptography` is not importable.
"""
import base64
import ipaddress
import json
import struct
import sys

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
except ImportError:
    sys.exit(77)

PEER_MAP_LABEL = b"trovane-mesh-peer-map-snapshot-signing/v1"
ACL_LABEL = b"trovane-mesh-acl-snapshot-signing/v1"
DIRECT_LABEL = b"trovane-mesh-direct-endpoint-snapshot-signing/v1"
assert (len(PEER_MAP_LABEL), len(ACL_LABEL), len(DIRECT_LABEL)) == (41, 36, 48)


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def text(s):
    b = s.encode("utf-8")
    return u32(len(b)) + b


def blob(b):
    return u32(len(b)) + b


def id32(hex_text):
    b = bytes.fromhex(hex_text)
    assert len(b) == 32
    return u32(32) + b


def cidr(t):
    net = ipaddress.IPv4Network(t, strict=False)
    return net.network_address.packed + bytes([net.prefixlen])


def b64url(t):
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))


def header(label):
    return text(label.decode()) + u32(1)


def peer_map_bytes(m):
    out = header(PEER_MAP_LABEL)
    out += u64(m["peer_map_epoch"]) + u64(m["acl_policy_epoch"]) + u64(m["snapshot_batch_id"])
    out += cidr(m["address_pool"])
    out += u32(len(m["peers"]))
    for p in m["peers"]:
        out += id32(p["node_id"]) + text(p["node_name"])
        out += ipaddress.IPv4Address(p["mesh_ip"]).packed
        out += id32(p["ed25519_public_key"]) + id32(p["wireguard_public_key"])
        out += u32(p["key_epoch"])
        out += u32(len(p["relay_endpoints"]))
        for e in p["relay_endpoints"]:
            out += text(e["relay_id"]) + text(e["public_endpoint"])
        assert not p["direct_endpoints"]
        out += u32(0)
        for routes in (p["advertised_routes"], p["allowed_routes"]):
            out += u32(len(routes)) + b"".join(cidr(r) for r in routes)
        out += u32(len(p["capabilities"])) + b"".join(text(c) for c in p["capabilities"])
        out += u64(p["last_seen_unix_seconds"])
    return out


def acl_bytes(m):
    out = header(ACL_LABEL)
    out += u64(m["acl_policy_epoch"]) + u64(m["snapshot_batch_id"]) + text(m["mesh_domain"])
    out += u32(len(m["groups"]))
    for g in m["groups"]:
        out += text(g["name"]) + u32(len(g["members"])) + b"".join(text(x) for x in g["members"])
    out += u32(len(m["rules"]))
    for r in m["rules"]:
        out += blob(b64url(r["canonical"]))
    return out


def direct_bytes(m):
    out = header(DIRECT_LABEL)
    out += u64(m["direct_endpoint_epoch"]) + u32(len(m["entries"]))
    for e in m["entries"]:
        out += id32(e["node_id"]) + u32(len(e["endpoints"]))
        for c in e["endpoints"]:
            out += text(c["addr"]) + text(c["source"]) + u64(c["observed_at_unix_seconds"])
        out += u32(e["endpoint_ttl_seconds"])
    return out


def main():
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))
    failed = False
    for path, build, tag in ((sys.argv[2], peer_map_bytes, "peer_map_snapshot"),
                             (sys.argv[3], acl_bytes, "acl_snapshot"),
                             (sys.argv[4], direct_bytes, "direct_endpoint_snapshot")):
        with open(path, encoding="utf-8") as f:
            message = json.load(f)
        assert message["type"] == tag, path
        try:
            key.verify(b64url(message["control_signature"]), build(message))
        except InvalidSignature:
            print(f"{path}: signature does not verify", file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
