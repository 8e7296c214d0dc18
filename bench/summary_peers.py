"""The sections of bench/summarize.py that judge the daemon against its peers of the
same run: the data server beside libmodbus's and pymodbus's servers (compare.json,
bench/PeerCompare.cpp) and the silent clients against no client
(idle_clients.json, bench/idle_clients.py). Each adds its figures and its goals to
the short table and its detail tables to the generated part of docs/performance.md."""
import os
import re

from summary_sections import find, fmt_us, load_json, medians, us, verdict

KINDS = (("count", "count reads"), ("rt4", "real-time block, sensor 4 (13 registers)"),
         ("s1", "sensor 1 with detail rows (26 registers)"))
PEERS = (("telvor_pace1_all", "telvor, pace=1, trace=all (the defaults)"),
         ("telvor_pace1_events", "telvor, pace=1, trace=events"),
         ("telvor_pace0_all", "telvor, pace=0, trace=all"),
         ("telvor_pace0_events", "telvor, pace=0, trace=events"),
         ("telvor_tls_pace1_all", "telvor over TLS, the defaults"),
         ("telvor_tls_pace0_events", "telvor over TLS, pace=0, trace=events"),
         ("libmodbus", "libmodbus (modbus_mapping in memory)"),
         ("pymodbus", "pymodbus (sparse blocks in memory)"))
EVENT_DRIVEN = "telvor_pace0_events"
DEFAULTS = "telvor_pace1_all"
# CPU per request of the event-driven daemon at trace=events over libmodbus's, at most.
BLOCK_RATIO = {"count": 1.5, "rt4": 2.0, "s1": 3.0}
SINGLE_RATIO = 2.0
SINGLES_PER_S = 5000
# The design's fixed costs in the defaults' figures, named beside them.
DEFAULT_COSTS = "its trace log entries and its 100 ms pass"
# A kept TLS connection's CPU per pipelined request over the same daemon's on plain
# TCP, at most; each TLS peer beside the plain peer of the same keys.
TLS_RATIO = 1.3
TLS_PAIRS = (("telvor_tls_pace0_events", "telvor_pace0_events", "pace=0, trace=events"),
             ("telvor_tls_pace1_all", DEFAULTS, "defaults"))
# A resumed handshake's server CPU against a full one's with the same certificates,
# at most (bench/TlsHandshakeBench.cpp's argument: 0 ECDSA, 1 RSA).
RESUMED_SHARE = ((0, "ECDSA P-256", 0.50), (1, "RSA-2048", 0.25))
# Silent clients with pace=0 against no client: within this share or this many ms/s.
IDLE_SHARE = 0.10
IDLE_MS_PER_S = 0.1
IDLE_CLIENTS_MS_PER_S = 1.0


def per_s(wall_us):
    return 1e6 / wall_us if wall_us > 0 else 0.0


def figure(doc, key, peer):
    return ((doc or {}).get("figures", {}).get(key) or {}).get(peer)


def peer_goals(t, doc):
    """The Goals' rows, each judged against its peer of the same run."""
    for kind, label in KINDS:
        mine, lib = figure(doc, kind + "_block", EVENT_DRIVEN), figure(doc, kind + "_block", "libmodbus")
        goal = "<= %.1fx libmodbus" % BLOCK_RATIO[kind]
        if not mine or not lib:
            t.add("goal: pace=0, trace=events, %s, blocks of 100" % label, "-", goal, "missing")
            continue
        ratio = mine["cpu_us"] / lib["cpu_us"]
        t.add("goal: pace=0, trace=events, %s, blocks of 100" % label,
              "%.1f µs vs %.1f µs = %.2fx" % (mine["cpu_us"], lib["cpu_us"], ratio), goal,
              verdict(ratio <= BLOCK_RATIO[kind]))
    for kind, label in KINDS:
        mine, lib = figure(doc, kind + "_single", EVENT_DRIVEN), figure(doc, kind + "_single", "libmodbus")
        goal = "<= %.0fx libmodbus, >= %d/s" % (SINGLE_RATIO, SINGLES_PER_S)
        if not mine or not lib:
            t.add("goal: pace=0, trace=events, %s, one at a time" % label, "-", goal, "missing")
            continue
        ratio = mine["cpu_us"] / lib["cpu_us"]
        rate = per_s(mine["wall_us"])
        t.add("goal: pace=0, trace=events, %s, one at a time" % label,
              "%.1f µs vs %.1f µs = %.2fx; %.0f requests/s" % (mine["cpu_us"], lib["cpu_us"], ratio, rate), goal,
              verdict(ratio <= SINGLE_RATIO and rate >= SINGLES_PER_S))
    for kind, label in KINDS:
        mine, py = figure(doc, kind + "_block", DEFAULTS), figure(doc, kind + "_block", "pymodbus")
        goal = "<= pymodbus" if kind == "count" else "(none; beside pymodbus, with %s)" % DEFAULT_COSTS
        if not mine or not py:
            t.add("goal: defaults, %s, blocks of 100" % label, "-", goal, "missing")
            continue
        t.add("goal: defaults, %s, blocks of 100" % label,
              "%.1f µs vs pymodbus %.1f µs = %.2fx" % (mine["cpu_us"], py["cpu_us"], mine["cpu_us"] / py["cpu_us"]),
              goal, verdict(mine["cpu_us"] <= py["cpu_us"]) if kind == "count" else "-")


