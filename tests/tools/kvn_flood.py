#!/usr/bin/env python3
"""A bounded flood of new flows from forged sources, for the balancer's labs.

send: writes hand-built Ethernet frames to one interface through a raw
  AF_PACKET socket, at a fixed rate, until --count frames are sent or
  --seconds have passed, whichever comes first. Every frame has a source
  MAC of its own (random, individual, locally administered). In every ten
  frames:
    3  TCP SYNs to --vip4:--port from random addresses of --net4 (its
       addresses from .64 to .250, those in --avoid left out), random ports;
    3  TCP SYNs to --vip6:--port from random addresses of --net6 (a /64),
       random interface ids with a nonzero first group;
    3  TCP SYNs to --vip6:--port from crafted addresses of --net6: their
       text as inet_ntop writes it, followed by --suffix (the balancer's
       session id of a server with `sessionid src`), all fall into one
       bucket of 2^24 under the unkeyed fold h = h * 33 + c from 5381;
    1  ARP request for --vip4 from a random address of --net4.
  Frames to the servers go to --dst-mac, ARP requests to the broadcast
  address. Checksums are right, so whatever reaches a backend is taken
  as a real connection attempt. All frames are built before the first is
  sent. Prints what it sent and how long it took, and of the crafted ids
  how many there were and how many buckets of the fold they fall into.

fold: reads session ids, one a line, and prints how many there are and
  how many of them share the fullest bucket of the unkeyed fold.

Documentation addresses only: the caller passes the networks, and the
tool refuses any outside 198.51.100.0/24, 192.0.2.0/24, 203.0.113.0/24
and 2001:db8::/32.
"""
import argparse
import ipaddress
import os
import random
import socket
import struct
import sys
import time

FOLD_MASK = (1 << 24) - 1
DOC_NETS = [ipaddress.ip_network(n) for n in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32")]


def fold33(text):
    """The unkeyed session id fold: h = h * 33 + c from 5381, as 24 bits
    (ids are ASCII, so signed and unsigned characters agree)."""
    h = 5381
    for c in text.encode():
        h = (h * 33 + c) & 0xFFFFFFFF
    return h & FOLD_MASK


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def random_mac(rnd):
    """An individual, locally administered MAC (x2, x6, xa or xe first)."""
    b = bytearray(rnd.getrandbits(48).to_bytes(6, "big"))
    b[0] = (b[0] & 0xFC) | 0x02
    return bytes(b)


def tcp_syn(src, dst, sport, dport, seq, pseudo):
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
    csum = checksum(pseudo + hdr)
    return hdr[:16] + struct.pack("!H", csum) + hdr[18:]


def syn4(dmac, smac, src, dst, sport, dport, seq, ident):
    pseudo = src + dst + struct.pack("!BBH", 0, 6, 20)
    tcp = tcp_syn(src, dst, sport, dport, seq, pseudo)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, ident, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dmac + smac + b"\x08\x00" + ip + tcp


def syn6(dmac, smac, src, dst, sport, dport, seq):
    pseudo = src + dst + struct.pack("!IxxxB", 20, 6)
    tcp = tcp_syn(src, dst, sport, dport, seq, pseudo)
    ip = struct.pack("!IHBB16s16s", 6 << 28, 20, 6, 64, src, dst)
    return dmac + smac + b"\x86\xdd" + ip + tcp


def arp_request(smac, spa, tpa):
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, smac, spa, b"\0" * 6, tpa)
    return b"\xff" * 6 + smac + b"\x08\x06" + body + b"\0" * 18


def crafted_ids(rnd):
    """Interface ids g1:g2:g3:g4 of four-digit groups (no leading zero, as
    inet_ntop writes them) whose text folds into one bucket behind any one
    prefix and before any one suffix.

    No two such groups fold alike on their own (that would take digits
    whose codes differ by a multiple of 33), so the unit is the block
    "a:b" of two groups: it adds (V(a) * 33^5 + V(b)) * 33^k to the fold,
    V(g) being the group's own fold from 0. Every pair (a, b) whose block
    value equals that of one random pair modulo 2^24 (about 225 pairs) can
    stand in either half, so the ids are all the combinations of two such
    pairs."""
    digits = "0123456789abcdef"
    groups = [a + b + c + d for a in digits[1:] for b in digits for c in digits for d in digits]

    def value(g):
        v = 0
        for ch in g.encode():
            v = v * 33 + ch
        return v

    by_value = {value(g) & FOLD_MASK: g for g in groups}
    m5 = pow(33, 5, 1 << 24)
    a0, b0 = rnd.choice(groups), rnd.choice(groups)
    want = (value(a0) * m5 + value(b0)) & FOLD_MASK
    pairs = []
    for a in groups:
        b = by_value.get((want - value(a) * m5) & FOLD_MASK)
        if b is not None:
            pairs.append(a + ":" + b)
    rnd.shuffle(pairs)
    return [hi + ":" + lo for hi in pairs for lo in pairs]


def fold_ids(lines):
    """Prints how many ids there are and how many share the fullest bucket."""
    ids = [line.strip() for line in lines if line.strip()]
    per_bucket = {}
    for i in ids:
        b = fold33(i)
        per_bucket[b] = per_bucket.get(b, 0) + 1
    print("%d ids, %d in the fullest bucket of the unkeyed fold" % (len(ids), max(per_bucket.values(), default=0)))
    return 0


