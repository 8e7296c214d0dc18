#!/usr/bin/env python3
"""CPU per request of a data server over TLS against the same daemon on plain TCP,
for a daemon binary run as it is or under an emulator (the unit's armhf build
under qemu-arm), as a relative figure.

Two daemons on the fixture unit of scripts/make_unit.py, pace=0 and [App]
trace=events, one served over TLS (tls=1 with the test certificates of
tests/support/TestCerts.sh, ECDSA P-256; the client, Python's ssl module, with
role Operator), one over plain TCP. Each gets, in alternating rounds, blocks of
100 pipelined requests of each kind in one write:

  count   function 3 of the sensor count register (0x8000, 1 register)
  rt4     function 4 of sensor 4's real-time block (0x0400, 13 registers)

and, one at a time, 20 of each. The answers of the count are checked byte for
byte against the unit's sensor count, those of rt4 against the plain daemon's
(the same unit, so the same bytes). CPU is the run time of all the daemon's
threads (/proc/PID/task/*/schedstat) over the block, per request; the figure is
the median over the rounds. Goal (as in bench/PeerCompare.cpp on the host): a
kept TLS connection at most 1.3x plain TCP per pipelined request.

  bench/tls_requests.py --daemon build-armhf/bin/telvor --emulator "qemu-arm -L /"
      [--rounds 10] [--json FILE]
"""
import argparse
import json
import os
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_memory as cm  # noqa: E402  (the daemon, its settings and the CPU readers)
import idle_clients as ic  # noqa: E402  (keys added to the channel sections)

SENSORS = 13
BLOCK = 100
SINGLES = 20
KINDS = (("count", 3, 0x8000, 1), ("rt4", 4, 0x0400, 13))
TLS_RATIO = 1.3


def make_certs(folder):
    script = os.path.join(cm.TOP, "tests", "support", "TestCerts.sh")
    subprocess.run(["sh", script, folder, "ec"], check=True, stdout=subprocess.DEVNULL)
    return {"ca": os.path.join(folder, "ca.pem"), "cert": os.path.join(folder, "unit-chain.pem"),
            "key": os.path.join(folder, "unit.key"), "client": os.path.join(folder, "operator.pem"),
            "client_key": os.path.join(folder, "client.key")}


def start(args, certs):
    keys = "pace=0\n"
    if certs:
        keys += "tls=1\ncert=%s\nkey=%s\nca=%s\n" % (certs["cert"], certs["key"], certs["ca"])
    saved = cm.dataserver_ini
    cm.dataserver_ini = lambda *a: saved(*a).replace("[App]\n", "[App]\ntrace=events\n", 1)
    try:
        return ic.start_daemon(args, "dataserver", 1, keys)
    finally:
        cm.dataserver_ini = saved


def connect(daemon, certs):
    raw = socket.create_connection(("127.0.0.1", daemon.base_port), timeout=30)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not certs:
        return raw
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.load_verify_locations(certs["ca"])
    context.load_cert_chain(certs["client"], certs["client_key"])
    return context.wrap_socket(raw, server_hostname="unit")


def read_exactly(conn, n):
    got = b""
    while len(got) < n:
        part = conn.recv(n - len(got))
        if not part:
            raise RuntimeError("the daemon closed after %d of %d bytes" % (len(got), n))
        got += part
    return got


def answer_size(quantity):
    return 9 + 2 * quantity


def step(daemon, conn, kind, frames, block):
    """The answers and the daemon's CPU per request of `frames` requests of kind."""
    _, function, address, quantity = kind
    requests = [cm.tcp_request(n + 1, 1, function, address, quantity) for n in range(frames)]
    run0, _, _ = cm.cpu_sample(daemon.pid)
    got = b""
    if block:
        conn.sendall(b"".join(requests))
        got = read_exactly(conn, frames * answer_size(quantity))
    else:
        for r in requests:
            conn.sendall(r)
            got += read_exactly(conn, answer_size(quantity))
    time.sleep(0.002)  # the daemon's last answer is done before its CPU is read
    run1, _, _ = cm.cpu_sample(daemon.pid)
    return got, 1e6 * (run1 - run0) / frames


def check(name, kind, got, plain_answers):
    key, function, _, quantity = kind
    if key == "count":
        want = b"".join(struct.pack(">HHHBBBH", n + 1, 0, 5, 1, function, 2, SENSORS)
                        for n in range(len(got) // answer_size(quantity)))
    else:
        want = plain_answers.setdefault((key, len(got)), got)
    if got != want:
        raise RuntimeError("%s, %s: the answers differ from what was expected" % (name, key))


def measure(args):
    figures = {}
    plain_answers = {}
    with tempfile.TemporaryDirectory(prefix="telvor-tls-") as folder:
        certs = make_certs(folder)
        servers = [("plain", None), ("tls", certs)]
        daemons = {name: start(args, c) for name, c in servers}
        try:
            conns = {name: connect(daemons[name], c) for name, c in servers}
            for _ in range(args.rounds + 1):  # the first round warms up
                for name, _ in servers:
                    for kind in KINDS:
                        for block in (True, False):
                            got, cpu = step(daemons[name], conns[name], kind, BLOCK if block else SINGLES, block)
                            check(name, kind, got, plain_answers)
                            key = "%s_%s" % (kind[0], "block" if block else "single")
                            figures.setdefault(key, {}).setdefault(name, []).append(cpu)
            for c in conns.values():
                c.close()
        finally:
            for d in daemons.values():
                d.close()
    return {key: {name: statistics.median(v[1:]) for name, v in per.items()} for key, per in figures.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    result = measure(args)
    print("%-14s %14s %14s %8s %8s" % ("figure", "plain us/req", "TLS us/req", "ratio", "goal"))
    for key, per in sorted(result.items()):
        ratio = per["tls"] / per["plain"]
        goal = ("ok" if ratio <= TLS_RATIO else "short") if key.endswith("_block") else "-"
        print("%-14s %14.1f %14.1f %7.2fx %8s" % (key, per["plain"], per["tls"], ratio, goal))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
