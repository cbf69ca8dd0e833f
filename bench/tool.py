#!/usr/bin/env python3
"""Helpers of bench/run: small HTTP exchanges, process memory and CPU readings,
the 1,000,000-game fill, the idle-connection count, the metrics scraper and
the summary tables.

Only the standard library; every connection goes to a loopback address."""

import argparse
import json
import os
import resource
import socket
import ssl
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


def tls_client():
    """A TLS 1.3 client context that takes the bench's own certificate unchecked."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    return context


def connect(port, tls=None, timeout=10, source=None):
    """A connection to the port; over TLS when tls is a client context; from
    the loopback address `source` when given."""
    sock = socket.create_connection(
        (HOST, port), timeout=timeout, source_address=(source, 0) if source else None
    )
    return tls.wrap_socket(sock) if tls is not None else sock


# One loopback source address has about 28,000 ports to connect from; more
# connections than this come from 127.0.0.2, 127.0.0.3, ... in turn.
CONNECTIONS_PER_SOURCE = 25000


def source_for(index, count):
    """The source address of connection `index` of `count` (None: the default)."""
    if count <= CONNECTIONS_PER_SOURCE:
        return None
    sources = -(-count // CONNECTIONS_PER_SOURCE)
    return f"127.0.0.{2 + index % sources}"


def exchange(port, method, path, body=b"", headers=None, tls=None):
    with connect(port, tls) as sock:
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
    """Prints the reply body; with --head the whole reply head first; with
    --size only the size of the whole reply in bytes."""
    headers = dict(h.split(": ", 1) for h in args.header)
    tls = tls_client() if args.tls else None
    status, head, body = exchange(args.port, args.method, args.path, args.body.encode(), headers, tls)
    if args.size:
        print(len(head) + 4 + len(body))
    elif args.head:
        sys.stdout.write(head + "\r\n\r\n")
        sys.stdout.write(body.decode("utf-8", "replace") + "\n")
    else:
        sys.stdout.write(body.decode("utf-8", "replace") + "\n")
    return 0 if 200 <= status < 300 else 1


def cmd_create(args):
    """Creates one game with the benchmark's names; prints the token, then the reply."""
    body = json.dumps({"username": "benchusr", "gamename": "benchgam"}, separators=(",", ":"))
    tls = tls_client() if args.tls else None
    status, _, reply = exchange(args.port, "POST", "/tavlora/creategame", body.encode(), tls=tls)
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
    """Clock ticks the processes have spent in user space and in the kernel."""
    user = system = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])  # utime
            system += int(fields[12])  # stime
        except FileNotFoundError:
            pass
    return user, system


def cmd_rss(args):
    print(rss_bytes(args.pids))
    return 0


def cmd_cpu(args):
    user, system = cpu_ticks(args.pids)
    print(f"{user} {system}" if args.split else user + system)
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
    without a request (with --tls, once the handshake is done), then after
    one join each. Prints the resident growth of args.pids per connection at
    both points as JSON."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        try:  # past the hard limit too, where the bench runs as root
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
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
    tls = tls_client() if args.tls else None
    conns = []
    for i in range(args.count):
        conns.append(connect(args.port, tls, timeout=30, source=source_for(i, args.count)))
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
                "tls": bool(args.tls),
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


# --- the metrics listener ----------------------------------------------------


def cmd_scrape(args):
    """GET /metrics every args.interval seconds, as Prometheus would, until
    stopped; a failed scrape is written to stderr and tried again."""
    while True:
        started = time.monotonic()
        try:
            # Read to the close: the reply may be chunked.
            with socket.create_connection((HOST, args.port), timeout=10) as sock:
                sock.sendall(request_bytes("GET", "/metrics", headers={"Connection": "close"}))
                reply = b""
                while chunk := sock.recv(65536):
                    reply += chunk
            status = reply.split(b" ", 2)[1] if reply.startswith(b"HTTP/") else b"none"
            if status != b"200":
                print(f"scrape: status {status.decode('latin-1')}", file=sys.stderr)
        except (OSError, IndexError) as e:
            print(f"scrape: {e}", file=sys.stderr)
        time.sleep(max(0.0, args.interval - (time.monotonic() - started)))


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


