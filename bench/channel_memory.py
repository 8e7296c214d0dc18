#!/usr/bin/env python3
"""Resident memory and CPU use of the daemon as its channels grow.

Starts the daemon (through an emulator when given, e.g. "qemu-arm -L /" for the
unit's build) in a scratch folder with a Telvor.ini of N channels of one type,
waits until every channel listens, and reads the process's figures from /proc.

Memory, for 1, 8 and 32 channels of each type:
  idle     VmRSS after the channels have listened for --idle seconds, no client;
  serving  VmRSS (and the peak VmHWM) after one client per channel has made
           requests for --serve seconds, the clients still connected.
CPU, with 32 channels of each type (--cpu-channels), each figure over --cpu-seconds:
  idle       no client at all;
  client     one client connected to channel 0, sending nothing;
  waiting 1  that client, and a second one waiting in channel 0's backlog;
  waiting 2  and a third (the backlog of 1 holds two waiting connections).
  CPU is the process's run time (all threads, /proc/PID/task/*/schedstat) per
  second of wall time; "stat" is utime + stime of /proc/PID/stat (10 ms ticks) for
  comparison; wakeups are the threads' context switches per second. A worker that
  spins shows up as a CPU figure near 1000 ms/s and wakeups in the tens of
  thousands; paced cycles give a few wakeups per second per waiting channel.

Types: "serial" (SeriaNet, a pseudo-terminal each, the line side echoes what it
gets), "gateway" (ModbusNet, a pseudo-terminal each with a Modbus RTU device that
answers reads of holding registers), "dataserver" (ModbusDat0 on the fixture unit
of scripts/make_unit.py, sensor 1's real-time block read over and over), and the
mix "bridging" (serial bridges and gateways alternating). A Telvor.ini that holds a
data server runs only data server channels, so the data server is measured alone.

  bench/channel_memory.py --daemon build/bin/telvor [--emulator "qemu-arm -L /"]
      [--types serial,gateway,dataserver] [--counts 1,8,32] [--idle 2] [--serve 3]
      [--cpu-channels 32] [--cpu-seconds 5] [--no-cpu] [--no-memory] [--json FILE]

Under an emulator the figures are the emulator's process: memory includes the
emulator's own, so only the growth per channel compares with the host.
"""
import argparse
import json
import os
import pty
import random
import selectors
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- /proc figures

def status_of_path(path):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def status_of(pid):
    return status_of_path("/proc/%d/status" % pid)


def kib(fields, key):
    return int(fields[key].split()[0])


def cpu_sample(pid):
    """(schedstat run time s, utime+stime s, context switches) of all threads."""
    run = 0.0
    switches = 0
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open("%s/%s/schedstat" % (task_dir, tid)) as f:
                run += int(f.read().split()[0]) / 1e9
            st = status_of_path("%s/%s/status" % (task_dir, tid))
            switches += int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return run, ticks / CLK_TCK, switches


# ---------------------------------------------------------------- Modbus bits

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def tcp_request(tid, unit, function, address, quantity):
    return struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, unit, function, address, quantity)


# ---------------------------------------------------------------- settings

def free_ports(count):
    """A run of `count` ports on 127.0.0.1 that nothing listens on now."""
    for _ in range(50):
        base = random.randint(20000, 31000 - count)
        held = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
                held.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free run of %d ports" % count)


def bridging_ini(kinds, base_port, devices):
    text = "[App]\ncount=%d\n\n" % len(kinds)
    for n, kind in enumerate(kinds):
        text += "[T%d]\ntype=%s\nip=127.0.0.1\nport=%d\ndevice=%s\nbaud=9600\n\n" % (
            n, kind, base_port + n, devices[n])
    return text


def dataserver_ini(unit, count, base_port):
    """The demo unit's Telvor.ini with its one data server channel made `count`."""
    with open(os.path.join(unit, "Telvor.ini")) as f:
        lines = f.read().split("\n")
    rest, channel = [], []
    section = None
    for line in lines:
        if line.startswith("["):
            section = line
        if section == "[App]":
            continue
        if section == "[T0]":
            channel.append(line)
        else:
            rest.append(line)
    text = "[App]\ncount=%d\n\n" % count
    for n in range(count):
        for line in channel:
            if line == "[T0]":
                line = "[T%d]" % n
            elif line.startswith("port="):
                line = "port=%d" % (base_port + n)
            text += line + "\n"
    return text + "\n".join(rest)


def channel_kinds(kind, count):
    if kind == "serial":
        return ["SeriaNet"] * count
    if kind == "gateway":
        return ["ModbusNet"] * count
    if kind == "bridging":
        return ["SeriaNet" if n % 2 == 0 else "ModbusNet" for n in range(count)]
    return ["ModbusDat0"] * count


# ---------------------------------------------------------------- the daemon

