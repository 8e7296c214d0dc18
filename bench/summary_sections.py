"""The sections of bench/summarize.py: each reads one result file of a bench.sh run
and adds its figures to the short table (benchmark, figure, goal, ok/short) and its
detail table to the generated part of docs/performance.md."""
import json
import os
import re

# Thresholds of the CPU check (no busy loop): a spinning worker takes about
# 1000 ms of CPU per second; a paced one a few.
BUSY_MS_PER_S = 50.0
# trace_log against the open/write/close loop, at least this percentage of its rate.
TRACE_LOG_PCT = 95
# The daemon's CPU per request against the bare statements' CPU, at most (percent).
DAEMON_FC4_PCT = 150
DAEMON_FC41_PCT = 120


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


def find(runs, prefix):
    """The run whose name is prefix, or prefix with the suffixes Google Benchmark adds
    (/min_time:T, /iterations:N, /manual_time, /real_time)."""
    if prefix in runs:
        return runs[prefix]
    for name, b in runs.items():
        if name.startswith(prefix + "/") and re.fullmatch(r"(/min_time:[\d.]+)?(/iterations:\d+)?(/manual_time|/real_time)?",
                                                          name[len(prefix):]):
            return b
    return None


def errors_of(doc, prefix):
    """The error messages of the runs of a benchmark that stopped with an error."""
    return [b.get("error_message", "") for b in (doc or {}).get("benchmarks", [])
            if b.get("error_occurred") and b["name"].startswith(prefix)]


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


def failed_row(t, label, goal, doc, *names):
    """A row for a figure that is not there: "failed" with the benchmarks' errors, or "missing"."""
    errors = [e for n in names for e in errors_of(doc, n)]
    if errors:
        t.add(label, "failed: " + "; ".join(sorted(set(errors)))[:200], goal, "FAILED")
    else:
        t.add(label, "-", goal, "missing")


def trace_log(t, details, noisy, results):
    doc = load_json(os.path.join(results, "tracelog.json"))
    m, cv = medians(doc), cvs(doc)
    rows = ["| threads | open/write/close loop entries/s | stdio loop entries/s | trace_log entries/s | "
            "trace_log / open-write-close | trace_log / stdio |", "|---|---|---|---|---|---|"]
    goal = ">= %d %% of open/write/close" % TRACE_LOG_PCT
    for threads in (1, 8):
        label = "trace log, %d thread%s" % (threads, "s" if threads > 1 else "")
        names = ["BM_TraceLogBareLoop/real_time/threads:%d" % threads, "BM_TraceLogStdioLoop/real_time/threads:%d" % threads,
                 "BM_TraceLog/real_time/threads:%d" % threads]
        bare, stdio, mine = (m.get(n) for n in names)
        if bare is None or mine is None or "rate_pct" not in mine:
            failed_row(t, label, goal, doc, *names)
            continue
        pct = mine["rate_pct"]
        t.add(label, "%.0fk entries/s = %.0f %% of open/write/close" % (mine["items_per_second"] / 1000, pct),
              goal, verdict(pct >= TRACE_LOG_PCT))
        rows.append("| %d | %.0f | %s | %.0f | %.0f %% | %s |" % (
            threads, bare["items_per_second"], "%.0f" % stdio["items_per_second"] if stdio else "-",
            mine["items_per_second"], pct, "%.0f %%" % mine["stdio_pct"] if "stdio_pct" in mine else "-"))
        noisy += [n for n in names if cv.get(n, 0) > 10]
    details.append(("Trace log", "\n".join(rows)))


def history_pairs(bare, mine, goal):
    """The 0x41 requests of the newest 1500 records at every size, with and without the index."""
    pairs = []
    for rows_n in (10000, 100000, 1000000):
        for index in (0, 1):
            args = "rows:%d/index:%d" % (rows_n, index)
            pairs.append(("0x41, newest 1500 of %s rows, %s" % ("{:,}".format(rows_n).replace(",", " "),
                                                                "index" if index else "no index"),
                          bare + "/" + args, mine + "/" + args, goal))
    return pairs