# The sides of each mode of bench/run: the one measured first, then its yardsticks.
MODES = {
    "main": ("service", ("nginx", "floor")),
    "registry": ("redis", ("memory",)),
    "metrics": ("metrics", ("plain",)),
    "options": ("with", ("plain",)),
    # Over TLS: nginx's fixed replies, and nginx terminating TLS in front of the plain service.
    "tls": ("service", ("nginx", "front")),
}
KEEP_ALIVE = ("join", "miss", "create", "mixed", "preflight")


def goal(mode, scenario, cores, against):
    """The least ratio subject / against the goals ask for in this row, or None."""
    if mode == "main" and against == "nginx":
        if scenario == "churn":
            return 1.1
        if scenario == "create":
            return 1.0
        return 1.05 if cores in (2, 4) else None
    if mode == "main" and against == "floor":
        return 0.95 if scenario in KEEP_ALIVE and cores in (2, 4) else None
    if mode == "tls" and against == "nginx":
        return 1.0
    if mode == "tls" and against == "front":
        return 1.5 if scenario in KEEP_ALIVE else None
    if mode == "registry":
        return 0.8
    if mode == "metrics":
        return 0.98
    if mode == "options":
        return 0.97
    return None


def p99_goal(mode, scenario, against):
    """How many times the yardstick's p99 the subject's may be, or None."""
    if mode == "main":
        return 1.0 if scenario in KEEP_ALIVE and against in ("nginx", "floor") else None
    if mode == "registry":
        return 2.0
    return None


def rate(row):
    return int(row["requests"]) / (int(row["duration_us"]) / 1e6)


def median_or_none(values):
    got = [float(v) for v in values if v not in (None, "")]
    return statistics.median(got) if got else None


def side_figures(rs):
    return {
        "rate": statistics.median(rate(r) for r in rs),
        "p50": statistics.median(int(r["p50_us"]) for r in rs),
        "p99": statistics.median(int(r["p99_us"]) for r in rs),
        "errors": sum(int(r["errors"]) for r in rs),
        "cpu": statistics.median(float(r["server_cpu"]) for r in rs),
        "aux": statistics.median(float(r.get("aux_cpu", 0) or 0) for r in rs),
        "load": statistics.median(float(r.get("load1", 0) or 0) for r in rs),
        # CPU a request, user space and kernel; absent from older results.
        "user_us": median_or_none(r.get("server_user_us") for r in rs),
        "system_us": median_or_none(r.get("server_system_us") for r in rs),
        "rounds": len(rs),
    }


def mark(ok):
    return "✓" if ok else "✗"


