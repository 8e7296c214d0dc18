#!/usr/bin/env python3
"""CPU of the daemon holding silent clients, against the same daemon with none.

Runs of the real daemon, each holding 32 clients that connect and send nothing:

  dataserver_32            one data server channel (ModbusDat0 on the fixture unit
                           of scripts/make_unit.py) with clients=32, the paced pass
                           (no pace key, as the design has it)
  dataserver_32_pace0      the same with pace=0 (event-driven)
  dataserver_32ch          32 data server channels, one silent client on each,
                           the paced pass
  dataserver_32ch_pace0    the same with pace=0
  gateway_32               a gateway in waiting mode (ModbusNet on a pseudo-terminal,
                           keys timeout=500 and clients=32)

A unit with a data server runs only its data servers, so each is measured in a
daemon of its own. For each: the daemon's CPU with no client (its floor), then with
the 32 clients connected and silent, each over --seconds. CPU is the run time of
all the daemon's threads (/proc/PID/task/*/schedstat, nanoseconds) per second of
wall time. Afterwards every client asks once and must get its answer byte for
byte, so all were served and still connected while the figure was taken.
Goals: with pace=0, the silent clients cost no more than no client (within 10 %
or 0.1 ms/s of the floor, whichever is larger); the others under 1 ms/s, one
channel, and a figure for 32 channels.

  bench/idle_clients.py --daemon build/bin/telvor [--emulator "qemu-arm -L /"]
      [--seconds 5] [--json FILE] [--only NAME[,NAME]]

--json writes {NAME: {"floor_ms_per_s": .., "cpu_ms_per_s": .., "wakeups_per_s": ..}}.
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
# name -> (channel kind, channels, keys of every channel section)
RUNS = {
    "dataserver_32": ("dataserver", 1, "clients=%d\n" % CLIENTS),
    "dataserver_32_pace0": ("dataserver", 1, "clients=%d\npace=0\n" % CLIENTS),
    "dataserver_32ch": ("dataserver", CLIENTS, ""),
    "dataserver_32ch_pace0": ("dataserver", CLIENTS, "pace=0\n"),
    "gateway_32": ("gateway", 1, "timeout=500\nclients=%d\n" % CLIENTS),
}


def with_keys(make, keys):
    """The settings maker `make` with `keys` added to every channel section."""
    if not keys:
        return make

    def made(*args):
        out = []
        for line in make(*args).split("\n"):
            out.append(line)
            if line.startswith("[T") and line.endswith("]"):
                out.append(keys.rstrip("\n"))
        return "\n".join(out)
    return made


def start_daemon(args, kind, channels, keys):
    # channel_memory.Daemon writes its Telvor.ini through these two makers.
    saved = cm.dataserver_ini, cm.bridging_ini
    cm.dataserver_ini = with_keys(saved[0], keys)
    cm.bridging_ini = with_keys(saved[1], keys)
    try:
        return cm.Daemon(args, kind, channels)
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


def measure(args, name):
    kind, channels, keys = RUNS[name]
    d = start_daemon(args, kind, channels, keys)
    clients = []
    try:
        time.sleep(1)
        floor = cm.cpu_window(d.pid, args.seconds)
        for n in range(CLIENTS):
            port = d.base_port + (n if channels > 1 else 0)
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        if not d.wait_log("OK: Server has got connect", 30, count=CLIENTS):
            raise RuntimeError("%s: not all %d clients were taken" % (name, CLIENTS))
        time.sleep(0.5)
        held = cm.cpu_window(d.pid, args.seconds)
        good = check_answers(d, kind, clients)
        if good != CLIENTS:
            raise RuntimeError("%s: %d of %d clients answered byte for byte" % (name, good, CLIENTS))
        return floor, held
    finally:
        for s in clients:
            s.close()
        d.close()


def goal_met(name, floor, held):
    """The silent clients' goal: no more than no client with pace=0, else under 1 ms/s
    on one channel; None for a figure without a goal."""
    if name.endswith("_pace0"):
        return held <= floor + max(0.1 * floor, 0.1)
    return held < 1.0 if RUNS[name][1] == 1 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--only", help="these runs alone, by name, comma-separated")
    args = parser.parse_args()
    names = args.only.split(",") if args.only else list(RUNS)
    result = {}
    print("%-22s %12s %16s %12s %8s" % ("run", "floor ms/s", "32 silent ms/s", "wakeups/s", "goal"))
    for name in names:
        floor, held = measure(args, name)
        result[name] = {"floor_ms_per_s": round(floor["cpu_ms_per_s"], 3),
                        "cpu_ms_per_s": round(held["cpu_ms_per_s"], 3),
                        "wakeups_per_s": round(held["wakeups_per_s"], 1)}
        met = goal_met(name, floor["cpu_ms_per_s"], held["cpu_ms_per_s"])
        print("%-22s %12.3f %16.3f %12.1f %8s" % (name, floor["cpu_ms_per_s"], held["cpu_ms_per_s"],
                                                 held["wakeups_per_s"],
                                                 "-" if met is None else ("ok" if met else "short")))
        sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