def tls_goals(t, doc):
    """TLS against plain TCP, the same daemon's keys, blocks of 100; one at a time as figures."""
    for tls, plain, keys in TLS_PAIRS:
        for kind, label in KINDS[:2]:
            for block in (True, False):
                key = kind + ("_block" if block else "_single")
                mine, base = figure(doc, key, tls), figure(doc, key, plain)
                name = "%sTLS, %s, %s, %s" % ("goal: " if block else "", keys, label,
                                              "blocks of 100" if block else "one at a time")
                goal = "<= %.1fx plain TCP" % TLS_RATIO if block else "(none; beside plain TCP)"
                if not mine or not base:
                    t.add(name, "-", goal, "missing")
                    continue
                ratio = mine["cpu_us"] / base["cpu_us"]
                t.add(name, "%.1f µs vs %.1f µs = %.2fx" % (mine["cpu_us"], base["cpu_us"], ratio), goal,
                      verdict(ratio <= TLS_RATIO) if block else "-")


def tls_handshakes(t, results):
    """Full and resumed handshakes of each kind of certificate (tls_handshake.json)."""
    runs = medians(load_json(os.path.join(results, "tls_handshake.json")))
    for arg, label, share in RESUMED_SHARE:
        full = find(runs, "BM_TlsHandshakeFull/%d" % arg)
        resumed = find(runs, "BM_TlsHandshakeResumed/%d" % arg)
        name = "goal: TLS handshake, %s, resumed against full" % label
        goal = "<= %.0f %% of a full one" % (share * 100)
        if not full or not resumed:
            t.add(name, "-", goal, "missing")
            continue
        ratio = us(resumed) / us(full)
        t.add(name, "%s vs %s = %.0f %%" % (fmt_us(us(resumed)), fmt_us(us(full)), 100 * ratio), goal,
              verdict(ratio <= share))


def peer_tables(doc):
    heads = " | ".join(label for _, label in KINDS)
    blocks = ["| server | %s | requests/s in blocks (count) |" % heads, "|---|---|---|---|---|"]
    singles = ["| server | %s | requests/s per client (count / rt4 / s1) |" % heads, "|---|---|---|---|---|"]
    for peer, label in PEERS:
        b = [figure(doc, kind + "_block", peer) for kind, _ in KINDS]
        s = [figure(doc, kind + "_single", peer) for kind, _ in KINDS]
        cell = lambda f: "%.1f µs (min %.1f)" % (f["cpu_us"], f["cpu_min_us"]) if f else "-"
        blocks.append("| %s | %s | %s |" % (label, " | ".join(cell(f) for f in b),
                                            "%.0f" % per_s(b[0]["wall_us"]) if b[0] else "-"))
        singles.append("| %s | %s | %s |" % (label, " | ".join(cell(f) for f in s),
                                             " / ".join("%.0f" % per_s(f["wall_us"]) if f else "-" for f in s)))
    return "\n".join(blocks), "\n".join(singles)