class Daemon:
    """The daemon on `count` channels of `kind` in a scratch folder."""

    def __init__(self, args, kind, count):
        self.kind = kind
        self.count = count
        self.kinds = channel_kinds(kind, count)
        self.work = tempfile.mkdtemp(prefix="telvor-mem-")
        self.lines = []  # (master, slave) of each bridging channel, None for others
        self.proc = None
        self.base_port = free_ports(count)
        try:
            self._start(args)
        except BaseException:
            self.close()
            raise

    def _start(self, args):
        if self.kind == "dataserver":
            subprocess.run([sys.executable, os.path.join(TOP, "scripts", "make_unit.py"), "--root", self.work],
                           check=True, stdout=subprocess.DEVNULL)
            ini = dataserver_ini(self.work, self.count, self.base_port)
        else:
            devices = []
            for _ in range(self.count):
                master, slave = pty.openpty()
                tty.setraw(slave)
                os.set_blocking(master, False)
                self.lines.append((master, slave))
                devices.append(os.ttyname(slave))
            ini = bridging_ini(self.kinds, self.base_port, devices)
        with open(os.path.join(self.work, "Telvor.ini"), "w") as f:
            f.write(ini)
        flash = os.path.join(self.work, "flash")
        os.makedirs(os.path.join(flash, "tmp"), exist_ok=True)
        env = dict(os.environ, TELVOR_FLASH_ROOT=flash)
        command = shlex.split(args.emulator) + [os.path.abspath(args.daemon)]
        if os.geteuid() == 0 and shutil.which("unshare"):
            command = ["unshare", "--ipc"] + command  # the fixed queue key stays private; unshare execs
        self.proc = subprocess.Popen(command, cwd=self.work, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.log = os.path.join(flash, "tmp", "zqtelvor.log.ini")
        if not self.wait_log("CAppDummy::start: end", 60):
            raise RuntimeError("the daemon did not start")

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, seconds, count=1):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the daemon ended with %d" % self.proc.returncode)
            if self.log_text().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for master, slave in self.lines:
            os.close(master)
            os.close(slave)
        self.lines = []
        shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------- load

class Load:
    """One client per channel, each making requests in a closed loop, and the line
    side of every bridging channel (an echo for a serial bridge, a Modbus RTU device
    for a gateway). Driven by run(seconds) from this one thread."""

    PAYLOAD = b"A" * 64  # serial bridge: bytes sent per round; no zero byte in it

    def __init__(self, daemon):
        self.d = daemon
        self.sel = selectors.DefaultSelector()
        self.clients = []
        self.done = 0
        self.failed = 0
        for n, kind in enumerate(daemon.kinds):
            s = socket.create_connection(("127.0.0.1", daemon.base_port + n), timeout=5)
            s.setblocking(False)
            c = {"n": n, "kind": kind, "sock": s, "buf": b"", "tid": 0, "outstanding": False, "sent_at": 0.0}
            self.clients.append(c)
            self.sel.register(s, selectors.EVENT_READ, ("client", c))
            if daemon.lines:
                self.sel.register(daemon.lines[n][0], selectors.EVENT_READ, ("line", {"n": n, "kind": kind, "buf": b""}))
        # Every channel has taken its client before the load starts.
        if not daemon.wait_log("OK: Server has got connect", 20, count=len(self.clients)):
            raise RuntimeError("not every channel took its client")

    def _send(self, c):
        if c["kind"] == "SeriaNet":
            data = self.PAYLOAD
        elif c["kind"] == "ModbusNet":
            c["tid"] += 1
            data = tcp_request(c["tid"], 1, 3, 0, 1)
        else:
            c["tid"] += 1
            data = tcp_request(c["tid"], 1, 4, 0x0100, 6)
        c["sock"].sendall(data)
        c["outstanding"] = True
        c["sent_at"] = time.time()
        c["buf"] = b""

    def _client_data(self, c, data):
        c["buf"] += data
        if c["kind"] == "SeriaNet":
            complete = len(c["buf"].replace(b"\0", b"")) >= len(self.PAYLOAD)
        else:
            b = c["buf"]
            complete = len(b) >= 6 and len(b) >= 6 + struct.unpack(">H", b[4:6])[0]
        if complete:
            self.done += 1
            c["outstanding"] = False

    def _line_data(self, line, data):
        master = self.d.lines[line["n"]][0]
        if line["kind"] == "SeriaNet":
            os.write(master, data)  # the far end echoes
            return
        line["buf"] += data
        while len(line["buf"]) >= 8:  # a read of holding registers: 8 bytes
            req, line["buf"] = line["buf"][:8], line["buf"][8:]
            reply = bytes([req[0], 3, 2, 0, 42])
            os.write(master, reply + crc16(reply))

    def run(self, seconds):
        end = time.time() + seconds
        for c in self.clients:
            self._send(c)
        while time.time() < end:
            for key, _ in self.sel.select(timeout=0.05):
                what, item = key.data
                try:
                    data = item["sock"].recv(65536) if what == "client" else os.read(key.fd, 65536)
                except (BlockingIOError, InterruptedError):
                    continue
                if not data:
                    raise RuntimeError("channel %d closed its %s" % (item["n"], what))
                if what == "client":
                    self._client_data(item, data)
                else:
                    self._line_data(item, data)
            now = time.time()
            for c in self.clients:
                if not c["outstanding"]:
                    self._send(c)
                elif now - c["sent_at"] > 3:
                    self.failed += 1  # no answer in 3 s: ask again
                    self._send(c)

    def close(self):
        self.sel.close()
        for c in self.clients:
            c["sock"].close()


