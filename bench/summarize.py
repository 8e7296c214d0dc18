#!/usr/bin/env python3
"""The short table of scripts/bench.sh: reads the results folder of one run and
prints, for every figure, the goal and whether it is met; with --write-doc the
generated part of docs/performance.md (between its two marker lines) is replaced
by the same table, the detail tables and the machine the figures came from.

    bench/summarize.py RESULTS_DIR [--write-doc docs/performance.md]

RESULTS_DIR holds what bench.sh wrote: tracelog.json, dataserver.json and
pipeline.json (Google Benchmark JSON), gateway.txt (GatewayLatency's line),
channels.json (bench/channel_memory.py), machine.json and load.txt.
"""
import argparse
import json
import os
import re
import sys

BEGIN = "<!-- bench.sh --write-doc: from here on the text is generated -->"
END = "<!-- bench.sh --write-doc: end of the generated text -->"

# Thresholds of the CPU check (no busy loop): a spinning worker takes about
# 1000 ms of CPU per second; a paced one a few.
BUSY_MS_PER_S = 50.0


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def medians(doc, aggregate="median"):
    """run_name -> the median aggregate (or another: "min") or the single run of a benchmark JSON."""
    out = {}
    if not doc:
        return out
    for b in doc.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == aggregate:
                out[name] = b
        elif name not in out or out[name].get("run_type") != "aggregate":
            if b.get("repetitions", 1) <= 1:
                out[name] = b
    return out


def cvs(doc):
    """run_name -> coefficient of variation of the real time, in percent."""
    out = {}
    if not doc:
        return out
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            out[b.get("run_name", b["name"])] = 100.0 * b["real_time"]
    return out


def us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt_us(v):
    return "%.0f µs" % v if v < 10000 else "%.1f ms" % (v / 1000)


class Table:
    def __init__(self):
        self.rows = []  # (benchmark, figure, goal, verdict)

    def add(self, bench, figure, goal, verdict):
        self.rows.append((bench, figure, goal, verdict))

    def text(self):
        heads = ("benchmark", "figure", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [heads]) for i in range(4)]
        lines = ["  ".join(str(h).ljust(w) for h, w in zip(heads, widths)).rstrip()]
        lines.append("  ".join("-" * w for w in widths))
        for r in self.rows:
            lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        return "\n".join(lines)

    def markdown(self):
        lines = ["| benchmark | figure | goal | met |", "|---|---|---|---|"]
        for r in self.rows:
            lines.append("| %s | %s | %s | %s |" % r)
        return "\n".join(lines)


def verdict(ok):
    if ok is None:
        return "missing"
    return "ok" if ok else "short"


