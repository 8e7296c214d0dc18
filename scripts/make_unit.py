#!/usr/bin/env python3
"""Builds a data-acquisition unit in a folder: the sensor databases, Telvor.ini
and zqSvr.ini, as the unit's main service would have left them.

    python3 scripts/make_unit.py --root DIR [--port PORT] [--ip 127.0.0.1]
                                 [--history-rows N] [--sensors N] [--index]
                                 [--shared-second R,N]

Writes:
  DIR/flash/tmp/dbDat0.db3   real-time database (run the daemon with
                             TELVOR_FLASH_ROOT=DIR/flash and working directory DIR)
  DIR/flash/dbData.db3       history database (the channel's dbData)
  DIR/Telvor.ini             one data server channel [T0]
  DIR/zqSvr.ini              the main service's settings (QryDelayMs=50)

and prints a JSON summary of what it built on standard output. The content is
fixed: running it twice gives the same unit.

The real-time tables: 8 header columns (ID, SID, Type, State, Quality, DateUpd,
Alarm, Flags), then the value fields. A sensor's row holds
  ID = 1000 + sid, Type = its type, State = 0, Quality = 192,
  DateUpd = "2024-06-10 12:00:SS" with SS = sid % 60, Alarm = sid % 2, Flags = 16,
  value field j = sid * 100 + j
except in tbCardLog, whose value field 4 (column 12) is the time text
"2024-06-10 11:59:30". The summary gives every listed sensor's row in full.

The history tables hold one record per sensor per minute from HISTORY_START on
(record r, r = 0 for the oldest, at HISTORY_START + 60 * r seconds). Value field
k of record r of sensor sid is (sid * 10000 + r * 10 + k) % 65536; value fields
begin at column 8, in tbDio at column 9 (column 8 there is the port number, 7).
In tbCardLog value field 4 is the time text of the record's time minus 30 s.
Times are local times of this machine, as the unit keeps them.

With --shared-second R,N the main sensor has N more records with the time of its
record R, written right after it: extra record i (1 to N) has value field k =
(sid * 10000 + R * 10 + k + 5000 * i) % 65536. The summary then names them
("shared_second"); without the option the unit and its summary are as before.
"""

import argparse
import json
import os
import sqlite3
import sys
import time

CATALOGUE_QUERY = ("select * from tbSM where State=0 and DataMode=1 "
                   "and (Kind<3584 or Type>4095) order by Type,SID")

HEADER = ["ID", "SID", "Type", "State", "Quality", "DateUpd", "Alarm", "Flags"]

# Table layouts: name -> value-field column names (after the 8 header columns).
# tbStatus has the header only; tbBroken is cut short (7 columns in all).
LAYOUTS = {
    "tbAnalog": ["Value", "RawValue", "MinValue", "MaxValue", "AvgValue", "UnitCode"],
    "tbDigital": ["In0", "In1", "In2", "In3"],
    "tbCardLog": ["CardNo", "ReaderNo", "DoorNo", "EventCode", "SwipeTime", "Result"],
    "tbDio": ["Port", "Do0", "Do1", "Do2"],
    "tbStatus": [],
    "tbWave": ["W%d" % i for i in range(32)],        # 40 columns
    "tbSpectrum": ["S%d" % i for i in range(22)],    # 30 columns
    "tbRemote": ["R0", "R1", "R2"],
}
SHORT_TABLES = {"tbBroken": HEADER[:7]}  # rows of 7 columns: no Flags

# Sensor type -> table, as written to [SMS]. Type 7 is listed in the catalogue
# but has no table; type 4095 belongs only to an excluded sensor.
TYPE_TABLE = {
    1: "tbAnalog",
    2: "tbDigital",
    3: "tbCardLog",
    4: "tbDio",
    5: "tbStatus",
    6: "tbBroken",
    2304: "tbWave",       # 0x900
    2464: "tbSpectrum",   # 0x9A0
    4097: "tbRemote",     # 0x1001, above 0xFFF
}