# ---------------------------------------------------------------- measurements

def measure_memory(args, kind, count):
    d = Daemon(args, kind, count)
    try:
        time.sleep(args.idle)
        st = status_of(d.pid)
        row = {"type": kind, "channels": count, "idle_kib": kib(st, "VmRSS"), "threads": int(st["Threads"])}
        load = Load(d)
        try:
            load.run(args.serve)
            st = status_of(d.pid)
            row.update(serving_kib=kib(st, "VmRSS"), peak_kib=kib(st, "VmHWM"),
                       requests_per_s=load.done / args.serve, unanswered=load.failed)
        finally:
            load.close()
        return row
    finally:
        d.close()


def cpu_window(pid, seconds):
    r0, t0, s0 = cpu_sample(pid)
    w0 = time.time()
    time.sleep(seconds)
    r1, t1, s1 = cpu_sample(pid)
    wall = time.time() - w0
    return {"cpu_ms_per_s": 1000 * (r1 - r0) / wall, "stat_ms_per_s": 1000 * (t1 - t0) / wall,
            "wakeups_per_s": (s1 - s0) / wall}


def connect_nowait(port):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def measure_cpu(args, kind):
    count = args.cpu_channels
    d = Daemon(args, kind, count)
    held = []
    rows = []
    try:
        time.sleep(1)
        rows.append(dict(state="idle", **cpu_window(d.pid, args.cpu_seconds)))
        held.append(socket.create_connection(("127.0.0.1", d.base_port), timeout=5))
        if not d.wait_log("OK: Server has got connect", 10):
            raise RuntimeError("channel 0 did not take its client")
        time.sleep(0.5)
        rows.append(dict(state="client", **cpu_window(d.pid, args.cpu_seconds)))
        for waiting in (1, 2):
            held.append(connect_nowait(d.base_port))
            time.sleep(0.5)
            rows.append(dict(state="waiting %d" % waiting, **cpu_window(d.pid, args.cpu_seconds)))
        accepted = d.log_text().count("OK: Server has got connect")
        for r in rows:
            r.update(type=kind, channels=count)
        if accepted != 1:
            raise RuntimeError("channel 0 accepted %d clients, not 1" % accepted)
        return rows
    finally:
        for s in held:
            s.close()
        d.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--types", "--mix", dest="types", default="serial,gateway,dataserver")
    parser.add_argument("--counts", default="1,8,32")
    parser.add_argument("--idle", type=float, default=2.0)
    parser.add_argument("--serve", type=float, default=3.0)
    parser.add_argument("--cpu-channels", type=int, default=32)
    parser.add_argument("--cpu-seconds", type=float, default=5.0)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-cpu", action="store_true")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    types = args.types.split(",")
    counts = [int(c) for c in args.counts.split(",")]
    result = {"memory": [], "cpu": []}

    if not args.no_memory:
        print("%-10s %8s %9s %12s %9s %8s %9s %12s" % ("type", "channels", "idle KiB", "serving KiB", "peak KiB",
                                                      "threads", "req/s", "KiB/channel"))
        for kind in types:
            first = None
            for count in counts:
                row = measure_memory(args, kind, count)
                result["memory"].append(row)
                if first is None:
                    first = row
                extra = count - first["channels"]
                per = "%.0f" % ((row["idle_kib"] - first["idle_kib"]) / extra) if extra > 0 else "-"
                row["idle_kib_per_extra_channel"] = None if extra <= 0 else (row["idle_kib"] - first["idle_kib"]) / extra
                print("%-10s %8d %9d %12d %9d %8d %9.1f %12s" % (kind, count, row["idle_kib"], row["serving_kib"],
                                                                row["peak_kib"], row["threads"],
                                                                row["requests_per_s"], per))
                sys.stdout.flush()

    if not args.no_cpu:
        print("\n%-10s %8s %-10s %10s %10s %10s" % ("type", "channels", "state", "CPU ms/s", "stat ms/s",
                                                   "wakeups/s"))
        for kind in types:
            for row in measure_cpu(args, kind):
                result["cpu"].append(row)
                print("%-10s %8d %-10s %10.2f %10.1f %10.1f" % (kind, row["channels"], row["state"],
                                                               row["cpu_ms_per_s"], row["stat_ms_per_s"],
                                                               row["wakeups_per_s"]))
                sys.stdout.flush()

    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
