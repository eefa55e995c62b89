#!/usr/bin/python3
# A fault-injecting UDP relay for the transport tests: forwards datagrams between clients and one
# target, dropping, duplicating, holding back (reordering) and delaying them by a seeded rule, and
# logging what it did to each datagram.
#
# Datagrams from a client reach the target from a socket of the relay kept for that client, so
# the target's answers find their way back to the client. Both directions pass the same rule.
#
# Standard output: "READY <port>" once the relay listens. Standard input, one command a line:
#   stats [N]  once N datagrams have come in towards the target (at most STATS_WAIT_SECONDS),
#          send what is held back or delayed, then answer one JSON line of counters
# A datagram held back goes after the next one in its direction, or 20 ms after it came.
#   quit   end (so does the end of standard input)
import argparse
import heapq
import json
import random
import select
import socket
import sys
import time

IDLE_CLIENT_SECONDS = 10.0
# How long "stats N" waits for the N-th datagram.
STATS_WAIT_SECONDS = 5.0
# Receive buffer of every relay socket: a relay that the machine's load keeps from running for a
# while must find every datagram still queued, not lose it before counting it.
RECEIVE_BUFFER_BYTES = 8 << 20


def large_receive_buffer(sock):
    # Above the system's ceiling only with the privilege to force it; the plain request otherwise.
    try:
        sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), RECEIVE_BUFFER_BYTES)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER_BYTES)
    sock.setblocking(False)
# A datagram held back goes at the latest this long after it came, also when nothing follows it.
HOLD_LIMIT_SECONDS = 0.02


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", default="127.0.0.1", help="address the relay binds")
    parser.add_argument("--target", required=True, help="address:port the datagrams go to")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drop", type=float, default=0.0, help="probability that a datagram is dropped")
    parser.add_argument("--duplicate", type=float, default=0.0, help="probability that it is sent twice")
    parser.add_argument("--reorder", type=float, default=0.0,
                        help="probability that it is held back until the next one in its direction has gone")
    parser.add_argument("--delay-ms", type=float, default=0.0, help="delay of every datagram")
    parser.add_argument("--jitter-ms", type=float, default=0.0, help="the delay varies uniformly by this much")
    parser.add_argument("--skip", type=int, default=0, help="the first datagrams pass untouched")
    parser.add_argument("--count", type=int, default=-1,
                        help="datagrams after the skipped ones that the rule applies to (-1: all)")
    parser.add_argument("--log", help="file that gets one line per datagram")
    return parser.parse_args()


