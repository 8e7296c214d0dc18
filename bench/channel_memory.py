#!/usr/bin/env python3
"""Resident memory of the daemon with 1, 8 and 32 idle channels.

Starts the daemon (through an emulator when given, e.g. "qemu-arm -L /" for the
unit's build) in a scratch folder with a Telvor.ini of N channels, waits until every
channel listens, lets it idle, and reads VmRSS and Threads of the process from
/proc. Two mixes: "bridging" (serial bridges and Modbus gateways alternating, each
on a pseudo-terminal of its own) and "dataserver" (data server channels on the
demo unit of scripts/make_unit.py; a file with a data server runs only those).

  bench/channel_memory.py --daemon build/bin/telvor [--emulator "qemu-arm -L /"]
                          [--counts 1,8,32] [--idle 2]

Under an emulator the figure is the emulator's process: it includes the emulator's
own memory, so only the growth per channel compares with the host.
"""
import argparse
import os
import pty
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def bridging_ini(count, base_port, devices):
    text = "[App]\ncount=%d\n\n" % count
    for n in range(count):
        kind = "SeriaNet" if n % 2 == 0 else "ModbusNet"
        text += "[T%d]\ntype=%s\nip=127.0.0.1\nport=%d\ndevice=%s\nbaud=9600\n\n" % (
            n, kind, base_port + n, devices[n])
    return text


def dataserver_ini(unit, count, base_port):
    """The demo unit's Telvor.ini with its one data server channel made `count`."""
    with open(os.path.join(unit, "Telvor.ini")) as f:
        lines = f.read().split("\n")
    head, rest, channel = [], [], []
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


def measure(args, mix, count):
    work = tempfile.mkdtemp(prefix="telvor-mem-")
    masters = []
    proc = None
    try:
        base_port = random.randint(20000, 31000)
        if mix == "bridging":
            devices = []
            for _ in range(count):
                master, slave = pty.openpty()
                masters.append((master, slave))
                devices.append(os.ttyname(slave))
            ini = bridging_ini(count, base_port, devices)
        else:
            subprocess.run([sys.executable, os.path.join(TOP, "scripts", "make_unit.py"), "--root", work],
                           check=True, stdout=subprocess.DEVNULL)
            ini = dataserver_ini(work, count, base_port)
        with open(os.path.join(work, "Telvor.ini"), "w") as f:
            f.write(ini)
        flash = os.path.join(work, "flash")
        os.makedirs(os.path.join(flash, "tmp"), exist_ok=True)
        env = dict(os.environ, TELVOR_FLASH_ROOT=flash)
        command = shlex.split(args.emulator) + [os.path.abspath(args.daemon)]
        if os.geteuid() == 0 and shutil.which("unshare"):
            command = ["unshare", "--ipc"] + command  # the fixed queue key stays private
        proc = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        log = os.path.join(flash, "tmp", "zqtelvor.log.ini")
        deadline = time.time() + 60
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError("the daemon ended with %d" % proc.returncode)
            try:
                with open(log, errors="replace") as f:
                    if "CAppDummy::start: end" in f.read():
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        else:
            raise RuntimeError("the daemon did not start")
        time.sleep(args.idle)
        fields = status_of(proc.pid)
        return int(fields["VmRSS"].split()[0]), int(fields["Threads"])
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        for master, slave in masters:
            os.close(master)
            os.close(slave)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--counts", default="1,8,32")
    parser.add_argument("--idle", type=float, default=2.0)
    parser.add_argument("--mix", default="bridging,dataserver")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    print("%-11s %8s %10s %8s %22s" % ("mix", "channels", "VmRSS KiB", "threads", "KiB per extra channel"))
    for mix in args.mix.split(","):
        first = None
        for count in counts:
            rss, threads = measure(args, mix, count)
            if first is None:
                first = (count, rss)
            extra = count - first[0]
            per = "%.0f" % ((rss - first[1]) / extra) if extra > 0 else "-"
            print("%-11s %8d %10d %8d %22s" % (mix, count, rss, threads, per))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