def ratio_section(t, noisy, doc, pairs, prefix, extra=None):
    """Rows of requests against their bare twins (counter cost_pct), judged on the
    fastest repetitions, the medians beside. `extra(mine)` gives one more column."""
    med, cv = medians(doc), cvs(doc)
    fastest = medians(doc, "min")
    m = fastest if fastest else med
    rows = []
    for label, bare_name, mine_name, goal in pairs:
        bare, mine = find(m, bare_name), find(m, mine_name)
        goal_text = "<= %d %% of bare" % goal
        if bare is None or mine is None or "cost_pct" not in mine:
            failed_row(t, prefix + label, goal_text, doc, bare_name, mine_name)
            continue
        pct = mine["cost_pct"]
        mid = (find(med, mine_name) or {}).get("cost_pct") if fastest else None
        mid_text = " (medians %.0f %%)" % mid if mid is not None else ""
        t.add(prefix + label, "%s vs bare %s = %.0f %%%s" % (fmt_us(us(mine)), fmt_us(us(bare)), pct, mid_text),
              goal_text, verdict(pct <= goal))
        if "index_used" in bare:
            plan = ("index" if bare["index_used"] else "table scan") + (", then sorted" if bare["sorted"] else "")
        else:
            plan = ""
        row = "| %s | %s | %s | %s | %.0f %% | %s | <= %d %% |" % (
            label, plan, fmt_us(us(bare)), fmt_us(us(mine)), pct, "%.0f %%" % mid if mid is not None else "", goal)
        if extra:
            row += " %s |" % extra(mine)
        rows.append(row)
        noisy += [n for n in (bare_name, mine_name) if (find(cv, n) or 0) > 10]
    return rows, m


def dataserver(t, details, noisy, results):
    doc = load_json(os.path.join(results, "dataserver.json"))
    pairs = [("function 4, sensor 1", "BM_Fc4BareStatements", "BM_Fc4Request", 200),
             ("0x41, 1500 records of 1600", "BM_Fc41BareStatement1500", "BM_Fc41Request1500", 120)]
    pairs += history_pairs("BM_Fc41HistoryBare", "BM_Fc41History", 120)
    rows, m = ratio_section(t, noisy, doc, pairs, "in process: ")
    conv = m.get("BM_TimeStr2UTC1500")
    if conv is not None:
        rows.append("| (the record time's conversion alone, 1500 times) | | | %s | | | |" % fmt_us(us(conv)))
    head = ["| request | SQLite's plan | bare statements | data server | data server / bare | medians | goal |",
            "|---|---|---|---|---|---|---|"]
    details.append(("Data server answers (in the process)", "\n".join(head + rows)))


def daemon(t, details, noisy, results):
    doc = load_json(os.path.join(results, "daemon.json"))
    if doc is None:
        t.add("daemon: data server requests", "-", "", "missing")
        return
    pairs = [("function 4, sensor 1 (blocks of 100)", "BM_DaemonFc4Bare", "BM_DaemonFc4", DAEMON_FC4_PCT)]
    pairs += history_pairs("BM_DaemonFc41Bare", "BM_DaemonFc41", DAEMON_FC41_PCT)
    rows, _ = ratio_section(t, noisy, doc, pairs, "daemon: ",
                            lambda mine: "%.0f µs" % mine["idle_us_per_pass"] if "idle_us_per_pass" in mine else "")
    head = ["| request | SQLite's plan | bare statements' CPU | daemon's CPU | daemon / bare | medians | goal | "
            "daemon's CPU per idle pass |", "|---|---|---|---|---|---|---|---|"]
    details.append(("Data server requests through the daemon (CPU time)", "\n".join(head + rows)))