def peers(t, details, results):
    doc = load_json(os.path.join(results, "compare.json"))
    if doc is None:  # the step failed or did not run: its rows are missing
        t.add("beside libmodbus and pymodbus", "-", "", "missing")
        return
    for peer, name in PEERS:
        fs = [figure(doc, kind + "_single", peer) for kind, _ in KINDS]
        if peer.startswith("telvor") and all(fs):
            t.add("one at a time, %s" % name, "count/rt4/s1: %s requests/s, CPU %s µs each" % (
                "/".join("%.0f" % per_s(f["wall_us"]) for f in fs), "/".join("%.0f" % f["cpu_us"] for f in fs)),
                  "(none; figure)", "-")
    peer_goals(t, doc)
    tls_goals(t, doc)
    blocks, singles = peer_tables(doc)
    details.append(("Beside libmodbus and pymodbus: blocks of 100 (CPU per request, median of %d rounds)" %
                    doc.get("rounds", 0), blocks))
    details.append(("Beside libmodbus and pymodbus: one request at a time (CPU per request, requests a second)",
                    singles))


IDLE_RUNS = (("dataserver_32", "data server, one channel, clients=32, paced pass"),
             ("dataserver_32_pace0", "data server, one channel, clients=32, pace=0"),
             ("dataserver_32ch", "data server, 32 channels, one client each, paced pass"),
             ("dataserver_32ch_pace0", "data server, 32 channels, one client each, pace=0"),
             ("gateway_32", "gateway, waiting mode, clients=32"))


def idle_goal(name, floor):
    """The goal's text and its test of a figure; (text, None) for a figure without one."""
    if name.endswith("_pace0"):
        bound = floor + max(IDLE_SHARE * floor, IDLE_MS_PER_S)
        return "<= no client + max(10 %%, 0.1 ms/s) = %.2f ms/s" % bound, lambda v: v <= bound
    if name in ("dataserver_32", "gateway_32"):
        return "< %.0f ms/s" % IDLE_CLIENTS_MS_PER_S, lambda v: v < IDLE_CLIENTS_MS_PER_S
    return "(none; figure)", None


def idle_clients(t, details, results):
    doc = load_json(os.path.join(results, "idle_clients.json"))
    if doc is None:  # the step failed or did not run: its rows are missing
        t.add("32 silent clients", "-", "", "missing")
        return
    rows = ["| channels | CPU ms/s, no client | CPU ms/s, 32 silent clients | wakeups/s |", "|---|---|---|---|"]
    for name, label in IDLE_RUNS:
        r = doc.get(name)
        if not r or "cpu_ms_per_s" not in r:
            t.add("32 silent clients, %s" % label, "-", "", "missing")
            continue
        floor = r.get("floor_ms_per_s", 0.0)
        goal, test = idle_goal(name, floor)
        paced = doc.get(name[:-len("_pace0")], {}) if name.endswith("_pace0") else {}
        beside = "; paced, no client %.2f" % paced["floor_ms_per_s"] if "floor_ms_per_s" in paced else ""
        t.add(("goal: " if name.endswith("_pace0") else "") + "32 silent clients, %s" % label,
              "%.2f ms/s (no client %.2f%s)" % (r["cpu_ms_per_s"], floor, beside), goal,
              verdict(test(r["cpu_ms_per_s"])) if test else "-")
        rows.append("| %s | %.2f | %.2f | %.0f |" % (label, floor, r["cpu_ms_per_s"], r.get("wakeups_per_s", 0)))
    details.append(("Silent clients against no client", "\n".join(rows)))


# The keys the benchmarks set, and the rows each one makes: a daemon that does not
# read a key measures its default in those rows.
KEY_ROWS = {"pace": "pace=0", "gap": "gap=1000", "trace": "trace=events"}


def unread_keys(results):
    """The keys `telvor --check` says this daemon does not read (keys.txt)."""
    try:
        with open(os.path.join(results, "keys.txt")) as f:
            text = f.read()
    except OSError:
        return set()
    return {k for k in KEY_ROWS if re.search(r"\b%s is not read by the daemon" % k, text)}


def mark_unread(t, unread):
    """Marks every row set by a key the daemon does not read: it measured the default."""
    for n, (bench, fig, goal, met) in enumerate(t.rows):
        keys = [k for k in sorted(unread) if KEY_ROWS[k] in bench]
        if keys:
            t.rows[n] = (bench, "%s [%s not read by this daemon: the default measured]" % (fig, ", ".join(keys)),
                         goal, met)
