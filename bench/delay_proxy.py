#!/usr/bin/env python3
"""A TCP proxy on loopback that plays a long line: every byte pays a fixed delay in each direction, and the
line's rate can be capped. This kernel has no netem, so the benchmarks put this between a client and a
loopback server to see what a player far from the server sees: each new connection pays one round trip
before its first byte (the TCP handshake), and every TLS handshake and request pays its round trips.

    bench/delay_proxy.py --target 127.0.0.1:PORT [--listen-port 0] [--delay-ms 50] [--rate-mbit 100]

--delay-ms is one way (a 100 ms round trip is --delay-ms 50). --rate-mbit caps each direction of the line
for all connections together, as one access line does (0: no cap). Once listening it prints
"listening PORT" on standard output. Listens on 127.0.0.1 only and forwards only to a loopback address.
Memory is bounded: each direction of a connection holds at most its buffer (the bytes the line carries
in one round trip, at least 256 KiB) and stops reading from its sender while that is full.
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


async def pump(reader, writer, line, not_before, buffer_bytes):
    """Carries one direction of one connection: reads as the buffer allows, writes each piece at its time."""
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
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    await writer.drain()
                    return
                writer.write(data)
                await writer.drain()
                room.release()
        except (ConnectionError, OSError):
            pass

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    finally:
        reading.cancel()


async def handle(client_reader, client_writer, args, up, down):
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
    try:
        await asyncio.gather(
            pump(client_reader, server_writer, up, handshake_done, args.buffer),
            pump(server_reader, client_writer, down, 0.0, args.buffer),
        )
    except asyncio.CancelledError:
        pass  # the proxy is stopping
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
    parser = argparse.ArgumentParser(description="delay-and-rate TCP proxy on loopback")
    parser.add_argument("--target", required=True, help="HOST:PORT on loopback")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=50.0, help="one-way delay")
    parser.add_argument("--rate-mbit", type=float, default=0.0, help="rate cap of each direction, 0 for none")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    args.target_host, args.target_port = host.strip("[]"), int(port)
    if not loopback(args.target_host):
        sys.exit("delay_proxy: the target must be a loopback address")
    args.delay = args.delay_ms / 1000.0
    rate = args.rate_mbit * 1e6 / 8
    round_trip_bytes = int(rate * 2 * args.delay) if rate > 0 else 4 * 1024 * 1024
    args.buffer = max(256 * 1024, round_trip_bytes)
    up, down = Line(args.delay, rate), Line(args.delay, rate)

    server = await asyncio.start_server(lambda r, w: handle(r, w, args, up, down), "127.0.0.1", args.listen_port)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