def cmd_summary(args):
    """Turns results.tsv of bench/run into Markdown tables: one row per cores,
    connections and scenario, the subject's ratio to each yardstick (the
    median of the rounds' paired ratios, and their range), and for runs on more
    than one core count the rates' ratios between core counts."""
    rows = read_rows(args.results)
    subject, baselines = MODES[args.mode]
    sides = (subject,) + baselines
    groups = []
    for r in rows:
        key = (int(r["cores"]), int(r["connections"]), r["scenario"])
        if key not in groups:
            groups.append(key)

    figures = {}
    for key in groups:
        cores, conns, scenario = key
        mine = [
            r
            for r in rows
            if (int(r["cores"]), int(r["connections"]), r["scenario"]) == key
        ]
        fig = {}
        for side in sides:
            rs = [r for r in mine if r["side"] == side]
            fig[side] = side_figures(rs) if rs else None
        # Each round's subject run against the other sides' runs of that round.
        paired = {b: [] for b in baselines}
        for rnd in sorted({r["round"] for r in mine}, key=int):
            by_side = {x["side"]: rate(x) for x in mine if x["round"] == rnd}
            for b in baselines:
                if subject in by_side and b in by_side and by_side[b] > 0:
                    paired[b].append(by_side[subject] / by_side[b])
        figures[key] = (fig, paired)

    head = ["scenario", "cores", "conns"] + [f"{s} req/s" for s in sides]
    head += [f"{subject} ÷ {b}" for b in baselines]
    head += [f"p99 {' / '.join(sides)}", "errors", f"server CPU {' / '.join(sides)}"]
    if args.mode == "registry":
        head.append("Redis CPU")
    head.append("load")
    out = ["| " + " | ".join(head) + " |", "|---|---:|---:|" + "---:|" * (len(head) - 3)]
    chart = []
    for key in groups:
        cores, conns, scenario = key
        fig, paired = figures[key]
        if any(fig[s] is None for s in sides):
            continue
        sv = fig[subject]
        cells = [scenario, str(cores), str(conns)] + [fmt_rate(fig[s]["rate"]) for s in sides]
        ratios = []
        for b in baselines:
            # The median of the rounds' paired ratios: each round's subject
            # against the yardstick's run of the same round.
            if paired[b]:
                ratio = statistics.median(paired[b])
            else:
                ratio = sv["rate"] / fig[b]["rate"] if fig[b]["rate"] else 0.0
            ratios.append(ratio)
            g = goal(args.mode, scenario, cores, b)
            text = f"{ratio:.3f}"
            if args.mode in ("metrics", "options"):
                text = f"{ratio:.3f} ({100 * (ratio - 1):+.1f} %)"
            if g is not None:
                text += f" {mark(ratio >= g)} ≥ {g:g}"
            if len(paired[b]) > 1:
                text += f" [{min(paired[b]):.2f}–{max(paired[b]):.2f}]"
            cells.append(text)
        p99 = " / ".join(fmt_us(fig[s]["p99"]) for s in sides)
        marks = []
        for b in baselines:
            pg = p99_goal(args.mode, scenario, b)
            if pg is not None:
                marks.append(f"{mark(sv['p99'] <= pg * fig[b]['p99'])} ≤ {pg:g}× {b}")
        if marks:
            p99 += " " + ", ".join(marks)
        cells.append(p99)
        cells.append(" / ".join(str(fig[s]["errors"]) for s in sides))
        cells.append(" / ".join(f"{fig[s]['cpu']:.0f}%" for s in sides))
        if args.mode == "registry":
            cells.append(f"{fig['redis']['aux']:.0f}%")
        cells.append(f"{statistics.median(fig[s]['load'] for s in sides):.1f}")
        out.append("| " + " | ".join(cells) + " |")
        chart.append(
            [f"{scenario} {cores}c {conns}"]
            + [f"{fig[s]['rate']:.0f}" for s in sides]
            + [f"{x:.4f}" for x in ratios]
        )

    # Where each side's CPU goes, a request at a time.
    def split_known(fig):
        return all(fig[s] is not None and fig[s]["user_us"] is not None for s in sides)

    if any(split_known(fig) for fig, _ in figures.values()):
        out.append("")
        head = ["scenario", "cores", "conns"]
        head += [f"{s} µs a request, user + kernel" for s in sides]
        out.append("| " + " | ".join(head) + " |")
        out.append("|---|---:|---:|" + "---:|" * len(sides))
        for key in groups:
            cores, conns, scenario = key
            fig = figures[key][0]
            if not split_known(fig):
                continue
            cells = [scenario, str(cores), str(conns)]
            cells += [f"{fig[s]['user_us']:.2f} + {fig[s]['system_us']:.2f}" for s in sides]
            out.append("| " + " | ".join(cells) + " |")

    # Rates on more cores against the fewest: the connection rate for churn.
    core_counts = sorted({k[0] for k in groups})
    if len(core_counts) > 1:
        least = core_counts[0]
        out.append("")
        head = ["scenario", "cores", "conns"] + [f"{s} rate ÷ on {least} cores" for s in sides]
        out.append("| " + " | ".join(head) + " |")
        out.append("|---|---:|---:|" + "---:|" * len(sides))
        conns_of = {c: [k[1] for k in groups if k[0] == c] for c in core_counts}
        for c in core_counts[1:]:
            for key in groups:
                if key[0] != c:
                    continue
                _, conns, scenario = key
                # Pair with the run of the same scenario and the same place in
                # the connections list on the fewest cores.
                order = list(dict.fromkeys(conns_of[c]))
                base_order = list(dict.fromkeys(conns_of[least]))
                i = order.index(conns)
                if i >= len(base_order):
                    continue
                base = (least, base_order[i], scenario)
                if base not in figures:
                    continue
                cells = [scenario, f"{c} / {least}", f"{conns} / {base_order[i]}"]
                for s in sides:
                    now, before = figures[key][0][s], figures[base][0][s]
                    if now is None or before is None or not before["rate"]:
                        cells.append("")
                        continue
                    x = now["rate"] / before["rate"]
                    text = f"{x:.2f}"
                    if s == subject and scenario == "churn" and args.mode == "main":
                        text += f" {mark(x >= 0.9 * c / least)} ≥ {0.9 * c / least:g}"
                    cells.append(text)
                out.append("| " + " | ".join(cells) + " |")

    print("\n".join(out))
    if args.chart_data:
        with open(args.chart_data, "w") as f:
            f.write("\t".join(["row"] + list(sides) + [f"{subject} ÷ {b}" for b in baselines]))
            f.write("\n")
            for line in chart:
                f.write("\t".join(f'"{x}"' if i == 0 else x for i, x in enumerate(line)) + "\n")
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
    def idle_figures(path):
        if not path or not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    plain = (idle_figures(args.idle), idle_figures(args.idle_nginx))
    tls = (idle_figures(args.idle_tls), idle_figures(args.idle_tls_nginx))
    keys = (
        ("per_connection_connected", "connected, no request yet"),
        ("per_connection_after_request", "idle after one request"),
    )
    for (mine, nginx), over in ((plain, ""), (tls, " TLS")):
        for idle, who in ((mine, "service"), (nginx, "nginx")):
            if idle is None:
                continue
            n = idle["connections"]
            for key, when in keys:
                v = idle[key]
                target = ""
                if who == "service" and not over:
                    target = f"≤ 1024{' ✓' if v <= 1024 else ' ✗'}"
                elif who == "service" and nginx is not None:
                    # Over TLS, no more than nginx's for the same connections.
                    ref = nginx[key]
                    target = f"≤ nginx's {ref:,.0f}{' ✓' if v <= ref else ' ✗'}"
                if over and key == "per_connection_connected":
                    when = "handshake done, no request yet"
                out.append(
                    f"| {who}: resident bytes per idle keep-alive{over} connection, {n:,} open, "
                    f"{when} | {v:,.0f} | {target} |"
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
    s.add_argument("--size", action="store_true")
    s.add_argument("--tls", action="store_true", help="over TLS 1.3")
    s.set_defaults(fn=cmd_exchange)

    s = sub.add_parser("create")
    s.add_argument("port", type=int)
    s.add_argument("--tls", action="store_true", help="over TLS 1.3")
    s.set_defaults(fn=cmd_create)

    s = sub.add_parser("rss")
    s.add_argument("pids", nargs="+")
    s.set_defaults(fn=cmd_rss)

    s = sub.add_parser("cpu")
    s.add_argument("--split", action="store_true", help="user and kernel ticks apart")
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
    s.add_argument("--tls", action="store_true", help="TLS 1.3 connections, each handshaken")
    s.set_defaults(fn=cmd_idle)

    s = sub.add_parser("summary")
    s.add_argument("results")
    s.add_argument("--mode", choices=sorted(MODES), default="main")
    s.add_argument("--chart-data")
    s.set_defaults(fn=cmd_summary)

    s = sub.add_parser("scrape")
    s.add_argument("port", type=int)
    s.add_argument("--interval", type=float, default=1.0)
    s.set_defaults(fn=cmd_scrape)

    s = sub.add_parser("scale-summary")
    s.add_argument("results")
    s.add_argument("--idle")
    s.add_argument("--idle-nginx")
    s.add_argument("--idle-tls")
    s.add_argument("--idle-tls-nginx")
    s.set_defaults(fn=cmd_scale_summary)

    args = p.parse_args()
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
