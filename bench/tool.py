#!/usr/bin/env python3
"""Helpers of bench/run: small HTTP exchanges, process memory and CPU readings,
the 1,000,000-game fill, the idle-connection count and the summary tables.

Only the standard library; every connection goes to a loopback address."""

import argparse
import json
import os
import resource
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"
ORIGIN = "http://bench.example"
LETTERS = "abcdefghijklmnopqrstuvwxyz"


# --- HTTP on a plain socket -------------------------------------------------


def request_bytes(method, path, body=b"", headers=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}", f"Origin: {ORIGIN}"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body or method == "POST":
        lines.append("Content-Type: application/json")
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_reply(sock, buf):
    """Reads one reply with a Content-Length; returns (status, head, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the reply head")
        buf += chunk
    end = buf.index(b"\r\n\r\n")
    head = buf[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(buf) < end + 4 + length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the reply body")
        buf += chunk
    body = buf[end + 4 : end + 4 + length]
    status = int(head.split(" ", 2)[1])
    return status, head, body, buf[end + 4 + length :]


def exchange(port, method, path, body=b"", headers=None):
    with socket.create_connection((HOST, port), timeout=10) as sock:
        sock.sendall(request_bytes(method, path, body, headers))
        status, head, reply, _ = read_reply(sock, b"")
        return status, head, reply


def names(i):
    """Two distinct 8-letter names for game number i."""
    s = ""
    for _ in range(8):
        s += LETTERS[i % 26]
        i //= 26
    return s, s[::-1].upper()


def cmd_wait(args):
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, args.port), timeout=1).close()
            return 0
        except OSError:
            time.sleep(0.02)
    print(f"nothing listens on port {args.port}", file=sys.stderr)
    return 1


def cmd_exchange(args):
    """Prints the reply body; with --head the whole reply head first."""
    headers = dict(h.split(": ", 1) for h in args.header)
    status, head, body = exchange(args.port, args.method, args.path, args.body.encode(), headers)
    if args.head:
        sys.stdout.write(head + "\r\n\r\n")
    sys.stdout.write(body.decode("utf-8", "replace") + "\n")
    return 0 if 200 <= status < 300 else 1


def cmd_create(args):
    """Creates one game with the benchmark's names; prints the token, then the reply."""
    body = json.dumps({"username": "benchusr", "gamename": "benchgam"}, separators=(",", ":"))
    status, _, reply = exchange(args.port, "POST", "/tavlora/creategame", body.encode())
    token = json.loads(reply)["token"] if status == 200 else ""
    if len(token) != 32:
        print(f"create failed: {status} {reply!r}", file=sys.stderr)
        return 1
    print(token)
    print(reply.decode())
    return 0


# --- process readings -------------------------------------------------------


