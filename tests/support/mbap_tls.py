#!/usr/bin/python3
"""A Modbus/TCP Security master for the channel tests: Python's ssl module and a
plain MBAP framer (the frame inside TLS is the Modbus TCP frame, header and all).

    mbap_tls.py PORT CA [--cert PEM --key PEM] [--record HEX]... [--answers N]
                [--chunk HEXTEXT] [--wait-close S] [--hold S] [--plain] [--again] [--tls12]

Connects to 127.0.0.1:PORT over TLS 1.2 or later (--plain: over TCP), trusting CA
for the unit's certificate, with the client certificate when given. Each --record
goes as one write, so as one TLS record: a frame cut across records, or a block of
several frames in one. Then N answers are read, framed by their MBAP length (N:
the frames the records hold), and printed as "answers HEX". --chunk reads raw
bytes instead until HEXTEXT has come (the serial bridge's answer), printed as
"bytes HEX". --hold keeps the connection S seconds before it closes; --wait-close
waits up to S seconds for the unit to close it and prints "closed after T s" or
"still open". --again connects a second time with the first session and prints
"resumed True|False". Over TLS the version made is printed ("version TLSv1.3");
--tls12 allows TLS 1.2 at most. A refused handshake or exchange prints
"refused: REASON".
"""
import argparse
import socket
import ssl
import sys
import time


def frames_in(data):
    n, at = 0, 0
    while at + 6 <= len(data):
        at += 6 + int.from_bytes(data[at + 4:at + 6], "big")
        if at <= len(data):
            n += 1
    return n


def read_frame(conn):
    head = read_exact(conn, 6)
    return head + read_exact(conn, int.from_bytes(head[4:6], "big"))


def read_exact(conn, n):
    got = b""
    while len(got) < n:
        part = conn.recv(n - len(got))
        if not part:
            raise ConnectionError("closed by the unit after %d bytes" % len(got))
        got += part
    return got


def connect(args, session=None):
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.plain:
        return raw
    return args.context.wrap_socket(raw, server_hostname="unit", session=session)


def exchange(conn, args, records):
    for record in records:
        conn.sendall(record)
    if args.chunk:
        want, got = bytes.fromhex(args.chunk), b""
        while want not in got.replace(b"\0", b""):
            part = conn.recv(4096)
            if not part:
                raise ConnectionError("closed by the unit")
            got += part
        return "bytes " + got.hex()
    count = args.answers if args.answers is not None else frames_in(b"".join(records))
    return "answers " + b"".join(read_frame(conn) for _ in range(count)).hex()


def wait_close(conn, seconds):
    start = time.monotonic()
    conn.settimeout(seconds)
    try:
        while conn.recv(4096):
            pass
    except socket.timeout:
        return "still open"
    except (ssl.SSLError, OSError):
        pass
    return "closed after %.1f s" % (time.monotonic() - start)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--answers", type=int)
    p.add_argument("--chunk")
    p.add_argument("--hold", type=float, default=0)
    p.add_argument("--wait-close", type=float)
    p.add_argument("--plain", action="store_true")
    p.add_argument("--again", action="store_true")
    p.add_argument("--tls12", action="store_true")
    args = p.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.check_hostname = False
    context.load_verify_locations(args.ca)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    args.context = context
    records = [bytes.fromhex(r) for r in args.record]
    try:
        conn = connect(args)
        print(exchange(conn, args, records))
        if not args.plain:
            print("version", conn.version())
        sys.stdout.flush()
        if args.hold:
            time.sleep(args.hold)
        if args.wait_close is not None:
            print(wait_close(conn, args.wait_close))
        session = None if args.plain else conn.session
        conn.close()
        if args.again:
            again = connect(args, session)
            exchange(again, args, records)
            print("resumed", again.session_reused)
            again.close()
    except (ssl.SSLError, OSError) as e:
        print("refused:", e)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
