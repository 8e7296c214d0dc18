#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/<name>, from the
frames, line bytes, settings texts and time texts that the tests use.

    python3 fuzz/make_corpus.py

The content is fixed: running it again gives the same files (and removes none).
"""

import calendar
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def W(v):
    return struct.pack(">H", v & 0xFFFF)


def L(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def B(hex_text):
    return bytes.fromhex(hex_text)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(unit, pdu):
    f = bytes([unit]) + pdu
    c = crc16(f)
    return f + bytes([c & 0xFF, c >> 8])


def mbap(tid, unit, pdu):
    return W(tid) + W(0) + W(len(pdu) + 1) + bytes([unit]) + pdu


def pdu(function, first, second):
    return bytes([function]) + W(first) + W(second)


def req(tid, function, address, quantity, extra=b"", unit=1):
    """A data server request frame: MBAP header, unit, function, address, quantity, extra."""
    return W(tid) + W(0) + W(6 + len(extra)) + bytes([unit, function]) + W(address) + W(quantity) + extra


def window(start, end):
    return L(start) + L(end)


def seeded(n, seed):
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


# The fixture unit's history begins at 2024-06-10 08:00 local time; with TZ=UTC this
# is the value below, and the whole-range window covers it in any zone.
H0 = calendar.timegm((2024, 6, 10, 8, 0, 0))
ALL = window(0, 0x7FFFFFFF)


def data_server():
    s = {}
    # Function 3: count, clock, list windows.
    s["fc3-count"] = req(1, 3, 0x8000, 1)
    s["fc3-clock"] = req(2, 3, 0x8002, 2)
    s["fc3-clock-quantity-1-is-a-list-read"] = req(3, 3, 0x8002, 1)
    s["fc3-list-all"] = req(4, 3, 0, 13)
    s["fc3-list-window"] = req(5, 3, 2, 3)
    s["fc3-list-past-the-end"] = req(6, 3, 13, 1)
    s["fc3-list-quantity-ffff"] = req(7, 3, 0, 0xFFFF)
    # Function 4: real-time blocks of every kind of sensor.
    s["fc4-analog-with-detail"] = req(0x11, 4, 1 << 8, 6)
    s["fc4-analog-window"] = req(0x12, 4, (3 << 8) | 2, 3)
    s["fc4-cardlog-time-field"] = req(0x13, 4, (5 << 8) | 3, 3)
    s["fc4-dio-detail-start-past-columns"] = req(0x14, 4, 6 << 8, 4)
    s["fc4-status-8-columns"] = req(0x15, 4, 7 << 8, 5)
    s["fc4-broken-7-columns"] = req(0x16, 4, 8 << 8, 1)
    s["fc4-listed-without-row"] = req(0x17, 4, 9 << 8, 6)
    s["fc4-type-without-table"] = req(0x18, 4, 10 << 8, 1)
    s["fc4-wave-40-columns"] = req(0x19, 4, 11 << 8, 40)
    s["fc4-unknown-sensor"] = req(0x1A, 4, 99 << 8, 6)
    # Function 0x41: history windows, and requests without a whole window.
    s["fc41-analog-all"] = req(0x21, 0x41, 1 << 8, 6, ALL)
    s["fc41-analog-first-hour"] = req(0x22, 0x41, 1 << 8, 6, window(H0, H0 + 3600))
    s["fc41-cardlog"] = req(0x23, 0x41, 5 << 8, 6, ALL)
    s["fc41-dio"] = req(0x24, 0x41, 6 << 8, 10, ALL)
    s["fc41-wave-cut-columns"] = req(0x25, 0x41, 11 << 8, 100, ALL)
    s["fc41-type-9a0"] = req(0x26, 0x41, (12 << 8) | 2, 100, ALL)
    s["fc41-end-before-start"] = req(0x27, 0x41, 1 << 8, 6, window(H0 + 720, H0 + 600))
    s["fc41-no-window"] = req(0x28, 0x41, 1 << 8, 6)
    s["fc41-half-window"] = req(0x29, 0x41, 1 << 8, 6, L(H0))
    s["fc41-8-column-table"] = req(0x2A, 0x41, 7 << 8, 1, ALL)
    # Function 6: register writes.
    s["fc6-8003"] = req(0x31, 6, 0x8003, 0x1234)
    s["fc6-8004"] = req(0x32, 6, 0x8004, 0x1234)
    s["fc6-other-address"] = req(0x33, 6, 0x0010, 0x1234)
    # Function 16: messages, the clock, errors.
    s["fc16-8003"] = req(0x41, 16, 0x8003, 3, bytes([6, 1, 2, 3, 4, 5, 6]))
    s["fc16-8004-count-8"] = req(0x42, 16, 0x8004, 4, bytes([8, 9, 8, 7, 6, 5, 4, 3, 2]))
    s["fc16-8003-count-0"] = req(0x43, 16, 0x8003, 0, bytes([0, 1, 2, 3, 4, 5]))
    s["fc16-8003-short"] = req(0x44, 16, 0x8003, 3, bytes([6, 1, 2, 3]))
    s["fc16-8004-no-count"] = req(0x45, 16, 0x8004, 3)
    s["fc16-8005"] = req(0x46, 16, 0x8005, 3, bytes([6, 1, 2, 3, 4, 5, 6]))
    s["fc16-clock"] = req(0x47, 16, 0x8002, 2, bytes([4]) + L(H0))
    s["fc16-clock-quantity-1"] = req(0x48, 16, 0x8002, 1, bytes([4, 0x60, 0, 0, 0]))
    # Function codes the server does not serve.
    s["fc-unserved"] = b"".join(req(0x50 + i, fc, 0x8000, 1) for i, fc in enumerate([1, 2, 5, 15, 0x2B, 0x17, 0x42, 0x7F]))
    # The splitter: blocks of several frames, and what it must skip or drop.
    s["split-five-functions"] = (req(1, 3, 0x8000, 1) + req(2, 6, 0x8005, 9) + req(3, 4, 7 << 8, 0) +
                                 req(4, 0x41, 1 << 8, 1, window(H0, H0)) +
                                 req(5, 16, 0x8004, 3, bytes([6, 1, 2, 3, 4, 5, 6])))
    s["split-protocol-1-then-frame"] = req(0x0C01, 3, 0x8000, 1)[:2] + W(1) + req(0x0C01, 3, 0x8000, 1)[4:] + req(0x0C02, 3, 0x8000, 1)
    s["split-function-0-then-frame"] = req(0x0D01, 0, 0x8000, 1) + req(0x0D02, 3, 0x8000, 1)
    s["split-oversize-length"] = req(0x0B01, 3, 0x8000, 1) + B("00 05 00 00 00 64 01 03 80 00 00 01") + req(0x0B03, 3, 0x8000, 1)
    s["split-six-empty-then-frame"] = B("00 07 00 00 00 00") + req(0x0003, 3, 0x8000, 1)
    s["split-fewer-than-6"] = B("00 41 00 00 00")
    s["split-fields-past-block"] = B("00 51 00 00 00 03 01 03 80")
    s["split-short-length-bytes-behind"] = B("00 05 00 00 00 06 11 10 80 03 00 02 04 0A 0B 0C 0D")
    many = b""
    for k in range(200):
        many += req(k + 1, 3, 0x8000, 1, unit=k & 0xFF) if k % 2 == 0 else req(k + 1, 3, k % 12, 1 + k % 4, unit=k & 0xFF)
    s["split-200-frames"] = many
    return s


def cuts(pieces, stream):
    """A data_server_cuts input: the receives' sizes, then the stream."""
    return bytes([len(pieces)]) + b"".join(W(n) for n in pieces) + stream


