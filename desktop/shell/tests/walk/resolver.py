"""The name server of one walk (walk_session.sh points the system's resolver
at 127.0.0.1): every name asked of it is written to the log, a line each,
and answered "no such name", so a host that the walk's hosts file leaves
out resolves nowhere and its lookup is on record.

  resolver.py <log>

Listens on UDP and TCP port 53 of 127.0.0.1; prints "ready" once it
listens; serves until its standard input ends.
"""

import os
import socket
import struct
import sys
import threading

NO_SUCH_NAME = 3


def question(packet):
    """The asked name and the question section's end, or None."""
    labels = []
    at = 12
    while at < len(packet):
        size = packet[at]
        if size == 0:
            end = at + 5
            return ('.'.join(labels), end) if end <= len(packet) else None
        if size & 0xC0:
            return None  # a question never points elsewhere
        labels.append(packet[at + 1:at + 1 + size].decode('ascii', 'replace'))
        at += 1 + size
    return None


def answer(packet, log, lock):
    if len(packet) < 12:
        return None
    (ident, flags, count) = struct.unpack('!HHH', packet[:6])
    asked = question(packet) if count == 1 else None
    if asked is None:
        return None
    name, end = asked
    kind = struct.unpack('!H', packet[end - 4:end - 2])[0]
    with lock:
        log.write(f'{name.lower().rstrip(".")} {kind}\n')
        log.flush()
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | NO_SUCH_NAME
    return struct.pack('!HHHHHH', ident, reply_flags, 1, 0, 0, 0) + packet[12:end]


def serve_udp(sock, log, lock):
    while True:
        packet, peer = sock.recvfrom(4096)
        reply = answer(packet, log, lock)
        if reply:
            sock.sendto(reply, peer)


def serve_tcp(sock, log, lock):
    while True:
        conn, _ = sock.accept()
        with conn:
            try:
                size = struct.unpack('!H', conn.recv(2))[0]
                packet = b''
                while len(packet) < size:
                    chunk = conn.recv(size - len(packet))
                    if not chunk:
                        break
                    packet += chunk
                reply = answer(packet, log, lock)
                if reply:
                    conn.sendall(struct.pack('!H', len(reply)) + reply)
            except (OSError, struct.error):
                pass


def main():
    log = open(sys.argv[1], 'a', encoding='utf-8')
    lock = threading.Lock()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(('127.0.0.1', 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(('127.0.0.1', 53))
    tcp.listen(8)
    threading.Thread(target=serve_udp, args=(udp, log, lock), daemon=True).start()
    threading.Thread(target=serve_tcp, args=(tcp, log, lock), daemon=True).start()
    print('ready', flush=True)
    while os.read(0, 4096):
        pass


if __name__ == '__main__':
    main()