# Catalogue rows: (sid, type, name, state, datamode, kind), in insertion order
# (deliberately not the catalogue's order).
LISTED = [
    (13, 4097, "Remote link RL-13", 0, 1, 3600),   # big Kind, listed for Type > 4095
    (3, 1, "AI-3 Tank level", 0, 1, 10),
    (1, 1, "AI-1 Inlet pressure", 0, 1, 10),
    (2, 1, "AI-2 Outlet pressure", 0, 1, 10),
    (9, 1, "AI-9 Spare input", 0, 1, 10),          # no row in tbAnalog
    (4, 2, "DI-4 Door contacts", 0, 1, 3583),      # Kind just below the limit
    (5, 3, "CR-5 Card reader", 0, 1, 20),
    (6, 4, "DIO-6 Relay board", 0, 1, 30),
    (7, 5, "ST-7 Cabinet status", 0, 1, 40),       # table of 8 columns
    (8, 6, "BR-8 Old logger", 0, 1, 50),           # table of 7 columns
    (10, 7, "UN-10 Unmapped probe", 0, 1, 60),     # type without a table
    (11, 2304, "WV-11 Vibration", 0, 1, 70),
    (12, 2464, "SP-12 Spectrum", 0, 1, 80),
]
EXCLUDED = [
    (20, 1, "AI-20 Retired", 1, 1, 10, "State"),
    (21, 2, "DI-21 Manual", 0, 0, 10, "DataMode"),
    (22, 3, "CR-22 Internal", 0, 1, 3584, "Kind"),
    (23, 4095, "VX-23 Virtual", 0, 1, 4000, "Kind"),
]
EXTRA_FIRST_SID = 101  # extra analog sensors (--sensors) count up from here

RT_TIME_BASE = (2024, 6, 10, 12, 0)
CARD_SWIPE_TEXT = "2024-06-10 11:59:30"
HISTORY_START = (2024, 6, 10, 8, 0, 0)
HISTORY_STEP_S = 60

# History: table -> list of (sid, records). The main sensor (SID 1) gets
# --history-rows records. tbDigital, tbBroken and tbRemote have no history table.
HISTORY_TABLES = ["tbAnalog", "tbCardLog", "tbDio", "tbWave", "tbSpectrum", "tbStatus"]

# Detail sub-tables of the real-time database: name -> (columns, rows). Every
# row is (ID, SID, ...) with integer columns.
SUBTABLES = {
    "tbAnalogCal": (["ID", "SID", "Point", "Gain", "Offset", "RawAtPoint"], [
        (1, 1, 0, 100, 500, 1010),
        (2, 1, 1, 101, 501, 1011),
        (3, 1, 2, 102, 502, 1012),
        (4, 2, 0, 200, 600, 1020),
    ]),
    "tbAnalogLimit": (["ID", "SID", "LowLimit", "HighLimit"], [
        (1, 1, 10, 90),
        (2, 3, 15, 85),
    ]),
    "tbDigitalMask": (["ID", "SID", "Mask"], [
        (1, 4, 15),
    ]),
    "tbDioMap": (["ID", "SID", "Port", "Pin"], [
        (1, 6, 7, 1),
        (2, 6, 7, 2),
    ]),
}
# [SMSubTables]: table -> (n, {index: value}). tbAnalog has a gap at index 1;
# the count-0 entry of tbDigital is invalid, so tbDigital has no detail; the
# start of tbDio's entry lies beyond tbDioMap's 4 columns.
SUBTABLE_INI = {
    "tbAnalog": (3, {0: "tbAnalogCal 2 3", 2: "tbAnalogLimit 2 5"}),
    "tbDigital": (1, {0: "tbDigitalMask 2 0"}),
    "tbDio": (1, {0: "tbDioMap 6 2"}),
}


