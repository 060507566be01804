#!/usr/bin/env python3
"""A network like a user's between the benchmark's clients and its servers: a relay on 127.0.0.1
that forwards each connection to a server on 127.0.0.1 over a line of a given round trip and rate.

Each direction is one line that every connection shares, as a user's connections share theirs:
chunks leave it one after another at the rate, then travel half the round trip before they are
delivered, and the line keeps sending while earlier chunks are on their way (a delay line, not a
stop-and-wait). With --ftp the passive data connections go the same way: every 227 or 229 reply
the server sends is rewritten to name a port of the relay, which carries the one connection it
takes there to the server's data port over the same line. Active mode (PORT, EPRT) is answered
with a refusal, so no data connection goes around the line.

Bounds: connections at once, bytes held per connection and direction (the sender waits beyond
them), idle time per connection, how long a passive port waits for its connection, reply lines.
Usage: relay.py LISTEN-PORT SERVER-PORT [--ftp] [--rtt-ms 20] [--mbit 100]
"""
import argparse
import asyncio
import collections
import re
import signal
import socket
import sys
import time

HOST = "127.0.0.1"
# Chunks the line sends whole; small enough that a short request waits little behind a transfer.
CHUNK = 16 << 10
LONGEST_LINE = 8 << 10
PASSIVE_PORTS_PER_SESSION = 8
PASSIVE_ACCEPT_SECONDS = 30
CONNECT_SECONDS = 10


class Line:
    """One direction of the network: each chunk leaves when the chunks before it have, at the rate,
    and arrives half a round trip later."""

    def __init__(self, bytes_per_second, delay):
        self.rate = bytes_per_second
        self.delay = delay
        self.free_at = 0.0
        self.bytes = 0

    def arrival(self, size, not_before=0.0):
        start = max(time.monotonic(), not_before)
        if self.rate:
            self.free_at = max(start, self.free_at) + size / self.rate
        else:
            self.free_at = start
        self.bytes += size
        return self.free_at + self.delay


class Pipe:
    """One direction of one connection: reads what one side sends, holds it for its time on the
    line and hands it to the other side; `rewrite` sees the bytes first (FTP control lines)."""

    def __init__(self, reader, writer, line, limit, rewrite=None, not_before=0.0):
        self.reader, self.writer, self.line, self.limit = reader, writer, line, limit
        self.rewrite = rewrite
        self.not_before = not_before
        self.connected = asyncio.Event()
        if writer:
            self.connected.set()
        self.held = collections.deque()
        self.held_bytes = 0
        self.ready = asyncio.Event()
        self.space = asyncio.Event()
        self.last = time.monotonic()

    def put(self, data):
        """Sends data (None: the end) down the line."""
        self.held.append((self.line.arrival(len(data or b""), self.not_before), data))
        self.held_bytes += len(data or b"")
        self.ready.set()

    async def pump(self):
        while True:
            while self.held_bytes >= self.limit:
                self.space.clear()
                await self.space.wait()
            data = await self.reader.read(CHUNK)
            self.last = time.monotonic()
            if not data:
                break
            if self.rewrite:
                data = self.rewrite(data, False)
            if data:
                self.put(data)
        if self.rewrite:
            rest = self.rewrite(b"", True)
            if rest:
                self.put(rest)
        self.put(None)

    async def deliver(self):
        while True:
            while not self.held:
                self.ready.clear()
                await self.ready.wait()
            due, data = self.held.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            await self.connected.wait()
            if data is None:
                if self.writer.can_write_eof():
                    self.writer.write_eof()
                return
            self.writer.write(data)
            await self.writer.drain()
            self.last = time.monotonic()
            self.held_bytes -= len(data)
            self.space.set()


class LineSplitter:
    """Cuts a byte stream into lines for `handle` (which returns the bytes to pass on), keeping an
    unfinished line until its end comes; a line longer than LONGEST_LINE passes as it is."""

    def __init__(self, handle):
        self.handle = handle
        self.rest = b""

    def __call__(self, data, end):
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        if end or (cut == 0 and len(data) > LONGEST_LINE):
            cut = len(data)
        self.rest = data[cut:]
        return b"".join(self.handle(l) for l in data[:cut].splitlines(keepends=True))