def pipeline(t, details, results):
    doc = load_json(os.path.join(results, "pipeline.json"))
    m = medians(doc)
    rows = ["| 100 frames in one block | answers | requests/s, block after block | time per frame in the block | "
            "daemon CPU per frame | longest pause between answers | block, write to last answer |",
            "|---|---|---|---|---|---|---|"]
    for label, name in (("sensor count (function 3)", "BM_PipelineSensorCount"),
                        ("real-time block (function 4)", "BM_PipelineFc4"),
                        ("10 history records (0x41)", "BM_PipelineFc41")):
        b = find(m, name)
        if b is None:
            failed_row(t, "pipeline, " + label, "all 100 answers", doc, name)
            continue
        t.add("pipeline, " + label, "%.0f/100 answers, %.0f requests/s, %.0f µs per frame, longest pause %.1f ms" % (
            b["answers"], b.get("requests_per_s", 0), b["us_per_frame"], b["max_gap_ms"]),
              "all 100 answers", verdict(b["answers"] >= 100))
        rows.append("| %s | %.0f | %.0f | %.0f µs | %.0f µs | %.1f ms | %.1f ms |" % (
            label, b["answers"], b.get("requests_per_s", 0), b["us_per_frame"], b["cpu_us_per_frame"], b["max_gap_ms"], b["block_ms"]))
    details.append(("The whole process, through the socket", "\n".join(rows)))


def gateway(t, details, results):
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
    try:
        with open(os.path.join(results, "gateway_line.txt")) as f:
            lines = [l.rstrip() for l in f if l.strip()]
    except OSError:
        return
    for l in lines:
        w = re.match(r"(waiting mode|waiting gap=1000)\s+(\d+) baud\s+(\d+) registers: median\s+([\d.-]+) ms\s+"
                     r"line\s+([\d.]+) ms\s+goal\s+([\d.]+) ms\s+after reply\s+([\d.-]+) ms\s+goal\s+([\d.]+) ms", l)
        if w:
            mode, baud, regs, median, line_ms, goal, after, after_goal = w.groups()
            gap = mode.endswith("gap=1000")
            median_ok = 0 <= float(median) <= float(goal)
            t.add(("goal: " if gap else "") + "gateway line, %s, %s baud, %s registers" % (mode, baud, regs),
                  "median %s ms (line %s ms)" % (median, line_ms),
                  "<= %s ms (line + %s)" % (goal, "1.3 ms" if gap else "2 gaps + 1 ms"), verdict(median_ok))
            t.add("goal: gateway line, %s, %s baud, %s registers, reply's last byte to the answer" % (mode, baud, regs),
                  "median %s ms" % after, "< %s ms" % after_goal, verdict(0 <= float(after) < float(after_goal)))
        m = re.match(r"three masters\s+(\d+) baud.*: (\d+) transactions, (\d+) failed, (\d+) wrong", l)
        if m:
            t.add("gateway line, three masters, %s baud" % m.group(1),
                  "%s transactions, %s failed, %s wrong" % (m.group(2), m.group(3), m.group(4)),
                  "none failed or wrong", verdict(m.group(3) == "0" and m.group(4) == "0"))
    details.append(("Modbus gateway on a paced line", "\n".join("    " + l for l in lines)))


def gateway_flood(t, details, results):
    try:
        with open(os.path.join(results, "gateway_flood.txt")) as f:
            lines = [l.rstrip() for l in f if l.strip()]
    except OSError:
        return
    for l in lines:
        g = re.match(r"poll under flood\s+(\d+) baud: alone median ([\d.-]+) ms, flooded median ([\d.-]+) ms .*"
                     r"ratio ([\d.-]+), goal ([\d.]+) (\w+)", l)
        if g:
            t.add("gateway poll beside a flooding master, %s baud" % g.group(1),
                  "%sx alone (%s ms against %s ms)" % (g.group(4), g.group(3), g.group(2)),
                  "<= %sx, every answer right" % g.group(5), g.group(6))
    details.append(("Modbus gateway: a poll beside a flooding master", "\n".join("    " + l for l in lines)))


def channels(t, details, results):
    doc = load_json(os.path.join(results, "channels.json"))
    if not doc:
        return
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
        if len(rs) >= 2 and rs[-1]["channels"] > rs[0]["channels"]:
            per = (rs[-1]["idle_kib"] - rs[0]["idle_kib"]) / float(rs[-1]["channels"] - rs[0]["channels"])
            t.add("RSS per extra %s channel (idle, %d to %d)" % (kind, rs[0]["channels"], rs[-1]["channels"]),
                  "%.0f KiB" % per, "(none; figure)", "-")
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
