#!/usr/bin/python3
"""Floods the live host's JSON-RPC server from outside and measures what it costs the host.

Starts build/release/sim/halvorn-sim --serve (or the program given with --sim), lets its history
fill, then:
  memory:   N connections (default 250) each send one batch of 100 get_history calls (a 10 KB
            body) and read the answer; the host's resident memory (VmRSS, sampled every 20 ms) at
            its peak, and 10 s after the last answer.
  fairness: M connections (default 200) send such batches again and again; meanwhile a get_state
            on a fresh connection, K times (default 30): the latency of each, p50 and max.
Prints one line per figure. Needs nothing but Python's standard library.
"""
import argparse
import json
import multiprocessing
import os
import re
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def request(body):
    data = json.dumps(body, separators=(",", ":")).encode()
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(data)).encode() + b"\r\n\r\n" + data)


def history_batch(members):
    return request([{"jsonrpc": "2.0", "id": i, "method": "get_history",
                     "params": {"since": 0, "max_count": 5000}} for i in range(members)])


def read_answer(sock):
    """Reads one HTTP answer (Content-Length framed); returns (status line, body length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed in the body")
        rest += chunk
    return head.split(b"\r\n")[0].decode(), rest[:length]


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0.0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.02)


class AnswerReader:
    """The bytes of one HTTP answer (Content-Length framed) as they arrive on a non-blocking socket."""

    def __init__(self):
        self.data, self.length, self.head = b"", None, None

    def feed(self, chunk):
        """True once the whole answer is in."""
        self.data += chunk
        if self.head is None and b"\r\n\r\n" in self.data:
            self.head, _, self.data = self.data.partition(b"\r\n\r\n")
            self.length = int(re.search(rb"Content-Length: (\d+)", self.head, re.I).group(1))
        return self.head is not None and len(self.data) >= self.length


def count_members(results, body):
    answer = json.loads(body)
    for member in answer if isinstance(answer, list) else [answer]:
        if "result" in member:
            results["results"] += 1
        elif "busy" in member["error"]["message"]:
            results["busy members"] += 1
        else:
            results["too long members"] += 1


def flood_once(port, connections, batch):
    """Each connection sends the batch once; all answers are read as they come, side by side, so
    that no connection waits for the client. Returns the outcome counts."""
    selector = selectors.DefaultSelector()
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(batch)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, AnswerReader())
    results = {"answered": 0, "busy members": 0, "too long members": 0, "results": 0, "failed": 0}
    open_count = connections
    while open_count > 0:
        events = selector.select(timeout=60)
        if not events:  # a minute of silence: the rest count as failed
            results["failed"] += open_count
            break
        for key, _ in events:
            s, reader = key.fileobj, key.data
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            done = bool(chunk) and reader.feed(chunk)
            if not chunk or done:
                if done:
                    results["answered"] += 1
                    count_members(results, reader.data[:reader.length])
                else:
                    results["failed"] += 1
                selector.unregister(s)
                s.close()
                open_count -= 1
    selector.close()
    return results


def flood_process(port, connections, batch, stop):
    """One process of the flood: its connections send the batch again and again."""
    def heavy():
        try:
            s = socket.create_connection(("127.0.0.1", port))
            while not stop.is_set():
                s.sendall(batch)
                read_answer(s)
        except Exception:
            pass

    threads = [threading.Thread(target=heavy, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    stop.wait()


def fairness(port, connections, batch, probes):
    # The flood in processes of its own, so that the probe never waits for their interpreter lock.
    stop = multiprocessing.Event()
    processes = [multiprocessing.Process(target=flood_process, args=(port, connections // 8, batch, stop))
                 for _ in range(8)]
    for p in processes:
        p.start()
    time.sleep(3.0)  # the flood under way
    latencies = []
    probe = request({"jsonrpc": "2.0", "id": 1, "method": "get_state"})
    for _ in range(probes):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(probe)
        status, _ = read_answer(s)
        latencies.append(time.monotonic() - start)
        s.close()
        if not status.endswith("200 OK"):
            print("probe answered", status)
        time.sleep(0.1)
    stop.set()
    for p in processes:
        p.join(timeout=30)
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", default=os.path.join(ROOT, "build/release/sim/halvorn-sim"))
    parser.add_argument("--connections", type=int, default=250)
    parser.add_argument("--flood-connections", type=int, default=200)
    parser.add_argument("--probes", type=int, default=30)
    parser.add_argument("--members", type=int, default=100)
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the host's environment")
    parser.add_argument("--only", choices=["memory", "fairness"], help="run one of the two measurements")
    args = parser.parse_args()

    sim = subprocess.Popen([args.sim, "--serve", "--rpc-port", "0", "--ws-port", "0", "--web-port", "0"],
                           stdout=subprocess.PIPE, text=True, env=dict(os.environ, **dict(
                               kv.split("=", 1) for kv in args.env)))
    try:
        port = None
        for line in sim.stdout:
            found = re.search(r"json-rpc (\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            sys.exit("the live host did not start")
        threading.Thread(target=lambda: [None for _ in sim.stdout], daemon=True).start()
        time.sleep(6.0)  # 6000 cycles of history
        batch = history_batch(args.members)
        print(f"batch body {len(batch)} bytes, {args.members} get_history calls of up to 5000 samples")
        print(f"rss before: {rss_mb(sim.pid):.0f} MB")
        if args.only != "fairness":
            sampler = Sampler(sim.pid)
            sampler.start()
            start = time.monotonic()
            outcome = flood_once(port, args.connections, batch)
            took = time.monotonic() - start
            print(f"{args.connections} connections answered in {took:.1f} s: {outcome}")
            time.sleep(10.0)
            sampler.running = False
            print(f"rss peak: {sampler.peak:.0f} MB; 10 s after the last answer: {rss_mb(sim.pid):.0f} MB")
        if args.only != "memory":
            sampler = Sampler(sim.pid)
            sampler.start()
            latencies = fairness(port, args.flood_connections, batch, args.probes)
            sampler.running = False
            latencies.sort()
            print(f"get_state on a fresh connection behind {args.flood_connections} flooding connections, "
                  f"{len(latencies)} probes: p50 {statistics.median(latencies) * 1000:.0f} ms, "
                  f"max {latencies[-1] * 1000:.0f} ms")
            time.sleep(10.0)
            print(f"rss peak during the flood: {sampler.peak:.0f} MB; 10 s after it: {rss_mb(sim.pid):.0f} MB")
    finally:
        if sim.poll() is not None:
            print(f"the live host ended by itself with status {sim.returncode}")
        sim.terminate()
        sim.wait(timeout=30)


if __name__ == "__main__":
    main()