def documentation(net):
    return any(net.version == d.version and net.subnet_of(d) for d in DOC_NETS)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("send")
    s.add_argument("--dev", required=True)
    s.add_argument("--dst-mac", required=True)
    s.add_argument("--net4", required=True)
    s.add_argument("--net6", required=True)
    s.add_argument("--vip4", required=True)
    s.add_argument("--vip6", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--suffix", default=".0")
    s.add_argument("--avoid", default="", help="IPv4 addresses of --net4 never used as sources, comma separated")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--rate", type=int, required=True, help="frames per second")
    s.add_argument("--seconds", type=float, required=True, help="time limit of the sending")
    s.add_argument("--seed", type=int, default=None)
    sub.add_parser("fold")
    args = ap.parse_args()
    if args.cmd == "fold":
        return fold_ids(sys.stdin)

    net4 = ipaddress.ip_network(args.net4)
    net6 = ipaddress.ip_network(args.net6)
    vip4 = ipaddress.ip_address(args.vip4)
    vip6 = ipaddress.ip_address(args.vip6)
    if not (documentation(net4) and documentation(net6) and net4.prefixlen == 24 and net6.prefixlen == 64):
        sys.exit("kvn_flood: networks must be a documentation /24 and /64")
    if vip4 not in net4 or vip6 not in net6:
        sys.exit("kvn_flood: the servers must lie in the networks")
    if not (0 < args.count <= 200000 and 0 < args.rate <= 50000 and 0 < args.seconds <= 60):
        sys.exit("kvn_flood: count, rate or time out of bounds")

    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "big")
    rnd = random.Random(seed)
    avoid = {ipaddress.ip_address(a) for a in args.avoid.split(",") if a} | {vip4}
    hosts4 = [net4.network_address + k for k in range(64, 251)]
    hosts4 = [a.packed for a in hosts4 if a not in avoid]
    prefix6 = net6.network_address.packed[:8]
    # What inet_ntop writes before an interface id without zero groups
    # (it shortens no single zero group).
    prefix_text = "%x:%x:%x:%x:" % struct.unpack("!4H", prefix6)
    dmac = mac_bytes(args.dst_mac)
    dst4, dst6 = vip4.packed, vip6.packed

    ids = crafted_ids(rnd)
    crafted = []  # packed addresses
    buckets = set()
    for iid in ids:
        packed = prefix6 + bytes.fromhex(iid.replace(":", ""))
        text = socket.inet_ntop(socket.AF_INET6, packed)
        if text != prefix_text + iid:
            sys.exit("kvn_flood: %s is written %s" % (prefix_text + iid, text))
        crafted.append(packed)
        buckets.add(fold33(text + args.suffix))
    if not crafted:
        sys.exit("kvn_flood: no crafted ids")

    frames = []
    kinds = {"syn4": 0, "syn6": 0, "crafted6": 0, "arp": 0}
    used_crafted = 0
    for i in range(args.count):
        k = i % 10
        smac = random_mac(rnd)
        sport = rnd.randint(1024, 65535)
        seq = rnd.getrandbits(32)
        if k < 3:
            frames.append(syn4(dmac, smac, rnd.choice(hosts4), dst4, sport, args.port, seq, rnd.getrandbits(16)))
            kinds["syn4"] += 1
        elif k < 6:
            src = prefix6 + (rnd.getrandbits(48) | 1 << 48 | rnd.getrandbits(15) << 49).to_bytes(8, "big")
            frames.append(syn6(dmac, smac, src, dst6, sport, args.port, seq))
            kinds["syn6"] += 1
        elif k < 9:
            src = crafted[used_crafted % len(crafted)]
            used_crafted += 1
            frames.append(syn6(dmac, smac, src, dst6, sport, args.port, seq))
            kinds["crafted6"] += 1
        else:
            frames.append(arp_request(smac, rnd.choice(hosts4), dst4))
            kinds["arp"] += 1
    distinct = min(used_crafted, len(crafted))
    print("crafted ids: %d made, %d used, in %d bucket(s) of the unkeyed fold (bucket %d)"
          % (len(crafted), distinct, len(buckets), min(buckets)), flush=True)

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((args.dev, 0))
    tick = 0.01
    per_tick = max(1, args.rate * tick)
    sent = errors = 0
    start = time.monotonic()
    deadline = start + args.seconds
    n = 0
    while n < len(frames):
        now = time.monotonic()
        if now >= deadline:
            break
        # Frames due by now at the rate; any backlog is sent at once, so
        # the average rate holds.
        due = (now - start) * args.rate + per_tick
        while n < len(frames) and n < due:
            try:
                sock.send(frames[n])
                sent += 1
            except OSError:
                errors += 1
            n += 1
        pause = start + n / args.rate - time.monotonic()
        if pause > 0:
            time.sleep(min(pause, tick))
    took = time.monotonic() - start
    sock.close()
    print("sent %d of %d frames in %.2f s (%.0f frames/s), %d send errors; seed %d"
          % (sent, len(frames), took, sent / took if took > 0 else 0, errors, seed))
    print("  " + ", ".join("%s %d" % (k, v) for k, v in kinds.items()))
    return 0 if sent > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