def rss_bytes(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except FileNotFoundError:
            pass
    return total


def cmd_rss(args):
    print(rss_bytes(args.pids))
    return 0


def cmd_cpu(args):
    print(cpu_ticks(args.pids))
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# --- the fill: many creates, pipelined --------------------------------------


def cmd_fill(args):
    """Creates args.count games with 8-letter names over a few pipelined
    connections and writes every args.sample-th token to args.tokens."""
    conns = [socket.create_connection((HOST, args.port), timeout=30) for _ in range(args.connections)]
    for c in conns:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    bufs = [b""] * len(conns)
    made = 0
    sampled = []
    batch = args.batch
    started = time.monotonic()
    while made < args.count:
        sizes = []
        for k, c in enumerate(conns):
            n = min(batch, args.count - made - sum(sizes))
            if n <= 0:
                sizes.append(0)
                continue
            parts = []
            for j in range(n):
                user, game = names(made + sum(sizes) + j)
                body = f'{{"username":"{user}","gamename":"{game}"}}'.encode()
                parts.append(request_bytes("POST", "/tavlora/creategame", body))
            c.sendall(b"".join(parts))
            sizes.append(n)
        for k, c in enumerate(conns):
            for _ in range(sizes[k]):
                status, _, body, bufs[k] = read_reply(c, bufs[k])
                if status != 200 or not body.startswith(b'{"token":"'):
                    print(f"create failed: {status} {body!r}", file=sys.stderr)
                    return 1
                if made % args.sample == 0:
                    sampled.append(body[10:42].decode())
                made += 1
    elapsed = time.monotonic() - started
    for c in conns:
        c.close()
    with open(args.tokens, "w") as f:
        f.write("\n".join(sampled) + "\n")
    print(f"created {made} games in {elapsed:.1f} s", file=sys.stderr)
    return 0


# --- idle keep-alive connections ---------------------------------------------


def cmd_idle(args):
    """Opens args.count connections to args.port and keeps them idle: first
    without a request, then after one join each. Prints the resident growth
    of args.pids per connection at both points as JSON."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, soft), hard), hard))
    pids = args.pids

    def settle(expect_fds=None):
        # Wait until the server has accepted every connection (its fd count) and memory is quiet.
        deadline = time.monotonic() + 60
        while expect_fds is not None and time.monotonic() < deadline:
            if sum(open_fds(p) for p in pids) >= expect_fds:
                break
            time.sleep(0.05)
        time.sleep(args.settle)
        return rss_bytes(pids)

    base_fds = sum(open_fds(p) for p in pids)
    before = settle()
    conns = []
    for _ in range(args.count):
        conns.append(socket.create_connection((HOST, args.port), timeout=30))
    connected = settle(base_fds + args.count)
    body = f'{{"token":"{args.token}"}}'.encode()
    req = request_bytes("POST", "/tavlora/joingame", body)
    for i in range(0, len(conns), 500):
        group = conns[i : i + 500]
        for c in group:
            c.sendall(req)
        for c in group:
            status, _, _, rest = read_reply(c, b"")
            if status != 200 or rest:
                print(f"join failed on an idle connection: {status}", file=sys.stderr)
                return 1
    served = settle()
    open_count = sum(open_fds(p) for p in pids) - base_fds
    for c in conns:
        c.close()
    print(
        json.dumps(
            {
                "connections": args.count,
                "accepted": open_count,
                "rss_before": before,
                "rss_connected": connected,
                "rss_after_one_request": served,
                "per_connection_connected": (connected - before) / args.count,
                "per_connection_after_request": (served - before) / args.count,
            }
        )
    )
    return 0


# --- summaries --------------------------------------------------------------


def read_rows(path):
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            if line.strip():
                rows.append(dict(zip(header, line.rstrip("\n").split("\t"))))
    return rows


def fmt_rate(x):
    return f"{x:,.0f}"


def fmt_us(x):
    return f"{x / 1000:.2f} ms" if x >= 1000 else f"{x:.0f} µs"


def cmd_summary(args):
    """Turns results.tsv of bench/run into the per-scenario table (Markdown)."""
    rows = read_rows(args.results)
    scenarios = []
    for r in rows:
        if r["scenario"] not in scenarios:
            scenarios.append(r["scenario"])
    targets = {"join": 1.0, "miss": 1.0, "preflight": 1.0, "create": 0.9, "mixed": 0.9}
    out = []
    out.append(
        "| scenario | service req/s | ceiling req/s | ratio (target) | ratio per round "
        "| p50 service / ceiling | p99 service / ceiling | errors service / ceiling "
        "| server CPU service / ceiling |"
    )
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in scenarios:
        fig = {}
        for side in ("service", "ceiling"):
            rs = [r for r in rows if r["scenario"] == s and r["side"] == side]
            if not rs:
                fig[side] = None
                continue
            rate = [int(r["requests"]) / (int(r["duration_us"]) / 1e6) for r in rs]
            fig[side] = {
                "rate": statistics.median(rate),
                "p50": statistics.median(int(r["p50_us"]) for r in rs),
                "p99": statistics.median(int(r["p99_us"]) for r in rs),
                "errors": sum(int(r["errors"]) for r in rs),
                "requests": sum(int(r["requests"]) for r in rs),
                "cpu": statistics.median(float(r["server_cpu"]) for r in rs),
                "rounds": len(rs),
            }
        sv, cl = fig["service"], fig["ceiling"]
        if sv is None or cl is None:
            continue
        # Each round's service run against the ceiling run next to it in time.
        paired = []
        for r in sorted({r["round"] for r in rows if r["scenario"] == s}, key=int):
            pair = {
                x["side"]: int(x["requests"]) / int(x["duration_us"])
                for x in rows
                if x["scenario"] == s and x["round"] == r
            }
            if "service" in pair and "ceiling" in pair:
                paired.append(pair["service"] / pair["ceiling"])
        rounds = ", ".join(f"{x:.2f}" for x in paired)
        ratio = sv["rate"] / cl["rate"] if cl["rate"] else 0.0
        target = targets.get(s)
        verdict = ""
        if target is not None:
            verdict = f" ({target:.1f}{' ✓' if ratio >= target else ' ✗'})"
        p99_mark = " ✓" if sv["p99"] <= cl["p99"] else " ✗"
        out.append(
            f"| {s} | {fmt_rate(sv['rate'])} | {fmt_rate(cl['rate'])} | {ratio:.3f}{verdict} "
            f"| {rounds} "
            f"| {fmt_us(sv['p50'])} / {fmt_us(cl['p50'])} "
            f"| {fmt_us(sv['p99'])} / {fmt_us(cl['p99'])}{p99_mark} "
            f"| {sv['errors']} / {cl['errors']} "
            f"| {sv['cpu']:.0f}% / {cl['cpu']:.0f}% |"
        )
    print("\n".join(out))
    return 0


def cmd_scale_summary(args):
    """The memory and scale table from scale.tsv and idle.json of bench/run --scale."""
    rows = read_rows(args.results)
    out = ["| figure | value | target |", "|---|---:|---:|"]
    small = [float(r["join_rate"]) for r in rows if r["games"] == "1"]
    large = [float(r["join_rate"]) for r in rows if r["games"] != "1"]
    per_game = [
        (int(r["rss_after"]) - int(r["rss_before"])) / int(r["games"]) - 16
        for r in rows
        if r["games"] != "1"
    ]
    if small and large:
        count = next(r["games"] for r in rows if r["games"] != "1")
        ratio = statistics.median(large) / statistics.median(small)
        out.append(
            f"| join req/s with 1 game stored (median of {len(small)}) "
            f"| {fmt_rate(statistics.median(small))} | |"
        )
        out.append(
            f"| join req/s with {int(count):,} games stored (median of {len(large)}) "
            f"| {fmt_rate(statistics.median(large))} | |"
        )
        out.append(
            f"| join with {int(count):,} games / join with 1 game | {ratio:.3f} "
            f"| ≥ 0.95{' ✓' if ratio >= 0.95 else ' ✗'} |"
        )
    if per_game:
        v = statistics.median(per_game)
        out.append(
            f"| resident bytes per stored game beyond its names' 16 bytes | {v:.1f} "
            f"| ≤ 96{' ✓' if v <= 96 else ' ✗'} |"
        )
    for path, who in ((args.idle, "service"), (args.idle_ceiling, "ceiling (nginx)")):
        if not path or not os.path.exists(path):
            continue
        with open(path) as f:
            idle = json.load(f)
        n = idle["connections"]
        for key, when in (
            ("per_connection_connected", "connected, no request yet"),
            ("per_connection_after_request", "idle after one request"),
        ):
            v = idle[key]
            target = ""
            if who == "service":
                target = f"≤ 4096{' ✓' if v <= 4096 else ' ✗'}"
            out.append(
                f"| {who}: resident bytes per idle keep-alive connection, {n:,} open, {when} "
                f"| {v:,.0f} | {target} |"
            )
    print("\n".join(out))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("wait")
    s.add_argument("port", type=int)
    s.add_argument("--timeout", type=float, default=10)
    s.set_defaults(fn=cmd_wait)

    s = sub.add_parser("exchange")
    s.add_argument("port", type=int)
    s.add_argument("method")
    s.add_argument("path")
    s.add_argument("body", nargs="?", default="")
    s.add_argument("--header", action="append", default=[])
    s.add_argument("--head", action="store_true")
    s.set_defaults(fn=cmd_exchange)

    s = sub.add_parser("create")
    s.add_argument("port", type=int)
    s.set_defaults(fn=cmd_create)

    s = sub.add_parser("rss")
    s.add_argument("pids", nargs="+")
    s.set_defaults(fn=cmd_rss)

    s = sub.add_parser("cpu")
    s.add_argument("pids", nargs="+")
    s.set_defaults(fn=cmd_cpu)

    s = sub.add_parser("fill")
    s.add_argument("port", type=int)
    s.add_argument("count", type=int)
    s.add_argument("tokens")
    s.add_argument("--sample", type=int, default=100)
    s.add_argument("--connections", type=int, default=8)
    s.add_argument("--batch", type=int, default=256)
    s.set_defaults(fn=cmd_fill)

    s = sub.add_parser("idle")
    s.add_argument("port", type=int)
    s.add_argument("count", type=int)
    s.add_argument("token")
    s.add_argument("pids", nargs="+")
    s.add_argument("--settle", type=float, default=1.0)
    s.set_defaults(fn=cmd_idle)

    s = sub.add_parser("summary")
    s.add_argument("results")
    s.set_defaults(fn=cmd_summary)

    s = sub.add_parser("scale-summary")
    s.add_argument("results")
    s.add_argument("--idle")
    s.add_argument("--idle-ceiling")
    s.set_defaults(fn=cmd_scale_summary)

    args = p.parse_args()
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