def time_text(tm):
    return "%04d-%02d-%02d %02d:%02d:%02d" % tm[:6]


def local_epoch(tm):
    """Seconds since 1970 of a local broken-down time, as mktime gives them."""
    return int(time.mktime(tuple(tm[:6]) + (0, 0, -1)))


def epoch_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def columns_of(table):
    if table in SHORT_TABLES:
        return list(SHORT_TABLES[table])
    return HEADER + LAYOUTS[table]


def create_table(db, table, columns):
    defs = []
    for c in columns:
        defs.append('"%s" %s' % (c, "TEXT" if c == "DateUpd" or c == "SwipeTime" else "INTEGER"))
    db.execute('CREATE TABLE "%s" (%s)' % (table, ", ".join(defs)))


def realtime_row(table, sid, typ):
    cols = columns_of(table)
    row = [1000 + sid, sid, typ, 0, 192,
           "%04d-%02d-%02d %02d:%02d:%02d" % (RT_TIME_BASE + (sid % 60,)),
           sid % 2, 16]
    row = row[:len(cols)]
    for j in range(len(cols) - len(HEADER)):
        if table == "tbCardLog" and j == 4:
            row.append(CARD_SWIPE_TEXT)
        else:
            row.append(sid * 100 + j)
    return row


def hist_value(sid, r, k):
    return (sid * 10000 + r * 10 + k) % 65536


def history_row(table, sid, typ, r, rid):
    tm = local_epoch(HISTORY_START) + HISTORY_STEP_S * r
    row = [rid, sid, typ, 0, 192, epoch_text(tm), 0, 0]
    cols = columns_of(table)
    nvalues = len(cols) - len(HEADER)
    if table == "tbDio":
        row.append(7)  # port number in column 8; value fields from column 9
        nvalues -= 1
    for k in range(nvalues):
        if table == "tbCardLog" and k == 4:
            row.append(epoch_text(tm - 30))
        else:
            row.append(hist_value(sid, r, k))
    return row


def shared_rows(row, sid, r, extra):
    """The extra records of --shared-second: `row` (record r) with other values."""
    out = []
    for i in range(1, extra + 1):
        copy = list(row[:len(HEADER)])
        copy += [(hist_value(sid, r, k) + 5000 * i) % 65536 for k in range(len(row) - len(HEADER))]
        out.append(copy)
    return out


def insert(db, table, row):
    db.execute('INSERT INTO "%s" VALUES (%s)' % (table, ", ".join("?" * len(row))), row)


def fresh_db(path):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return sqlite3.connect(path)