PASV_REPLY = re.compile(rb"^(227[ -].*?)\d+,\d+,\d+,\d+,(\d+),(\d+)(.*)$", re.S)
EPSV_REPLY = re.compile(rb"^(229[ -].*?\()([\x21-\x7e])\2\2(\d+)\2(\).*)$", re.S)
ACTIVE_COMMAND = re.compile(rb"^\s*(PORT|EPRT)\b", re.I)


def hold_little(sock, size):
    """Kernel buffers of the relay's sockets no larger than what the relay itself holds: bytes a
    sender has handed over are then on the line within about that much, as on a real one, not in
    megabytes of loopback buffers that the line drains for seconds after the sender is done."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)


class Relay:
    def __init__(self, args):
        self.args = args
        rate = args.mbit * 1e6 / 8
        delay = args.rtt_ms / 2000
        self.up = Line(rate, delay)
        self.down = Line(rate, delay)
        # Twice what the line holds on its way (rate x round trip), so one connection keeps it full.
        self.limit = args.buffer_kib << 10 if args.buffer_kib else max(256 << 10, int(2 * rate * args.rtt_ms / 1000))
        self.open = 0
        self.counts = collections.Counter()

    async def carry(self, client_reader, client_writer, server_port, kind):
        """Carries one accepted connection to server_port until both sides end, one fails or it
        idles; closes both sides. The connection costs what it would on the line: the client's
        first bytes leave a round trip after it connected (its handshake), and the server sees the
        connection half a round trip later still."""
        if self.open >= self.args.max_connections:
            self.counts["refused"] += 1
            client_writer.close()
            return
        self.open += 1
        self.counts[kind] += 1
        accepted = time.monotonic()
        rtt = self.args.rtt_ms / 1000
        server_writer = session = None
        up_rewrite = down_rewrite = None
        if kind == "ftp-control":
            session = FtpSession(self)
            up_rewrite, down_rewrite = LineSplitter(session.command), LineSplitter(session.reply)
        up = Pipe(client_reader, None, self.up, self.limit, up_rewrite, accepted + rtt)
        down = Pipe(None, client_writer, self.down, self.limit, down_rewrite)
        if session:
            session.to_client = down
        early = asyncio.create_task(up.pump())
        try:
            await asyncio.sleep(max(0.0, accepted + 1.5 * rtt - time.monotonic()))
            down.reader, server_writer = await asyncio.wait_for(self.connect(server_port), CONNECT_SECONDS)
            up.writer = server_writer
            up.connected.set()
            await self.run([up, down], [early])
        except (OSError, asyncio.TimeoutError) as e:
            print(f"relay: {kind} connection to port {server_port}: {e}", file=sys.stderr)
        except asyncio.CancelledError:
            pass  # the relay stops
        finally:
            if not early.done():
                early.cancel()
            elif not early.cancelled():
                early.exception()  # a client gone before the server was reached: nothing to carry
            self.open -= 1
            if session:
                session.close()
            for w in (client_writer, server_writer):
                if w:
                    w.close()

    async def connect(self, server_port):
        sock = socket.socket()
        hold_little(sock, self.limit)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, (HOST, server_port))
        except BaseException:
            sock.close()
            raise
        return await asyncio.open_connection(sock=sock)

    async def run(self, pipes, started):
        tasks = started + [asyncio.create_task(c) for c in
                           (pipes[0].deliver(), pipes[1].pump(), pipes[1].deliver())]
        try:
            while True:
                done, pending = await asyncio.wait(tasks, timeout=1, return_when=asyncio.FIRST_EXCEPTION)
                if not pending or any(not t.cancelled() and t.exception() for t in done):
                    break
                if time.monotonic() - max(p.last for p in pipes) > self.args.idle_seconds:
                    print("relay: a connection idled out", file=sys.stderr)
                    break
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    async def serve(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Accepted connections take the listener's buffer sizes.
        hold_little(listener, self.limit)
        listener.bind((HOST, self.args.listen_port))
        server = await asyncio.start_server(
            lambda r, w: self.carry(r, w, self.args.server_port, "ftp-control" if self.args.ftp else "plain"),
            sock=listener)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for s in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(s, stop.set)
        async with server:
            try:
                await asyncio.wait_for(stop.wait(), self.args.seconds or None)
            except asyncio.TimeoutError:
                pass
        print(f"relay: {dict(self.counts)}, {self.up.bytes} bytes up, {self.down.bytes} bytes down",
              file=sys.stderr)


class FtpSession:
    """The FTP control connection's view: opens a passive port of the relay for every passive
    reply and refuses active mode."""

    def __init__(self, relay):
        self.relay = relay
        self.to_client = None
        self.waiting = collections.deque()  # passive ports not yet connected to

    def passive_port(self, server_port):
        """A listening port of the relay that carries one connection to server_port."""
        while len(self.waiting) >= PASSIVE_PORTS_PER_SESSION:
            self.waiting.popleft().cancel()
        sock = socket.socket()
        hold_little(sock, self.relay.limit)
        sock.bind((HOST, 0))
        sock.listen(1)
        sock.setblocking(False)
        task = asyncio.get_running_loop().create_task(self.take_one(sock, server_port))
        self.waiting.append(task)
        return sock.getsockname()[1]

    async def take_one(self, sock, server_port):
        loop = asyncio.get_running_loop()
        try:
            try:
                conn, _ = await asyncio.wait_for(loop.sock_accept(sock), PASSIVE_ACCEPT_SECONDS)
            finally:
                sock.close()
        except (asyncio.TimeoutError, asyncio.CancelledError, OSError):
            return
        finally:
            if asyncio.current_task() in self.waiting:
                self.waiting.remove(asyncio.current_task())
        reader, writer = await asyncio.open_connection(sock=conn)
        await self.relay.carry(reader, writer, server_port, "ftp-data")

    def reply(self, line):
        # The data port is always on the server's own host: the relay never connects elsewhere. A
        # port out of range is left for the client to fail on.
        m = PASV_REPLY.match(line)
        if m and int(m[2]) < 256 and int(m[3]) < 256 and int(m[2]) * 256 + int(m[3]) > 0:
            port = self.passive_port(int(m[2]) * 256 + int(m[3]))
            return m[1] + b"127,0,0,1,%d,%d" % (port >> 8, port & 255) + m[4]
        m = EPSV_REPLY.match(line)
        if m and 0 < int(m[3]) < 65536:
            port = self.passive_port(int(m[3]))
            d = m[2]
            return m[1] + d * 3 + b"%d" % port + d + m[4]
        return line

    def command(self, line):
        if ACTIVE_COMMAND.match(line):
            self.to_client.put(b"502 Active mode does not go through this relay.\r\n")
            return b""
        return line

    def close(self):
        """Closes the ports still waiting; connections already carried end on their own."""
        for t in self.waiting:
            t.cancel()


def main():
    p = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    p.add_argument("listen_port", type=int)
    p.add_argument("server_port", type=int)
    p.add_argument("--ftp", action="store_true", help="carry passive data connections too")
    p.add_argument("--rtt-ms", type=float, default=20, help="round trip added (default 20)")
    p.add_argument("--mbit", type=float, default=100, help="rate each way in Mbit/s, 0 for none (default 100)")
    p.add_argument("--buffer-kib", type=int, default=0, help="bytes held per connection and direction")
    p.add_argument("--max-connections", type=int, default=256)
    p.add_argument("--idle-seconds", type=float, default=300)
    p.add_argument("--seconds", type=float, default=0, help="stop after this long (0: on SIGTERM)")
    args = p.parse_args()
    if args.rtt_ms < 0 or args.mbit < 0 or args.max_connections < 1 or args.idle_seconds <= 0:
        p.error("round trip and rate are zero or more, connections and idle time above zero")
    asyncio.run(Relay(args).serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
