"""Input generation, the reference merge and the timing harness of bench/ip_merge.sh."""
import ipaddress
import random
import resource
import subprocess
import sys
import time


def generate(path, count):
    rng = random.Random(42)
    with open(path, "w") as f:
        for i in range(count):
            if i % 2 == 0:
                addr = ipaddress.IPv4Address(rng.getrandbits(32))
                f.write(f"{addr}/{rng.randint(16, 32)}\n")
            else:
                addr = ipaddress.IPv6Address((0x20010DB8 << 96) | rng.getrandbits(96))
                f.write(f"{addr}/{rng.randint(40, 128)}\n")


def reference(path):
    v4, v6 = [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            net = ipaddress.ip_network(line, strict=False)
            (v4 if net.version == 4 else v6).append(net)
    blocks = list(ipaddress.collapse_addresses(v4)) + list(ipaddress.collapse_addresses(v6))
    out = [f"Input:  {len(v4) + len(v6)} CIDRs", f"Output: {len(blocks)} CIDRs", ""]
    out += [f"  {b}" for b in blocks]
    sys.stdout.write("\n".join(out) + "\n")


def measure(cmd, out_path):
    """Runs cmd with stdout to out_path; returns (wall seconds, peak RSS bytes of the child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    with open(out_path, "w") as out:
        subprocess.run(cmd, stdout=out, check=True)
    wall = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    # ru_maxrss of RUSAGE_CHILDREN is the largest child so far; run the smaller one first.
    return wall, max(peak, before) * 1024


def main():
    mode = sys.argv[1]
    if mode == "generate":
        generate(sys.argv[2], int(sys.argv[3]))
    elif mode == "reference":
        reference(sys.argv[2])
    elif mode == "compare":
        ours_bin, data, workdir = sys.argv[2], sys.argv[3], sys.argv[4]
        import os
        size = os.path.getsize(data)
        ours_wall, ours_peak = measure([ours_bin, "--input", data], f"{workdir}/ours.txt")
        ref_wall, ref_peak = measure([sys.executable, __file__, "reference", data], f"{workdir}/reference.txt")
        with open(f"{workdir}/ours.txt") as a, open(f"{workdir}/reference.txt") as b:
            ours, ref = a.read().splitlines(), b.read().splitlines()
        same = ours[:2] == ref[:2] and set(ours[3:]) == set(ref[3:])
        print(f"input: {data} ({size / 1e6:.1f} MB, {ours[0].split()[1]} CIDRs); output {ours[1].split()[1]} CIDRs")
        print(f"trovane ip merge:                    {ours_wall:8.3f} s  peak RSS {ours_peak / 1e6:8.1f} MB "
              f"({ours_peak / size:.2f}x input)")
        print(f"python ipaddress.collapse_addresses: {ref_wall:8.3f} s  peak RSS {ref_peak / 1e6:8.1f} MB")
        print(f"speed-up: {ref_wall / ours_wall:.1f}x; same result set: {'yes' if same else 'NO'}")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