def data_server_cuts():
    s = {}
    count = req(0x3333, 3, 0x8000, 1)
    # A read whose length (300) takes in the read behind it, then a read.
    swallowing = (W(0x1111) + W(0) + W(300) + B("01 03 80 00 00 01") + bytes(88) + W(0x2222) + W(0) + W(6) +
                  B("01 03 80 00 00 01") + bytes(194) + count)
    for name, pieces in (("header", [7]), ("50", [50]), ("inside", [7, 43, 50]), ("last-byte", [317])):
        s["swallowing-cut-" + name] = cuts(pieces, swallowing)
    inside = req(0xE001, 3, 0x8000, 1)
    s["function-0-and-protocol-1-holding-requests"] = cuts(
        [3, 8, 14], W(0x21) + W(0) + W(14) + B("01 00") + inside + W(0x22) + W(1) + W(14) + B("01 03") + inside + count)
    s["lengths-1-and-0"] = cuts([7, 12, 6], B("00 31 00 00 00 01 07") + req(0x32, 3, 0x8000, 1) +
                                B("00 33 00 00 00 00") + req(0x34, 4, 0x0100, 2))
    s["longer-than-the-buffer"] = cuts([3, 100, 10000], W(0x0601) + W(0) + W(0xFFFF) + B("01 03") + bytes(20000))
    s["unfinished-at-the-end"] = cuts([12, 5], req(0x41, 3, 0x8000, 1) + req(0x42, 16, 0x8003, 3, bytes([6, 1, 2]))[:14])
    # The data server's seeds, each cut in two at its middle.
    for name, stream in data_server().items():
        s["half-" + name] = cuts([max(1, len(stream) // 2)], stream)
    return s


def gateway_client():
    s = {}
    s["fc3-read-one"] = B("12 34 00 00 00 06 01 03 00 00 00 01")
    s["fc1-fc2-fc4-fc5-fc6"] = b"".join(mbap(0x20 + f, 1, pdu(f, 3, 2)) for f in (1, 2, 4, 5, 6))
    s["fc15-write-coils"] = mbap(0x30, 1, pdu(15, 8, 10) + B("02 55 01"))
    s["fc16-write-registers"] = mbap(0x31, 1, pdu(16, 40, 3) + B("06 11 11 22 22 33 33"))
    s["fc23-read-write"] = mbap(0x32, 1, B("17 00 32 00 03 00 32 00 02 04 CA FE F0 0D"))
    s["fc17-report-id"] = mbap(0x33, 1, B("11"))
    s["fc22-mask-write"] = mbap(0x34, 1, B("16 00 01 00 FF 00 0F"))
    s["fc24-fifo"] = mbap(0x35, 1, B("18 00 01"))
    s["fc41-any-function"] = mbap(0x0100, 1, B("41 01 02 03 04 05"))
    s["fc42-largest-pdu"] = mbap(0x0101, 1, B("42") + seeded(252, 3))
    s["unit-0-broadcast"] = mbap(0x40, 0, pdu(6, 1, 7))
    s["unit-255-not-forwarded"] = mbap(0x41, 255, pdu(3, 0, 1)) + mbap(0x42, 1, pdu(3, 0, 1))
    unfit = [
        W(0x10) + W(1) + W(6) + B("01") + pdu(3, 0, 1),               # protocol 1
        W(0x12) + W(0) + W(1) + B("01"),                              # length 1
        W(0x13) + W(0) + W(7) + B("01") + pdu(3, 0, 1) + B("00"),     # fc 3 with length 7
        W(0x14) + W(0) + W(5) + B("01 06 00 01 00"),                  # fc 6 with length 5
        mbap(0x15, 1, pdu(16, 0, 2) + B("05 00 01 00 02")),           # fc 16 byte count beyond
        mbap(0x17, 1, B("17 00 00 00 01 00 00 00 01 02 00 01 00")),   # fc 23 byte count short
        mbap(0x18, 1, B("07 00")),                                    # fc 7 with a field
        mbap(0x19, 1, B("16 00 01 00 FF")),                           # fc 22 without its OR mask
        mbap(0x1A, 1, B("18 00 01 00 02")),                           # fc 24 with a field too many
        mbap(0x1B, 1, B("41") + seeded(299, 5)),                      # 300 bytes of PDU
    ]
    for i, u in enumerate(unfit):
        s["unfit-%02d-then-read" % i] = u + mbap(0x70 + i, 1, pdu(3, 0, 1))
    s["half-a-header"] = B("00 22 00")
    s["cut-after-header"] = B("00 23 00 00 00 06 01")
    s["length-ffff"] = W(0x24) + W(0) + W(0xFFFF) + B("01 03 00 00 00 01")
    # Longer than the 20487-byte frame buffer: the rest is read and dropped, and the
    # read after it is taken whole.
    s["longer-than-the-buffer-then-read"] = (W(0x25) + W(0) + W(0x6000) + B("01 41") + seeded(0x6000 - 2, 9) +
                                             mbap(0x26, 1, pdu(3, 0, 1)))
    return s


def gateway_line():
    """Control byte (bit 7: no request before; bit 6: the target appends the CRC;
    bits 0-5: buffer size, 0 for the gateway's), unit, function, transaction id
    (2 bytes), then the line bytes."""
    def head(unit=1, function=3, tid=0x1234, control=0):
        return bytes([control, unit, function]) + W(tid)

    answer = B("01 03 02 00 2A 39 9B")
    s = {}
    s["read-answer"] = head() + answer
    s["zero-before-answer"] = head() + b"\x00" + answer
    s["two-zeros-before-answer"] = head() + b"\x00\x00" + answer
    s["changed-crc"] = head() + answer[:6] + b"\x9C"
    s["two-answers"] = head() + answer + answer
    s["quiet-line"] = head()
    s["single-byte"] = head() + B("01")
    s["buffer-of-5"] = head(control=5) + answer
    s["buffer-of-7"] = head(control=7) + answer
    s["no-request-before"] = head(control=0x80) + answer
    s["exception"] = head() + rtu(1, B("83 02"))
    s["write-echo"] = head(function=6) + rtu(1, pdu(6, 1, 3))
    s["fc16-echo"] = head(function=16) + rtu(1, pdu(16, 40, 3))
    s["count-beyond-frame"] = head() + rtu(1, B("03 0A 00 2A"))
    s["count-one-beyond"] = head(function=4) + rtu(1, B("04 03 00 2A"))
    s["count-250"] = head() + rtu(1, B("03 FA") + seeded(250, 7))
    s["fc41-hello"] = head(function=0x41) + rtu(1, B("41") + b"hello")
    s["pdu-of-301"] = head(function=0x41) + rtu(1, B("41") + seeded(300, 21))
    s["answer-of-other-function"] = head(function=4) + rtu(1, B("03 02 00 2A"))
    s["crc-added-read"] = head(control=0x40) + B("01 03 04 00 2A 00 2B")
    s["crc-added-exception"] = head(control=0x40, function=4) + B("01 84 02")
    return s


def service_ini():
    texts = {
        "zqsvr": "[ModbusDat0]\nQryDelayMs=50\n",
        "inline-comment": "[ModbusDat0]\nQryDelayMs = 500 ; pause\n",
        "hash-comment": "[S]\nk=v# note\n",
        "comment-not-trimmed": "[S]\nk=v;  c \t \n",
        "semicolon-before-hash": "[S]\nk=a;b#c\n",
        "hash-before-semicolon": "[S]\nk=a#b;c\n",
        "first-equals-splits": "[S]\na=b=c\n",
        "trimmed": "[S]\n \t key \t = \t v a l \t \n",
        "key-without-equals": "[S]\nflag\n",
        "equals-first": "[S]\n=v\n",
        "quotes": "[S]\nk=\"a b\"\n",
        "section-trimmed": "[ ModbusDat0 ]\nk=1\n[\tT\t]\nk=2\n",
        "section-without-bracket": "[ModbusDat0\nk=1\n",
        "after-bracket": "[S] ; note\nk=1\n[a]b]\nk=2\n",
        "empty-section": "[S]\na=1\n[]\nb=2\n",
        "case": "[modbusdat0]\nQryDelayMs=5\n[ModbusDat0]\nqrydelayms=5\n",
        "blank-line-key": "[S]\n   \t \n   ; text\n",
        "whole-line-comments": "[S]\n;k=1\n#x\n\n\nk=1\n",
        "indented-bracket": "[S]\n [T]\nk=1\n",
        "crlf": "[S]\r\nk=v\r\n[T\r\nk=v ;c\r\n",
        "control-bytes": "[S]\nk=v\x01\r\nj=v\r\r\n\r\n \r\n",
        "repeated-key": "[S]\nk=1 ;one\nk=2\n[T]\nb=2\n[S]\nc=3\n",
        "top-section": "top=1\n[S]\nk=v",
        "high-bytes": "[S\xc3\xa9]\nk\xc3\xa9=v\xc3\xa9\xff\n",
        "numbers": "[ModbusDat0]\nQryDelayMs=300ms\na=abc\nb=12abc\nc=-5\nd=99999999999\ne=\nf= +7\n",
        "comment-blocks": "#top\n[S]\n;one\n#two\nk=v\nj=w\n#left over\n",
    }
    return {k: v.encode("latin-1") for k, v in texts.items()}


def time_text():
    texts = [
        "2016-05-12 13:45:00", "2024-06-10 12:00:07", "2016-05-12  13:45", "2016--12 13:45:00",
        "2016-05-12", "2016-05", "2016", "", "2016-05-12 13:45:30.9", "2016-05-12 13:45:1234567890",
        "2016-05-12 13:45:00 trailing text", "2016-05-12T13:45:00", "2016-13-40 25:61:61",
        "2023-10-29 02:30:00", "2023-03-26 02:30:00", "1e300-nan-inf 0x1p4:-0:+9",
        "1901-12-13 20:45:52", "2038-01-19 03:14:07",
    ]
    s = {"text-%02d" % i: t.encode() for i, t in enumerate(texts)}
    # Times of four bytes: the epoch, the fixture's history, the hour that repeats
    # when daylight saving ends in 2023 (01:30 UTC), the range's ends.
    for name, t in [("epoch", 0), ("history-start", H0), ("repeated-hour", calendar.timegm((2023, 10, 29, 0, 30, 0))),
                    ("skipped-hour", calendar.timegm((2023, 3, 26, 1, 30, 0))), ("largest", 0x7FFFFFFF),
                    ("smallest", -0x80000000), ("minus-one", -1)]:
        s["time-" + name] = L(t)
    return s


def channel_loading():
    def app(count):
        return "[App]\ncount=%s\n" % count

    def section(n, body):
        return "[T%d]\n%s" % (n, body)

    def gateway(port, extra=""):
        return "type=ModbusNet\nip=127.0.0.1\nport=%d\ndevice=/dev/ttyX0\n%s" % (port, extra)

    def bridge(port, extra=""):
        return "type=SeriaNet\nip=127.0.0.1\nport=%d\ndevice=/dev/ttyS9\n%s" % (port, extra)

    def server(port, extra=""):
        return "type=ModbusDat0\nip=127.0.0.1\nport=%d\ndevice=/dev/null\n%s" % (port, extra)

    mixed = app(3) + section(0, bridge(2001)) + section(1, server(2002)) + section(2, gateway(2003))
    texts = {
        "three-kinds": (0xFF, app(3) + section(0, bridge(2001)) + section(1, gateway(2002)) + section(2, bridge(2003))),
        "server-filters-others": (0xFF, mixed),
        "channel-0-refused-beside-server": (0, mixed),
        "channel-1-server-alone": (1, mixed),
        "channel-beyond-count": (5, mixed),
        "server-without-device": (0xFF, app(2) + section(0, bridge(2001)) + section(1, "type=ModbusDat0\nport=2002\n")),
        "ports": (0xFF, app(4) + section(0, gateway(1024)) + section(1, gateway(1025)) + section(2, gateway(65536)) +
                  section(3, "type=ModbusNet\nport=-1\ndevice=/dev/ttyX0\n")),
        "port-numbers": (0xFF, app(3) + section(0, "type=ModbusNet\nport=99999999999999999999999\ndevice=/dev/ttyX0\n") +
                         section(1, "type=ModbusNet\nport=0x7D1\ndevice=/dev/ttyX0\n") +
                         section(2, "type=ModbusNet\nport=2001abc\ndevice=/dev/ttyX0\n")),
        "line-settings": (0xFF, app(3) + section(0, gateway(2001, "baud=19200\nparity=E\ndatabit=7\nstopbit=2\n")) +
                          section(1, gateway(2002, "parity=\nbaud=abc\ndatabit=7bits\nstopbit=2 2\n")) +
                          section(2, gateway(2003, "baud=0x4B00\ndatabit=0x7\nstopbit=0X2\nparity=n\n"))),
        "names-ignore-case": (0xFF, "[app]\nCOUNT=2\n[t0]\nTYPE=ModbusNet\nIp=127.0.0.1\nPort=2001\nDEVICE=/dev/ttyX0\n"
                              "[T1]\ntype=serianet\nport=2002\ndevice=/dev/ttyX0\n"),
        "long-texts": (0xFF, app(2) + section(0, "type=ModbusNet\nip=" + "1" * 40 + "\nport=2001\ndevice=/dev/" + "x" * 70 + "\n") +
                       section(1, "type=SeriaNet\nip=not.an.address\nport=2002\ndevice=/dev/ttyX0\n")),
        "server-history-path": (0xFF, app(1) + section(0, server(2001, "DBDATA=/data/hist.db3\n"))),
        "access-keys": (0xFF, app(4) + section(0, bridge(2001, "allow=192.168.1.0/24, 10.0.0.5\nidle=60\n")) +
                        section(1, gateway(2002, "allow=bogus, 300.1.1.1/8, 1.2.3.4/33,,\nidle=0\n")) +
                        section(2, gateway(2003, "ALLOW=\nIDLE=86401\n")) +
                        section(3, server(2004, "allow=0.0.0.0/0\nidle=x\nwrites=2\nclients=33\n"))),
        "counts": (0xFF, app("0x2") + section(0, gateway(2001)) + section(1, gateway(2002))),
        "count-65536": (0xFF, app(65536) + section(0, gateway(2001))),
        "count-negative": (0xFF, app(-5) + section(0, gateway(2001))),
        "no-app": (0xFF, section(0, gateway(2001))),
        "junk": (0xFF, "\0\xff\xfe[App\ncount=\x01\0=\n[T0\n\x80\x81"),
        "fixture-unit": (0xFF, app(1) + section(0, server(30200, "dbData=/NandFlash/dbData.db3\n")) +
                         "\n[SMS]\n1=tbAnalog\n2=tbDigital\n\n[SMSubTables]\ntbAnalog.n=3\ntbAnalog.0=tbAnalogCal 2 3\n"),
    }
    return {k: bytes([ch]) + t.encode("latin-1") for k, (ch, t) in texts.items()}


def catalogue():
    # The fixture unit's own sections (scripts/make_unit.py), then variations.
    sms = "[SMS]\n1=tbAnalog\n2=tbDigital\n3=tbCardLog\n4=tbDio\n5=tbStatus\n6=tbBroken\n2304=tbWave\n2464=tbSpectrum\n4097=tbRemote\n"
    subs = ("[SMSubTables]\ntbAnalog.n=3\ntbAnalog.0=tbAnalogCal 2 3\ntbAnalog.2=tbAnalogLimit 2 5\n"
            "tbDigital.n=1\ntbDigital.0=tbDigitalMask 2 0\ntbDio.n=1\ntbDio.0=tbDioMap 6 2\n")
    texts = {
        "fixture": "[App]\ncount=1\n\n[T0]\ntype=ModbusDat0\nport=30200\ndevice=/dev/null\n\n" + sms + "\n" + subs,
        "no-sub-tables": sms,
        "no-tables": subs,
        "entries": sms + "[SMSubTables]\ntbAnalog.n=7\ntbAnalog.0=tbAnalogCal 0 1\ntbAnalog.1=tbAnalogCal 2 0\n"
                   "tbAnalog.2=tbAnalogCal -1 3\ntbAnalog.3=tbAnalogCal 5\ntbAnalog.4=tbAnalogCal\n"
                   "tbAnalog.5=tbAnalogCal x 3\ntbAnalog.6=tbAnalogLimit 1 8\ntbAnalog.7=tbAnalogCal 1 1\n",
        "detail-everywhere": sms.replace("5=tbStatus", "5=tbStatus\n7=tbAnalog") +
                             "[SMSubTables]\ntbStatus.n=1\ntbStatus.0=tbAnalogCal 0 6\ntbWave.n=2\n"
                             "tbWave.0=tbAnalogCal 1 100\ntbWave.1=tbDioMap 0 4\ntbCardLog.n=1\ntbCardLog.0=tbDioMap 3 1\n",
        "missing-tables": "[SMS]\n1=tbNone\n2=tbAnalogCal\n[SMSubTables]\ntbAnalogCal.n=1\ntbAnalogCal.0=tbMissing 0 1\n",
        "long-names": "[SMS]\n1=" + "L" * 300 + "\n2=" + "M" * 200 + "\n[SMSubTables]\n" + "M" * 200 +
                      ".n=1\n" + "M" * 200 + ".0=subM 0 4\ntbDigital.n=1\ntbDigital.0=" + "a" * 127 + "12 3 4\n",
        "counts": sms + "[SMSubTables]\ntbAnalog.n=0x2\ntbAnalog.0=tbAnalogCal 1 1\ntbAnalog.1=tbAnalogLimit 0 4\n"
                  "tbDio.n=-3\ntbDio.0=tbDioMap 0 4\ntbDigital.n=2x\n",
        "lower-case-names": sms.lower() + subs.lower(),
    }
    return {k: v.encode("latin-1") for k, v in texts.items()}


def gateway_wait():
    # The masters' side: steps of op bytes (fuzz/GatewayWaitFuzz.cpp).
    def send(client, data):
        # Step 0: master `client`, a length byte, the bytes.
        out = b""
        while data:
            out += bytes([client, min(len(data), 255)]) + data[:255]
            data = data[255:]
        return out

    read = mbap(0x10, 1, pdu(3, 0, 1))
    pop, timed_out, leave = 0x40, 0x80, 0xC0
    masters = {
        "one-read": send(0, read) + bytes([pop]),
        "read-in-pieces": send(0, read[:3]) + send(0, read[3:6]) + send(0, read[6:]) + bytes([pop]),
        "two-masters": send(0, read) + send(1, mbap(0x20, 1, pdu(3, 5, 2))) + send(0, read) + bytes([pop, pop, pop]),
        "five-waiting": send(0, read * 5) + bytes([pop] * 5),
        "unit-255-and-protocol-1": send(0, mbap(1, 255, pdu(3, 0, 1)) + W(2) + W(1) + W(6) + bytes([1]) + pdu(3, 0, 1) + read),
        "cut-short-then-whole": send(0, read[:5]) + bytes([timed_out]) + send(0, read) + bytes([pop]),
        "leaves-with-its-requests": send(0, read * 2) + send(1, read) + bytes([leave, pop]),
        "length-ffff": send(0, W(3) + W(0) + W(0xFFFF) + bytes([1, 3]) + b"\0" * 40),
        "write-multiple": send(0, mbap(7, 1, bytes([16]) + W(0) + W(2) + bytes([4]) + W(1) + W(2))) + bytes([pop]),
    }
    seeds = {"masters-" + k: bytes([0]) + v for k, v in masters.items()}

    # The line's side: timing bytes (quiet, pause, bound, first byte's deadline),
    # then chunks of a 16-bit gap in 100 us, a length and the bytes.
    def chunk(gap, data):
        return W(gap) + bytes([len(data)]) + data

    answer = rtu(1, bytes([3, 80]) + bytes(range(80)))  # 85 bytes
    timing = bytes([35, 250, 64, 250])  # 3.6 ms, 0.5 s, 256 ms + pause + quiet, 1 s
    lines = {
        "whole": timing + chunk(7500, answer),
        "pause-across-the-deadline": timing + chunk(7500, answer[:30]) + chunk(3750, answer[30:]),
        "stays-short": timing + chunk(7500, answer[:30]),
        "leading-zeros": timing + chunk(10, b"\0\0") + chunk(10, rtu(1, bytes([3, 2, 0, 42]))),
        "exception": timing + chunk(10, rtu(1, bytes([0x83, 2]))),
        "too-late": timing + chunk(12000, answer),
        "babbling": timing + b"".join(chunk(20, bytes([1, 3, 255]) + bytes(252)) for _ in range(8)),
        "unsized-function": timing + chunk(10, rtu(1, bytes([0x41, 1, 2, 3]))) + chunk(100, b"\1"),
    }
    seeds.update({"line-" + k: bytes([1]) + v for k, v in lines.items()})
    return seeds


def main():
    corpora = {
        "data_server": data_server(),
        "gateway_client": gateway_client(),
        "gateway_line": gateway_line(),
        "gateway_wait": gateway_wait(),
        "service_ini": service_ini(),
        "time_text": time_text(),
        "channel_loading": channel_loading(),
        "catalogue": catalogue(),
        "data_server_cuts": data_server_cuts(),
    }
    for target, seeds in corpora.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(HERE, "regressions", target), exist_ok=True)
        keep = os.path.join(HERE, "regressions", target, ".keep")
        if not os.path.exists(keep):
            open(keep, "wb").close()
        print("%s: %d seeds" % (target, len(seeds)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
