#!/usr/bin/env python3
"""Checks of bench/summarize.py's judging on a results folder written here: each goal
compared with the right peer and the right bound, the gateway line's lines read as
GatewayLineBench prints them, rows set by a key the daemon does not read marked,
and a missing result file giving "missing" rows rather than none."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

# GatewayLineBench's format of one line, the same conversions as its printf.
LINE = "%-16s %6d baud %3d registers: median %8.2f ms  line %7.2f ms  goal %7.2f ms  after reply %6.2f ms  goal %4.2f ms  %s"


def peer(cpu, wall=100.0):
    return {"cpu_us": cpu, "cpu_min_us": cpu, "wall_us": wall}


def write(folder, name, text):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text if isinstance(text, str) else json.dumps(text))


class SummaryTest(unittest.TestCase):
    def run_summary(self, files):
        with tempfile.TemporaryDirectory() as folder:
            for name, text in files.items():
                write(folder, name, text)
            table, _, _ = summarize.summarize(folder)
        return {r[0]: r for r in table.rows}

    def test_goals_against_the_peers_of_the_run(self):
        figures = {
            # pace=0 at trace=events against libmodbus: at the bound, above it, below it
            "count_block": {"telvor_pace0_events": peer(15.0), "libmodbus": peer(10.0),
                            "telvor_pace1_all": peer(20.0), "pymodbus": peer(20.0)},
            "rt4_block": {"telvor_pace0_events": peer(21.0), "libmodbus": peer(10.0),
                          "telvor_pace1_all": peer(50.0), "pymodbus": peer(20.0)},
            "s1_block": {"telvor_pace0_events": peer(20.0), "libmodbus": peer(10.0)},
            # one at a time: CPU within 2x, but 1e6 / 200.1 µs is under 5000 a second
            "count_single": {"telvor_pace0_events": peer(20.0, 200.1), "libmodbus": peer(10.0)},
            "rt4_single": {"telvor_pace0_events": peer(20.0, 150.0), "libmodbus": peer(10.0)},
        }
        rows = self.run_summary({"compare.json": {"rounds": 3, "figures": figures}})
        cases = [
            ("goal: pace=0, trace=events, count reads, blocks of 100", "ok"),
            ("goal: pace=0, trace=events, real-time block, sensor 4 (13 registers), blocks of 100", "short"),
            ("goal: pace=0, trace=events, sensor 1 with detail rows (26 registers), blocks of 100", "ok"),
            ("goal: pace=0, trace=events, count reads, one at a time", "short"),
            ("goal: pace=0, trace=events, real-time block, sensor 4 (13 registers), one at a time", "ok"),
            ("goal: pace=0, trace=events, sensor 1 with detail rows (26 registers), one at a time", "missing"),
            ("goal: defaults, count reads, blocks of 100", "ok"),
            ("goal: defaults, real-time block, sensor 4 (13 registers), blocks of 100", "-"),
        ]
        for label, met in cases:
            with self.subTest(label):
                self.assertIn(label, rows)
                self.assertEqual(met, rows[label][3])

    def test_tls_against_plain_tcp_of_the_same_keys(self):
        figures = {
            "count_block": {"telvor_tls_pace0_events": peer(3.9), "telvor_pace0_events": peer(3.0),
                            "telvor_tls_pace1_all": peer(40.0), "telvor_pace1_all": peer(30.0)},
            "rt4_block": {"telvor_tls_pace0_events": peer(26.1), "telvor_pace0_events": peer(20.0)},
            "count_single": {"telvor_tls_pace0_events": peer(40.0), "telvor_pace0_events": peer(20.0)},
        }
        rows = self.run_summary({"compare.json": {"rounds": 3, "figures": figures}})
        cases = [
            ("goal: TLS, pace=0, trace=events, count reads, blocks of 100", "ok"),  # 1.3x: at the bound
            ("goal: TLS, pace=0, trace=events, real-time block, sensor 4 (13 registers), blocks of 100", "short"),
            ("goal: TLS, defaults, count reads, blocks of 100", "short"),
            ("goal: TLS, defaults, real-time block, sensor 4 (13 registers), blocks of 100", "missing"),
            ("TLS, pace=0, trace=events, count reads, one at a time", "-"),  # a figure, no goal
        ]
        for label, met in cases:
            with self.subTest(label):
                self.assertIn(label, rows)
                self.assertEqual(met, rows[label][3])
        self.assertIn("2.00x", rows["TLS, pace=0, trace=events, count reads, one at a time"][1])

    def test_tls_handshakes_resumed_against_full(self):
        def run(name, real):
            return {"name": name, "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
                    "real_time": real, "time_unit": "us"}
        doc = {"benchmarks": [run("BM_TlsHandshakeFull/0/min_time:0.500/manual_time", 900.0),
                              run("BM_TlsHandshakeResumed/0/min_time:0.500/manual_time", 450.0),
                              run("BM_TlsHandshakeFull/1/min_time:0.500/manual_time", 1400.0),
                              run("BM_TlsHandshakeResumed/1/min_time:0.500/manual_time", 400.0)]}
        rows = self.run_summary({"tls_handshake.json": doc})
        self.assertEqual("ok", rows["goal: TLS handshake, ECDSA P-256, resumed against full"][3])  # 50 %: at the bound
        self.assertEqual("short", rows["goal: TLS handshake, RSA-2048, resumed against full"][3])  # 29 %
        self.assertIn("= 29 %", rows["goal: TLS handshake, RSA-2048, resumed against full"][1])
        self.assertEqual("missing", self.run_summary({})["goal: TLS handshake, ECDSA P-256, resumed against full"][3])

    def test_gateway_line_and_keys_not_read(self):
        lines = [
            LINE % ("waiting mode", 115200, 1, 3.30, 1.30, 5.80, 0.29, 0.30, "ok"),
            LINE % ("waiting gap=1000", 115200, 1, 2.70, 1.30, 2.60, 0.10, 0.30, "short"),
            LINE % ("fixed pauses", 9600, 125, 1552.19, 273.96, 282.25, 1177.86, 0.30, "-"),
        ]
        rows = self.run_summary({"gateway_line.txt": "\n".join(lines) + "\n",
                                 "keys.txt": "line 16: [T1] gap is not read by the daemon\n",
                                 "idle_clients.json": {
                                     "dataserver_32_pace0": {"floor_ms_per_s": 0.3, "cpu_ms_per_s": 0.4},
                                     "dataserver_32ch_pace0": {"floor_ms_per_s": 2.0, "cpu_ms_per_s": 2.3}}})
        base = "gateway line, waiting mode, 115200 baud, 1 registers"
        self.assertEqual("ok", rows[base][3])
        self.assertEqual("ok", rows["goal: " + base + ", reply's last byte to the answer"][3])
        gap = "goal: gateway line, waiting gap=1000, 115200 baud, 1 registers"
        self.assertEqual("short", rows[gap][3])
        self.assertIn("gap not read by this daemon", rows[gap][1])
        self.assertNotIn("not read", rows[base][1])
        self.assertFalse([r for r in rows if "fixed pauses" in r], "the fixed pauses have no goal row")
        # pace=0: within 0.1 ms/s of no client passes; 2.3 against 2.0 is above 10 %
        self.assertEqual("ok", rows["goal: 32 silent clients, data server, one channel, clients=32, pace=0"][3])
        self.assertEqual("short",
                         rows["goal: 32 silent clients, data server, 32 channels, one client each, pace=0"][3])
        self.assertEqual("missing", rows["beside libmodbus and pymodbus"][3])


if __name__ == "__main__":
    unittest.main()