class Relay:
    def __init__(self, options):
        self.options = options
        self.random = random.Random(options.seed)
        host, port = options.target.rsplit(":", 1)
        self.target = (host, int(port))
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        large_receive_buffer(self.front)
        self.front.bind((options.listen, 0))
        self.pending_stats = None  # (datagrams awaited, deadline) of a "stats N" not answered yet
        self.back_of_client = {}  # client address -> socket towards the target
        self.client_of_back = {}  # socket -> client address
        self.last_use = {}        # socket -> time of its last datagram
        self.scheduled = []       # heap of (due time, order, socket, payload, address)
        self.held = {}            # direction -> (time held, socket, payload, address)
        self.order = 0
        self.index = 0
        self.log = open(options.log, "w") if options.log else None
        self.counters = {"received": {"forward": 0, "back": 0}, "sent": {"forward": 0, "back": 0},
                         "dropped": {"forward": 0, "back": 0}, "duplicated": {"forward": 0, "back": 0},
                         "held": {"forward": 0, "back": 0}, "dropped_indices": [], "duplicated_indices": []}

    def note(self, index, direction, action):
        if self.log:
            self.log.write(f"{index} {direction} {action}\n")
            self.log.flush()

    def faulty(self, index):
        if index < self.options.skip:
            return False
        return self.options.count < 0 or index < self.options.skip + self.options.count

    def delay_seconds(self):
        delay = self.options.delay_ms + self.random.uniform(-self.options.jitter_ms, self.options.jitter_ms)
        return max(delay, 0.0) / 1000.0

    def schedule(self, sock, payload, address, direction, delay):
        self.order += 1
        heapq.heappush(self.scheduled, (time.monotonic() + delay, self.order, sock, payload, address, direction))

    def send_due(self, everything=False):
        now = time.monotonic()
        while self.scheduled and (everything or self.scheduled[0][0] <= now):
            _, _, sock, payload, address, direction = heapq.heappop(self.scheduled)
            try:
                sock.sendto(payload, address)
                self.counters["sent"][direction] += 1
            except OSError as error:
                self.note("-", direction, f"send-failed {error}")

    def release_held(self, direction):
        held = self.held.pop(direction, None)
        if held is not None:
            self.schedule(*held[1:], direction, 0.0)

    def release_overdue(self):
        now = time.monotonic()
        for direction, held in list(self.held.items()):
            if now - held[0] >= HOLD_LIMIT_SECONDS:
                self.release_held(direction)

    def relay(self, sock, payload, address, direction):
        index = self.index
        self.index += 1
        self.counters["received"][direction] += 1
        if not self.faulty(index):
            self.note(index, direction, "pass")
            self.schedule(sock, payload, address, direction, 0.0)
            self.release_held(direction)
            return
        draw = self.random.random()
        drop, duplicate, reorder = self.options.drop, self.options.duplicate, self.options.reorder
        if draw < drop:
            self.note(index, direction, "drop")
            self.counters["dropped"][direction] += 1
            if direction == "forward":
                self.counters["dropped_indices"].append(index)
            return
        delay = self.delay_seconds()
        if draw < drop + duplicate:
            self.note(index, direction, f"duplicate delay={delay * 1000:.3f}ms")
            self.counters["duplicated"][direction] += 1
            if direction == "forward":
                self.counters["duplicated_indices"].append(index)
            self.schedule(sock, payload, address, direction, delay)
            self.schedule(sock, payload, address, direction, delay)
            self.release_held(direction)
        elif draw < drop + duplicate + reorder and direction not in self.held:
            self.note(index, direction, "hold")
            self.counters["held"][direction] += 1
            self.held[direction] = (time.monotonic(), sock, payload, address)
        else:
            self.note(index, direction, f"pass delay={delay * 1000:.3f}ms")
            self.schedule(sock, payload, address, direction, delay)
            self.release_held(direction)

    def back_socket(self, client):
        sock = self.back_of_client.get(client)
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            large_receive_buffer(sock)
            sock.bind((self.options.listen, 0))
            self.back_of_client[client] = sock
            self.client_of_back[sock] = client
        self.last_use[sock] = time.monotonic()
        return sock

    def close_idle_clients(self):
        now = time.monotonic()
        for sock, used in list(self.last_use.items()):
            if now - used > IDLE_CLIENT_SECONDS and not any(item[2] is sock for item in self.scheduled):
                client = self.client_of_back.pop(sock)
                del self.back_of_client[client]
                del self.last_use[sock]
                sock.close()

    def stats(self):
        for direction in list(self.held):
            self.release_held(direction)
        self.send_due(everything=True)
        counters = dict(self.counters)
        counters["receive_buffer"] = self.front.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        return json.dumps(counters, sort_keys=True)

    def answer_stats_when_due(self):
        if self.pending_stats is None:
            return
        awaited, deadline = self.pending_stats
        if self.counters["received"]["forward"] >= awaited or time.monotonic() >= deadline:
            self.pending_stats = None
            print(self.stats(), flush=True)

    @staticmethod
    def receive_all(sock):
        # Everything queued on the socket, so that a command read in the same round comes after it.
        datagrams = []
        while True:
            try:
                datagrams.append(sock.recvfrom(65536))
            except BlockingIOError:
                return datagrams

    def run(self):
        print(f"READY {self.front.getsockname()[1]}", flush=True)
        commands = sys.stdin.buffer
        pending = b""
        while True:
            timeout = 0.5
            if self.scheduled:
                timeout = min(timeout, self.scheduled[0][0] - time.monotonic())
            for held in self.held.values():
                timeout = min(timeout, held[0] + HOLD_LIMIT_SECONDS - time.monotonic())
            if self.pending_stats is not None:
                timeout = min(timeout, self.pending_stats[1] - time.monotonic())
            timeout = max(0.0, timeout)
            readable, _, _ = select.select([self.front, commands, *self.client_of_back], [], [], timeout)
            for source in readable:
                if source is commands:
                    chunk = sys.stdin.buffer.raw.read(4096)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        command = line.strip().decode()
                        if command == "quit":
                            return
                        if command.split()[:1] == ["stats"]:
                            words = command.split()
                            awaited = int(words[1]) if len(words) > 1 else 0
                            self.pending_stats = (awaited, time.monotonic() + STATS_WAIT_SECONDS)
                elif source is self.front:
                    for payload, client in self.receive_all(self.front):
                        self.relay(self.back_socket(client), payload, self.target, "forward")
                else:
                    for payload, _ in self.receive_all(source):
                        self.last_use[source] = time.monotonic()
                        self.relay(self.front, payload, self.client_of_back[source], "back")
            self.release_overdue()
            self.send_due()
            self.answer_stats_when_due()
            self.close_idle_clients()


if __name__ == "__main__":
    Relay(parse_arguments()).run()