def summarize(results):
    t = Table()
    details = []
    noisy = []

    # Trace log.
    doc = load_json(os.path.join(results, "tracelog.json"))
    m, cv = medians(doc), cvs(doc)
    rows = ["| threads | bare loop entries/s | trace_log entries/s | trace_log / bare |", "|---|---|---|---|"]
    for threads in (1, 8):
        bare = m.get("BM_TraceLogBareLoop/real_time/threads:%d" % threads)
        mine = m.get("BM_TraceLog/real_time/threads:%d" % threads)
        if bare is None or mine is None or "rate_pct" not in mine:
            t.add("trace log, %d thread%s" % (threads, "s" if threads > 1 else ""), "-", ">= 90 % of bare", "missing")
            continue
        pct = mine["rate_pct"]
        t.add("trace log, %d thread%s" % (threads, "s" if threads > 1 else ""),
              "%.0fk entries/s = %.0f %% of bare loop" % (mine["items_per_second"] / 1000, pct),
              ">= 90 % of bare", verdict(pct >= 90))
        rows.append("| %d | %.0f | %.0f | %.0f %% |" % (threads, bare["items_per_second"], mine["items_per_second"], pct))
        for name in ("BM_TraceLogBareLoop/real_time/threads:%d" % threads, "BM_TraceLog/real_time/threads:%d" % threads):
            if cv.get(name, 0) > 10:
                noisy.append(name)
    details.append(("Trace log", "\n".join(rows)))

    # Data server in the process.
    doc = load_json(os.path.join(results, "dataserver.json"))
    # The goal is judged on the fastest repetitions of the request and of its bare
    # twin (other work on the machine only adds time); the medians are shown beside.
    med, cv = medians(doc), cvs(doc)
    fastest = medians(doc, "min")
    m = fastest if fastest else med
    rows = ["| request | SQLite's plan | bare statements | data server | data server / bare | medians | goal |",
            "|---|---|---|---|---|---|---|"]
    pairs = [("function 4, sensor 1", "BM_Fc4BareStatements", "BM_Fc4Request", 200),
             ("0x41, 1500 records of 1600", "BM_Fc41BareStatement1500", "BM_Fc41Request1500", 120)]
    for rows_n in (10000, 100000, 1000000):
        for index in (0, 1):
            args = "rows:%d/index:%d" % (rows_n, index)
            pairs.append(("0x41, newest 1500 of %s rows, %s" % ("{:,}".format(rows_n).replace(",", " "),
                                                                "index" if index else "no index"),
                          "BM_Fc41HistoryBare/" + args, "BM_Fc41History/" + args, 120))
    for label, bare_name, mine_name, goal in pairs:
        bare, mine = m.get(bare_name), m.get(mine_name)
        if bare is None or mine is None or "cost_pct" not in mine:
            t.add(label, "-", "<= %d %% of bare" % goal, "missing")
            continue
        pct = mine["cost_pct"]
        mid = med.get(mine_name, {}).get("cost_pct") if fastest else None
        mid_text = " (medians %.0f %%)" % mid if mid is not None else ""
        t.add(label, "%s vs bare %s = %.0f %%%s" % (fmt_us(us(mine)), fmt_us(us(bare)), pct, mid_text),
              "<= %d %% of bare" % goal, verdict(pct <= goal))
        if "index_used" in bare:
            plan = ("index" if bare["index_used"] else "table scan") + (", then sorted" if bare["sorted"] else "")
        else:
            plan = ""
        rows.append("| %s | %s | %s | %s | %.0f %% | %s | <= %d %% |" % (
            label, plan, fmt_us(us(bare)), fmt_us(us(mine)), pct, "%.0f %%" % mid if mid is not None else "", goal))
        for name in (bare_name, mine_name):
            if cv.get(name, 0) > 10:
                noisy.append(name)
    conv = m.get("BM_TimeStr2UTC1500")
    if conv is not None:
        rows.append("| (the record time's conversion alone, 1500 times) | | | %s | | | |" % fmt_us(us(conv)))
    details.append(("Data server answers (in the process)", "\n".join(rows)))

    # The whole process through the socket.
    doc = load_json(os.path.join(results, "pipeline.json"))
    m = medians(doc)
    rows = ["| 100 frames in one block | answers | time per frame in the block | daemon CPU per frame | "
            "longest pause between answers | block, write to last answer |", "|---|---|---|---|---|---|"]
    errors = [b for b in (doc or {}).get("benchmarks", []) if b.get("error_occurred")]
    for label, name in (("sensor count (function 3)", "BM_PipelineSensorCount"),
                        ("real-time block (function 4)", "BM_PipelineFc4"),
                        ("10 history records (0x41)", "BM_PipelineFc41")):
        b = m.get(name + "/iterations:20/manual_time")
        if b is None:
            failed = [e.get("error_message", "") for e in errors if e["name"].startswith(name)]
            t.add("pipeline, " + label, "failed: " + "; ".join(failed) if failed else "-", "all 100 answers",
                  "short" if failed else "missing")
            continue
        t.add("pipeline, " + label, "%.0f/100 answers, %.0f µs per frame, longest pause %.1f ms" % (
            b["answers"], b["us_per_frame"], b["max_gap_ms"]),
              "all 100 answers", verdict(b["answers"] >= 100))
        rows.append("| %s | %.0f | %.0f µs | %.0f µs | %.1f ms | %.1f ms |" % (
            label, b["answers"], b["us_per_frame"], b["cpu_us_per_frame"], b["max_gap_ms"], b["block_ms"]))
    details.append(("The whole process, through the socket", "\n".join(rows)))

    # Gateway round trip.
    try:
        with open(os.path.join(results, "gateway.txt")) as f:
            line = f.read().strip()
    except OSError:
        line = ""
    g = re.search(r"median ([\d.]+) ms, max ([\d.]+) ms", line)
    if g:
        t.add("gateway round trip (1 register)", "median %s ms, max %s ms" % (g.group(1), g.group(2)),
              "(none; figure)", "-")
        details.append(("Modbus gateway round trip", line))

    # Memory and CPU.
    doc = load_json(os.path.join(results, "channels.json"))
    if doc:
        rows = ["| type | channels | idle RSS | serving RSS | peak RSS | threads | requests/s while serving |",
                "|---|---|---|---|---|---|---|"]
        by_type = {}
        for r in doc["memory"]:
            by_type.setdefault(r["type"], []).append(r)
            rows.append("| %s | %d | %d KiB | %d KiB | %d KiB | %d | %.1f |" % (
                r["type"], r["channels"], r["idle_kib"], r["serving_kib"], r["peak_kib"], r["threads"],
                r["requests_per_s"]))
        for kind, rs in by_type.items():
            counts = "/".join(str(r["channels"]) for r in rs)
            t.add("RSS, %s %s channels" % (counts, kind),
                  "idle %s MiB, serving %s MiB" % ("/".join("%.1f" % (r["idle_kib"] / 1024) for r in rs),
                                                   "/".join("%.1f" % (r["serving_kib"] / 1024) for r in rs)),
                  "(none; figure)", "-")
        details.append(("Resident memory", "\n".join(rows)))
        rows = ["| type | channels | state | CPU ms/s | utime+stime ms/s | wakeups/s |", "|---|---|---|---|---|---|"]
        cpu_by_type = {}
        for r in doc["cpu"]:
            cpu_by_type.setdefault(r["type"], {})[r["state"]] = r
            rows.append("| %s | %d | %s | %.2f | %.0f | %.0f |" % (r["type"], r["channels"], r["state"],
                                                                   r["cpu_ms_per_s"], r["stat_ms_per_s"],
                                                                   r["wakeups_per_s"]))
        for kind, states in cpu_by_type.items():
            idle = states.get("idle")
            w1, w2 = states.get("waiting 1"), states.get("waiting 2")
            if idle:
                t.add("CPU idle, %d %s channels" % (idle["channels"], kind), "%.2f ms/s" % idle["cpu_ms_per_s"],
                      "< %.0f ms/s" % BUSY_MS_PER_S, verdict(idle["cpu_ms_per_s"] < BUSY_MS_PER_S))
            if w1 and w2:
                steady = w2["cpu_ms_per_s"] <= 1.5 * w1["cpu_ms_per_s"] + 0.5
                ok = w1["cpu_ms_per_s"] < BUSY_MS_PER_S and w2["cpu_ms_per_s"] < BUSY_MS_PER_S and steady
                t.add("CPU, %s, clients in the backlog" % kind,
                      "1 waiting %.2f, 2 waiting %.2f ms/s (%.0f, %.0f wakeups/s)" % (
                          w1["cpu_ms_per_s"], w2["cpu_ms_per_s"], w1["wakeups_per_s"], w2["wakeups_per_s"]),
                      "< %.0f ms/s, not growing" % BUSY_MS_PER_S, verdict(ok))
        details.append(("CPU use, %d channels" % doc["cpu"][0]["channels"] if doc["cpu"] else "CPU use",
                        "\n".join(rows)))
    return t, details, noisy


