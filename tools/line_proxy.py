#!/usr/bin/env python3
"""A TCP proxy on loopback that plays the line between a player and a host: a fixed delay in each direction,
an optional rate cap, and the faults a content host can show on the way.

    tools/line_proxy.py --target 127.0.0.1:PORT [--listen-port 0] [--delay-ms 50] [--rate-mbit 100]
                        [--cut-after BYTES | --stall]

--delay-ms is one way (a 100 ms round trip is --delay-ms 50). --rate-mbit caps each direction of the line
for all connections together, as one access line does (0: no cap; a small cap plays a slow host). This
kernel has no netem, so the benchmarks and tests put this between a client and a loopback server to see what
a player far from the server sees: each new connection pays one round trip before its first byte (the TCP
handshake), and every TLS handshake and request pays its round trips.

Faults, for every connection:
  --cut-after BYTES  passes the first BYTES the server sends, then nothing more in either direction while
                     the client keeps the connection open (networks that cut foreign hosts after about
                     16 KB do this: no reset, no end, just silence). The server's side is closed.
  --stall            accepts the connection and never forwards a byte; the server is never asked.

Once listening it prints "listening PORT" on standard output. On SIGUSR1, and once more when it stops
(SIGTERM, SIGINT), it prints "served BYTES bytes in CONNECTIONS connections": the bytes it has passed to
clients so far (the server's answers that reached the line's far end) and the connections it accepted.
Listens on 127.0.0.1 only and forwards only to a loopback address. Memory is bounded: each direction of a
connection holds at most its buffer (the bytes the line carries in one round trip, at least 256 KiB) and
stops reading from its sender while that is full; bytes the line drops are not kept.
"""

import argparse
import asyncio
import ipaddress
import signal
import socket
import sys

CHUNK = 16 * 1024


class Line:
    """One direction of the line, shared by every connection: bytes enter it in the order they arrive,
    leave its far end after the time the rate needs to send them plus the fixed delay."""

    def __init__(self, delay_s, rate_bytes_per_s):
        self.delay = delay_s
        self.rate = rate_bytes_per_s
        self.free_at = 0.0

    def arrival(self, now, size):
        start = max(now, self.free_at)
        if self.rate > 0:
            self.free_at = start + size / self.rate
            start = self.free_at
        return start + self.delay


class Counts:
    """What the proxy has done so far, for "served" lines."""

    def __init__(self):
        self.served = 0
        self.connections = 0

    def report(self):
        print(f"served {self.served} bytes in {self.connections} connections", flush=True)


class Cut:
    """One connection's budget of server bytes; once spent, the line carries nothing more either way."""

    def __init__(self, budget):
        self.left = budget  # None: no cut
        self.reached = asyncio.Event()

    def take(self, data):
        """The part of `data` that still passes."""
        if self.left is None:
            return data
        passing = data[:self.left]
        self.left -= len(passing)
        if self.left == 0:
            self.reached.set()
        return passing


async def pump(reader, writer, line, not_before, buffer_bytes, cut, counts=None):
    """Carries one direction of one connection: reads as the buffer allows, writes each piece at its time.
    `counts` is given for the server's direction: that direction spends the cut's budget and is counted."""
    loop = asyncio.get_running_loop()
    room = asyncio.Semaphore(max(1, buffer_bytes // CHUNK))
    queue = asyncio.Queue()

    async def read_side():
        try:
            while True:
                await room.acquire()
                data = await reader.read(CHUNK)
                if not data:
                    break
                queue.put_nowait((line.arrival(max(loop.time(), not_before), len(data)), data))
        except (ConnectionError, OSError):
            pass
        # The end (or a reset) travels the line too, behind the last byte.
        queue.put_nowait((max(loop.time(), line.free_at) + line.delay, None))

    async def write_side():
        try:
            while True:
                at, data = await queue.get()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if cut.reached.is_set():
                    # Past the cut: the rest is dropped, and the end is not passed on either.
                    if data is None:
                        return
                    room.release()
                    continue
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    await writer.drain()
                    return
                if counts is not None:
                    data = cut.take(data)
                    counts.served += len(data)
                writer.write(data)
                await writer.drain()
                room.release()
                if counts is not None and cut.reached.is_set():
                    return
        except (ConnectionError, OSError):
            pass

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    finally:
        reading.cancel()


async def discard_until_closed(reader):
    try:
        while await reader.read(CHUNK):
            pass
    except (ConnectionError, OSError):
        pass


async def handle(client_reader, client_writer, args, up, down, counts):
    counts.connections += 1
    if args.stall:
        await discard_until_closed(client_reader)
        client_writer.close()
        return
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection(args.target_host, args.target_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The client's first byte leaves only after the handshake's round trip.
    handshake_done = accepted + 2 * args.delay
    cut = Cut(args.cut_after)

    async def close_server_at_cut():
        # The server's side goes at the cut; the client's stays open and silent until the client gives up.
        await cut.reached.wait()
        server_writer.close()

    closer = asyncio.ensure_future(close_server_at_cut())
    try:
        await asyncio.gather(
            pump(client_reader, server_writer, up, handshake_done, args.buffer, cut),
            pump(server_reader, client_writer, down, 0.0, args.buffer, cut, counts),
        )
    except asyncio.CancelledError:
        pass  # the proxy is stopping
    closer.cancel()
    for w in (client_writer, server_writer):
        w.close()


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


async def main():
    parser = argparse.ArgumentParser(description="delay, rate and fault TCP proxy on loopback")
    parser.add_argument("--target", required=True, help="HOST:PORT on loopback")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=50.0, help="one-way delay")
    parser.add_argument("--rate-mbit", type=float, default=0.0, help="rate cap of each direction, 0 for none")
    faults = parser.add_mutually_exclusive_group()
    faults.add_argument("--cut-after", type=int, metavar="BYTES",
                        help="pass this many bytes of each answer stream, then nothing while the connection lasts")
    faults.add_argument("--stall", action="store_true", help="accept connections, never forward a byte")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    args.target_host, args.target_port = host.strip("[]"), int(port)
    if not loopback(args.target_host):
        sys.exit("line_proxy: the target must be a loopback address")
    if args.cut_after is not None and args.cut_after < 1:
        sys.exit("line_proxy: --cut-after takes a positive number of bytes")
    if args.delay_ms < 0 or args.rate_mbit < 0:
        sys.exit("line_proxy: --delay-ms and --rate-mbit cannot be negative")
    args.delay = args.delay_ms / 1000.0
    rate = args.rate_mbit * 1e6 / 8
    round_trip_bytes = int(rate * 2 * args.delay) if rate > 0 else 4 * 1024 * 1024
    args.buffer = max(256 * 1024, round_trip_bytes)
    up, down = Line(args.delay, rate), Line(args.delay, rate)
    counts = Counts()

    server = await asyncio.start_server(lambda r, w: handle(r, w, args, up, down, counts), "127.0.0.1",
                                        args.listen_port)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, counts.report)
    async with server:
        await stop.wait()
    counts.report()


if __name__ == "__main__":
    asyncio.run(main())