def build(args):
    root = os.path.abspath(args.root)
    flash = os.path.join(root, "flash")
    os.makedirs(os.path.join(flash, "tmp"), exist_ok=True)
    rt_path = os.path.join(flash, "tmp", "dbDat0.db3")
    hist_path = os.path.join(flash, "dbData.db3")

    listed = list(LISTED)
    if args.sensors > len(LISTED):
        for i in range(args.sensors - len(LISTED)):
            sid = EXTRA_FIRST_SID + i
            listed.append((sid, 1, "AI-%d Extra input" % sid, 0, 1, 10))
    listed_sids = {s[0] for s in listed}
    rows_of = {}  # table -> sids that have a real-time row

    # Real-time database.
    db = fresh_db(rt_path)
    db.execute('CREATE TABLE tbSM ("ID" INTEGER PRIMARY KEY, "SID" INTEGER, "Type" INTEGER, '
               '"Name" TEXT, "State" INTEGER, "DataMode" INTEGER, "Kind" INTEGER, '
               '"Unit" TEXT)')
    for n, (sid, typ, name, state, mode, kind) in enumerate(
            listed + [e[:6] for e in EXCLUDED], start=1):
        db.execute("INSERT INTO tbSM VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (n, sid, typ, name, state, mode, kind, ""))
    for table in sorted(set(TYPE_TABLE.values())):
        create_table(db, table, columns_of(table))
    for sid, typ, *_ in listed + [e[:6] for e in EXCLUDED]:
        table = TYPE_TABLE.get(typ)
        if table is None or sid == 9:
            continue  # no table, or (SID 9) a listed sensor without a row
        insert(db, table, realtime_row(table, sid, typ))
        rows_of.setdefault(table, []).append(sid)
    for name, (cols, rows) in SUBTABLES.items():
        db.execute('CREATE TABLE "%s" (%s)' % (name, ", ".join('"%s" INTEGER' % c for c in cols)))
        for row in rows:
            insert(db, name, list(row))
    db.commit()
    db.close()

    # History database.
    main_rows = args.history_rows
    plan = {
        "tbAnalog": [(1, main_rows), (2, 50), (20, 10)],
        "tbCardLog": [(5, 20)],
        "tbDio": [(6, 20)],
        "tbWave": [(11, 10)],
        "tbSpectrum": [(12, 10)],
        "tbStatus": [(7, 5)],
    }
    type_of = {s[0]: s[1] for s in listed + [e[:6] for e in EXCLUDED]}
    db = fresh_db(hist_path)
    for table in HISTORY_TABLES:
        create_table(db, table, columns_of(table))
        if args.index:
            db.execute('CREATE INDEX "ix_%s_sid_time" ON "%s" (SID, DateUpd)' % (table, table))
    rid = 0
    longest = max(n for entries in plan.values() for _, n in entries)
    for r in range(longest):  # written as the unit would: minute by minute
        for table in HISTORY_TABLES:
            for sid, n in plan[table]:
                if r < n:
                    rid += 1
                    row = history_row(table, sid, type_of[sid], r, rid)
                    insert(db, table, row)
                    if sid == 1 and args.shared_second and r == args.shared_second[0]:
                        for extra in shared_rows(row, sid, r, args.shared_second[1]):
                            rid += 1
                            extra[0] = rid
                            insert(db, table, extra)
    db.commit()
    db.close()

    # Settings.
    with open(os.path.join(root, "Telvor.ini"), "w") as f:
        f.write("[App]\ncount=1\n\n")
        f.write("[T0]\ntype=ModbusDat0\nip=%s\nport=%d\ndevice=/dev/null\ndbData=%s\n\n"
                % (args.ip, args.port, hist_path))
        f.write("[SMS]\n")
        for typ in sorted(TYPE_TABLE):
            f.write("%d=%s\n" % (typ, TYPE_TABLE[typ]))
        f.write("\n[SMSubTables]\n")
        for table, (n, entries) in SUBTABLE_INI.items():
            f.write("%s.n=%d\n" % (table, n))
            for i in sorted(entries):
                f.write("%s.%d=%s\n" % (table, i, entries[i]))
    with open(os.path.join(root, "zqSvr.ini"), "w") as f:
        f.write("[ModbusDat0]\nQryDelayMs=50\n")

    # Summary, in catalogue order.
    order = sorted(listed, key=lambda s: (s[1], s[0]))
    sensors = []
    for sid, typ, name, *_ in order:
        table = TYPE_TABLE.get(typ)
        entry = {"sid": sid, "type": typ, "table": table, "name": name}
        if table is not None and sid in rows_of.get(table, []):
            entry["row"] = realtime_row(table, sid, typ)
        else:
            entry["row"] = None
        sensors.append(entry)
    start = local_epoch(HISTORY_START)
    history = []
    for table in HISTORY_TABLES:
        for sid, n in plan[table]:
            history.append({
                "table": table, "sid": sid, "records": n,
                "first": epoch_text(start), "first_utc": start,
                "last": epoch_text(start + HISTORY_STEP_S * (n - 1)) if n else None,
                "last_utc": start + HISTORY_STEP_S * (n - 1) if n else None,
                "columns": len(columns_of(table)),
            })
    summary = {
        "root": root,
        "ip": args.ip,
        "port": args.port,
        "realtime_db": rt_path,
        "history_db": hist_path,
        "ini": os.path.join(root, "Telvor.ini"),
        "catalogue_query": CATALOGUE_QUERY,
        "sids": [s["sid"] for s in sensors],
        "sensors": sensors,
        "excluded": [{"sid": e[0], "type": e[1], "by": e[6]} for e in EXCLUDED],
        "excluded_sids": [e[0] for e in EXCLUDED],
        "type_tables": {str(t): TYPE_TABLE[t] for t in sorted(TYPE_TABLE)},
        "subtables": {t: {"n": n, "entries": {str(i): v for i, v in e.items()}}
                      for t, (n, e) in SUBTABLE_INI.items()},
        "history_step_s": HISTORY_STEP_S,
        "history_value": "(sid*10000 + r*10 + k) % 65536, r = 0 for the oldest record",
        "history": history,
        "history_index": bool(args.index),
    }
    if args.shared_second:
        r, n = args.shared_second
        summary["shared_second"] = {"sid": 1, "record": r, "extra": n,
                                    "utc": start + HISTORY_STEP_S * r}
    assert all(s[0] not in {e[0] for e in EXCLUDED} for s in listed)
    assert len(listed_sids) == len(listed)
    return summary


def format_summary(summary):
    """JSON with one top-level key a line and one list element (a sensor, a
    history set) a line, so that a reader can also take it apart line by line."""
    lines = []
    keys = list(summary)
    for n, key in enumerate(keys):
        value = summary[key]
        end = "," if n + 1 < len(keys) else ""
        if isinstance(value, list) and value and isinstance(value[0], dict):
            items = [json.dumps(v, separators=(", ", ": ")) for v in value]
            lines.append(' %s: [\n  %s\n ]%s' % (json.dumps(key), ",\n  ".join(items), end))
        else:
            lines.append(" %s: %s%s" % (json.dumps(key), json.dumps(value, separators=(", ", ": ")), end))
    return "{\n" + "\n".join(lines) + "\n}\n"


def main(argv):
    p = argparse.ArgumentParser(description="Build a data-acquisition unit in a folder.")
    p.add_argument("--root", required=True, help="folder of the unit (made if missing)")
    p.add_argument("--port", type=int, default=30200, help="TCP port of the data server")
    p.add_argument("--ip", default="127.0.0.1", help="listen address of the data server")
    p.add_argument("--history-rows", type=int, default=200,
                   help="history records of the main sensor (SID 1 in tbAnalog)")
    p.add_argument("--sensors", type=int, default=len(LISTED),
                   help="sensors listed by the catalogue (at least %d; the extra ones are "
                        "analog sensors from SID %d on)" % (len(LISTED), EXTRA_FIRST_SID))
    p.add_argument("--index", action="store_true",
                   help="index the history tables on (SID, DateUpd)")
    p.add_argument("--shared-second", metavar="R,N", default=None,
                   help="N more records of the main sensor with the time of its record R")
    args = p.parse_args(argv)
    if args.shared_second is not None:
        try:
            r, n = (int(x) for x in args.shared_second.split(","))
        except ValueError:
            p.error("--shared-second needs R,N: a record number and a count")
        if not 0 <= r < args.history_rows or n < 1:
            p.error("--shared-second: R must be a record of the main sensor and N at least 1")
        args.shared_second = (r, n)
    if args.history_rows < 0:
        p.error("--history-rows must be 0 or more")
    if args.sensors < len(LISTED) or args.sensors > len(LISTED) + 65535 - EXTRA_FIRST_SID:
        p.error("--sensors must be between %d and %d"
                % (len(LISTED), len(LISTED) + 65535 - EXTRA_FIRST_SID))
    if not 0 < args.port < 65536:
        p.error("--port must be between 1 and 65535")
    summary = build(args)
    sys.stdout.write(format_summary(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
