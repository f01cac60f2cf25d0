#!/usr/bin/env python3
"""A relay on a loopback port in front of a local web server that breaks
the first BREAKS connections after every STEP bytes of package data (the
package offsets STEP, 2*STEP, ...), for bench/http_bench.sh.  It counts the
body bytes it sent and writes the count to COUNT_FILE when it is stopped
(SIGTERM).

usage: http_relay.py LISTEN_PORT SERVER_PORT STEP BREAKS COUNT_FILE
"""
import re
import signal
import socket
import sys
import threading

listen_port, server_port, step, breaks = (int(a) for a in sys.argv[1:5])
count_file = sys.argv[5]
lock = threading.Lock()
state = {"connections": 0, "body": 0}


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            return None, b""
        data += got
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def serve(client):
    with lock:
        index = state["connections"]
        state["connections"] += 1
    try:
        head, _ = read_head(client)
        if head is None:
            return
        lines = [l for l in head.decode("latin-1").split("\r\n")[:-2]
                 if not l.lower().startswith("connection:")]
        request = "\r\n".join(lines) + "\r\nConnection: close\r\n\r\n"
        server = socket.create_connection(("127.0.0.1", server_port))
        server.sendall(request.encode("latin-1"))
        reply, rest = read_head(server)
        if reply is None:
            return
        m = re.search(rb"Content-Range: bytes (\d+)-", reply, re.I)
        offset = int(m.group(1)) if m else 0
        # This connection breaks at the next multiple of STEP.
        cut = (offset // step + 1) * step if index < breaks else None
        client.sendall(reply)
        piece = rest
        while True:
            if piece:
                n = len(piece) if cut is None else min(len(piece), cut - offset)
                client.sendall(piece[:n])
                with lock:
                    state["body"] += n
                offset += n
                if cut is not None and offset >= cut:
                    return
            piece = server.recv(1 << 20)
            if not piece:
                return
    except OSError:
        pass
    finally:
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        client.close()


def stop(*_):
    with open(count_file, "w") as f:
        f.write("%d %d\n" % (state["body"], state["connections"]))
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(16)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
