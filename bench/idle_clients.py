#!/usr/bin/env python3
"""CPU of the daemon holding 32 silent clients on one channel.

Two runs of the real daemon, each with one channel that takes 32 clients at once:
a data server (ModbusDat0 on the fixture unit of scripts/make_unit.py, key
clients=32) and a gateway in waiting mode (ModbusNet on a pseudo-terminal, keys
timeout=500 and clients=32). A unit with a data server runs only its data servers,
so the two channels are measured in daemons of their own.

For each: the daemon's CPU with no client (its floor), then with 32 clients
connected that send nothing, each over --seconds. CPU is the run time of all the
daemon's threads (/proc/PID/task/*/schedstat, nanoseconds) per second of wall
time. Afterwards every client asks once and must get its answer byte for byte,
so the 32 were all served and still connected while the figure was taken. Goal:
under 1 ms/s each.

  bench/idle_clients.py --daemon build/bin/telvor [--emulator "qemu-arm -L /"]
      [--seconds 5] [--json FILE]

--json writes {"dataserver_32": {"cpu_ms_per_s": ..}, "gateway_32": {"cpu_ms_per_s": ..}}.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_memory as cm  # noqa: E402  (the daemon, its settings and the CPU readers)

CLIENTS = 32
SENSORS = 13  # what make_unit.py lists
KEYS = {"dataserver": "clients=%d\n" % CLIENTS, "gateway": "timeout=500\nclients=%d\n" % CLIENTS}


def with_keys(make, keys):
    """The settings maker `make` with `keys` added to every channel section."""
    def made(*args):
        out = []
        for line in make(*args).split("\n"):
            out.append(line)
            if line.startswith("[T") and line.endswith("]"):
                out.append(keys.rstrip("\n"))
        return "\n".join(out)
    return made


def start_daemon(args, kind):
    # channel_memory.Daemon writes its Telvor.ini through these two makers.
    saved = cm.dataserver_ini, cm.bridging_ini
    cm.dataserver_ini = with_keys(saved[0], KEYS[kind])
    cm.bridging_ini = with_keys(saved[1], KEYS[kind])
    try:
        return cm.Daemon(args, kind, 1)
    finally:
        cm.dataserver_ini, cm.bridging_ini = saved


def read_exactly(sock, n, seconds=10):
    data = b""
    end = time.time() + seconds
    while len(data) < n and time.time() < end:
        r, _, _ = select.select([sock], [], [], 0.05)
        if r:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
    return data


def answer_line(daemon, seconds=10):
    """The gateway's RTU device: answers one read of holding registers with 42."""
    master = daemon.lines[0][0]
    buf = b""
    end = time.time() + seconds
    while len(buf) < 8 and time.time() < end:
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            buf += os.read(master, 64)
    if len(buf) < 8:
        return False
    reply = bytes([buf[0], 3, 2, 0, 42])
    os.write(master, reply + cm.crc16(reply))
    return True


def check_answers(daemon, kind, clients):
    """Every client asks once; the number of answers that came byte for byte."""
    good = 0
    for n, s in enumerate(clients):
        tid = 0x100 + n
        if kind == "dataserver":
            s.sendall(cm.tcp_request(tid, 1, 3, 0x8000, 1))
            want = struct.pack(">HHHBBBH", tid, 0, 5, 1, 3, 2, SENSORS)
        else:
            s.sendall(cm.tcp_request(tid, 1, 3, 0, 1))
            if not answer_line(daemon):
                continue
            want = struct.pack(">HHHBBBH", tid, 0, 5, 1, 3, 2, 42)
        if read_exactly(s, len(want)) == want:
            good += 1
    return good


def measure(args, kind):
    d = start_daemon(args, kind)
    clients = []
    try:
        time.sleep(1)
        floor = cm.cpu_window(d.pid, args.seconds)
        for _ in range(CLIENTS):
            clients.append(socket.create_connection(("127.0.0.1", d.base_port), timeout=10))
        if not d.wait_log("OK: Server has got connect", 30, count=CLIENTS):
            raise RuntimeError("%s: not all %d clients were taken" % (kind, CLIENTS))
        time.sleep(0.5)
        held = cm.cpu_window(d.pid, args.seconds)
        good = check_answers(d, kind, clients)
        if good != CLIENTS:
            raise RuntimeError("%s: %d of %d clients answered byte for byte" % (kind, good, CLIENTS))
        return floor, held
    finally:
        for s in clients:
            s.close()
        d.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    result = {}
    print("%-12s %14s %16s %12s %10s" % ("channel", "floor ms/s", "32 silent ms/s", "wakeups/s", "goal"))
    for kind in ("dataserver", "gateway"):
        floor, held = measure(args, kind)
        result["%s_%d" % (kind, CLIENTS)] = {"cpu_ms_per_s": round(held["cpu_ms_per_s"], 3)}
        print("%-12s %14.3f %16.3f %12.1f %10s" % (kind, floor["cpu_ms_per_s"], held["cpu_ms_per_s"],
                                                   held["wakeups_per_s"],
                                                   "ok" if held["cpu_ms_per_s"] < 1.0 else "short"))
        sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
