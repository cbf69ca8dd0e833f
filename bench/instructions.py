#!/usr/bin/env python3
"""Helpers of bench/instructions: a client that sends one scenario's request
over one kept-alive connection, one request at a time, and a reader of
callgrind's output that sums the instructions and the calls to the heap's
allocation functions.

Only the standard library; every connection goes to a loopback address."""

import argparse
import re
import socket
import sys

from tool import HOST, ORIGIN, read_reply

CREATE_BODY = b'{"username":"benchusr","gamename":"benchgam"}'
MISS_TOKEN = "NoSuchGameNoSuchGameNoSuchGameXy"

# The functions whose calls count as heap allocations. operator new and its
# kin call malloc, so counting malloc and the others that do not go through
# it counts each allocation once.
ALLOCATORS = {"malloc", "calloc", "realloc", "memalign", "aligned_alloc", "posix_memalign"}


def request_bytes(scenario, port, token):
    """The request wrk sends for the scenario (bench/*.lua), head and body."""
    host = f"Host: {HOST}:{port}"
    if scenario == "preflight":
        lines = [
            "OPTIONS /tavlora/creategame HTTP/1.1",
            host,
            f"Origin: {ORIGIN}",
            "Access-Control-Request-Method: POST",
            "Access-Control-Request-Headers: content-type",
        ]
        body = b""
    else:
        if scenario == "create":
            path, body = "/tavlora/creategame", CREATE_BODY
        else:
            t = MISS_TOKEN if scenario == "miss" else token
            path, body = "/tavlora/joingame", ('{"token":"' + t + '"}').encode()
        lines = [
            f"POST {path} HTTP/1.1",
            host,
            f"Origin: {ORIGIN}",
            "Content-Type: application/json",
            f"Content-Length: {len(body)}",
        ]
        if scenario == "churn":
            lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def cmd_drive(args):
    request = request_bytes(args.scenario, args.port, args.token)
    # Every answer is status 200; the body tells a found game from a miss.
    expected = {"join": b'"token"', "miss": b"game_notfound_error", "create": b'"token"',
                "preflight": b"", "churn": b'"token"'}[args.scenario]
    if args.scenario == "churn":
        # A connection per request: the server closes it after the reply.
        for i in range(args.requests):
            with socket.create_connection((HOST, args.port), timeout=60) as sock:
                sock.sendall(request)
                status, _, body, rest = read_reply(sock, b"")
                while not rest and sock.recv(65536):
                    pass
                if status != 200 or expected not in body:
                    print(f"churn: request {i} answered {status} {body!r}", file=sys.stderr)
                    return 1
        return 0
    with socket.create_connection((HOST, args.port), timeout=60) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        for i in range(args.requests):
            sock.sendall(request)
            status, _, body, buf = read_reply(sock, buf)
            if status != 200 or expected not in body:
                print(f"{args.scenario}: request {i} answered {status} {body!r}", file=sys.stderr)
                return 1
    return 0


def cmd_count(args):
    """Prints the instructions and the allocation calls of one callgrind output."""
    names = {}  # callgrind's compressed function names: "(12) malloc", then "(12)"
    name_re = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    instructions = None
    allocations = 0
    callee = None
    with open(args.file) as f:
        for line in f:
            if line.startswith(("fn=", "cfn=")):
                m = name_re.match(line.rstrip("\n"))
                if m:
                    if m.group(2) is not None:
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1), "")
                else:
                    name = line.split("=", 1)[1].strip()
                callee = name if line.startswith("cfn=") else None
            elif line.startswith("calls=") and callee is not None:
                if callee.split("'")[0] in ALLOCATORS:
                    allocations += int(line.split("=", 1)[1].split()[0])
                callee = None
            elif line.startswith(("summary:", "totals:")):
                instructions = int(line.split(":", 1)[1].split()[0])
    if instructions is None:
        print(f"no totals in {args.file}", file=sys.stderr)
        return 1
    print(instructions, allocations)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    drive = sub.add_parser("drive")
    drive.add_argument("port", type=int)
    drive.add_argument("scenario", choices=["join", "miss", "create", "preflight", "churn"])
    drive.add_argument("requests", type=int)
    drive.add_argument("--token", default="")
    drive.set_defaults(func=cmd_drive)
    count = sub.add_parser("count")
    count.add_argument("file")
    count.set_defaults(func=cmd_count)
    args = parser.parse_args()
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
