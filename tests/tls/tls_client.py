#!/usr/bin/python3
"""A Modbus/TCP Security client for the TLS tests, on Python's ssl module.

    tls_client.py PORT CA [--cert PEM --key PEM] [--record HEX]... [--resume]

Connects to 127.0.0.1:PORT over TLS 1.2 or later, trusting CA for the server's
certificate, with the client certificate when given. Each --record is sent as one
TLS record (one write); then the client reads back as many bytes as it sent (the
test server echoes each whole frame) and prints them in hex. --resume connects a
second time with the first connection's session and prints whether it was resumed.
Prints "refused: <reason>" when the handshake or the exchange fails.
"""
import argparse
import socket
import ssl
import sys


def connect(args, session=None):
    context = args.context
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    conn = context.wrap_socket(raw, server_hostname="127.0.0.1", session=session)
    return conn


def exchange(conn, records):
    for record in records:
        conn.sendall(record)
    want = sum(len(r) for r in records)
    got = b""
    while len(got) < want:
        part = conn.recv(want - len(got))
        if not part:
            break
        got += part
    return got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("ca")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record", action="append", default=[])
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--tls12", action="store_true")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(args.ca)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    args.context = context
    records = [bytes.fromhex(r) for r in args.record] or [bytes.fromhex("000100000006010300000001")]
    try:
        conn = connect(args)
        print("echo", exchange(conn, records).hex())
        print("version", conn.version())
        if args.resume:
            session = conn.session
            conn.close()
            again = connect(args, session)
            exchange(again, records)
            print("resumed", again.session_reused)
            again.close()
        else:
            conn.close()
    except (ssl.SSLError, OSError) as e:
        print("refused:", e)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