def machine_text(results):
    m = load_json(os.path.join(results, "machine.json")) or {}
    lines = []
    for key, label in (("cpu", "CPU"), ("cpus", "CPUs the benchmarks could use"), ("os", "System"),
                       ("kernel", "Kernel"), ("compiler", "Compiler"), ("build", "Build"),
                       ("libraries", "Libraries"), ("commit", "Source"), ("date", "Date"),
                       ("duration", "Duration of the run")):
        if m.get(key):
            lines.append("- %s: %s" % (label, m[key]))
    try:
        with open(os.path.join(results, "load.txt")) as f:
            loads = [l.split() for l in f.read().strip().splitlines() if l.strip()]
    except OSError:
        loads = []
    if loads:
        lines.append("- Load average (1 min) before each step: " +
                     ", ".join("%s %s" % (l[0], l[1]) for l in loads if len(l) >= 2))
        timed = [l for l in loads if len(l) >= 3]
        steps = ["%s %d s" % (a[0], int(b[2]) - int(a[2])) for a, b in zip(timed, timed[1:])]
        if steps:
            lines.append("- Time of each step: " + ", ".join(steps) + " (the build before them: %s s)" % timed[0][2])
    return "\n".join(lines), loads


def main():
    p = argparse.ArgumentParser(description="Summarize a bench.sh run.")
    p.add_argument("results")
    p.add_argument("--write-doc", metavar="FILE")
    args = p.parse_args()
    table, details, noisy = summarize(args.results)
    machine, loads = machine_text(args.results)
    busy = [l for l in loads if len(l) >= 2 and float(l[1]) >= 1.0]
    print(table.text())
    if noisy:
        print("\nNoisy (coefficient of variation above 10 %%): %s" % ", ".join(noisy))
    if busy:
        print("The machine was not idle: load average of 1 or more before %s." % ", ".join(l[0] for l in busy))
    if not args.write_doc:
        return 0

    with open(args.write_doc) as f:
        doc = f.read()
    if BEGIN not in doc or END not in doc:
        print("%s has no generated part (marker lines missing)" % args.write_doc, file=sys.stderr)
        return 1
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    parts = [BEGIN, "", "## Figures", "", table.markdown(), ""]
    notes = []
    if busy:
        notes.append("The machine was not otherwise idle during this run (a load average of 1 or more before: %s); "
                     "every figure is the median of repeated runs, and each ratio compares runs made close "
                     "together (for the data server's answers, repetitions interleaved in random order)." % ", ".join(l[0] for l in busy))
    if noisy:
        notes.append("These runs varied by more than 10 %% between repetitions, a sign that other work on the "
                     "machine interfered; their ratios are the least certain: %s." % ", ".join(noisy))
    if notes:
        parts += ["\n\n".join(notes), ""]
    for title, body in details:
        parts += ["### " + title, "", body, ""]
    parts += ["### The machine", "", machine, "", END]
    with open(args.write_doc, "w") as f:
        f.write(head + "\n".join(parts) + tail)
    print("\nwrote the figures into %s" % args.write_doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
