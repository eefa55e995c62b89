#!/usr/bin/python3
"""Our HTTP JSON-RPC and WebSocket servers beside their peers, in one run.

JSON-RPC: wrk at 1, 8, 64 and 256 connections against JsonRPCServer and libjson-rpc-cpp's server
(both answering "echo"), requests per second, p50 and p99; and the system calls per request of
each on one kept-alive connection (strace -c -f). WebSocket: one load client against
JsonWebsocketServer, a minimal Beast server doing the same JSON work (the floor) and websocketpp,
at 1 and 16 connections, and the system calls per message. Every server runs on the same cores
(taskset), the load on others; the thread count of each server is read from /proc. Each round
measures every server back to back, the order alternating, and the ratios are taken within a round
(the machine's load changes between rounds more than within one); the summary gives their medians.

  bench/server_peers.py [--build build/release] [--server-cores 0-3] [--client-cores 4-7]
                        [--seconds 5] [--rounds 3] [--calls 20000]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CALL = '{"id":1,"jsonrpc":"2.0","method":"echo","params":[1.5,2.5,3.5]}'


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cores_of(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


class Server:
    """A server program pinned to the server cores; it serves until its standard input closes."""

    def __init__(self, name, command, cores):
        self.name = name
        self.process = subprocess.Popen(["taskset", "-c", cores] + command, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"port (\d+) threads (\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError(f"{name} did not start: {line!r}")
        self.port = int(match.group(1))
        self.expected_threads = int(match.group(2))
        self.threads = len(os.listdir(f"/proc/{self.process.pid}/task"))

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(command, timeout):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout).stdout


def wrk(port, connections, seconds, client_cores):
    output = run(["taskset", "-c", client_cores, "wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d",
                  f"{seconds}s", "--timeout", "2s", "-s", os.path.join(HERE, "json_rpc_call.lua"),
                  f"http://127.0.0.1:{port}/"], seconds + 30)
    match = re.search(r"RESULT requests=(\d+) duration_us=(\d+) p50_us=(\d+) p99_us=(\d+) socket_errors=(\d+) "
                      r"non2xx=(\d+)", output)
    if not match:
        raise RuntimeError("wrk gave no result:\n" + output)
    requests, duration, p50, p99, socket_errors, non2xx = map(int, match.groups())
    return {"count": requests, "rate": requests * 1e6 / max(duration, 1), "p50": p50, "p99": p99,
            "errors": socket_errors + non2xx}


def websocket_load(build, port, connections, mode, amount, client_cores):
    output = run(["taskset", "-c", client_cores, os.path.join(build, "bench", "websocket_load"), str(port),
                  str(connections), mode, str(amount)], 600)
    match = re.search(r"RESULT messages=(\d+) duration_us=(\d+) p50_us=(\d+) p99_us=(\d+) errors=(\d+)", output)
    if not match:
        raise RuntimeError("websocket_load gave no result:\n" + output)
    messages, duration, p50, p99, errors = map(int, match.groups())
    return {"count": messages, "rate": messages * 1e6 / max(duration, 1), "p50": p50, "p99": p99, "errors": errors}


def system_calls(server, load):
    """Runs load() (which returns its figures with their "count") with strace counting every system
    call of the server's threads; the calls per request, in all and by name, and apart the calls
    made only a few times in the whole run (accepting the one connection, its options, its close),
    which belong to the connection, not to its requests."""
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False) as out:
        path = out.name
    tracer = subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", path, "-p", str(server.process.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches to every thread before the load begins
    figures = load()
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    with open(path) as f:
        table = f.read()
    os.unlink(path)
    calls = {}
    for line in table.splitlines():
        fields = line.split()
        # "% time seconds usecs/call calls [errors] syscall", the errors column only when non-zero
        if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    count = max(figures["count"], 1)
    per_request = {name: n for name, n in calls.items() if n > 10}
    once = {name: n for name, n in calls.items() if n <= 10}
    total = sum(per_request.values()) / count
    by_name = {name: n / count for name, n in sorted(per_request.items(), key=lambda item: -item[1])}
    return total, by_name, figures["count"], once


def median(values):
    return statistics.median(values) if values else float("nan")


def compare(title, servers, loads, connection_counts, rounds, measure):
    """Every server at every connection count, `rounds` times; the figures of each round."""
    print(f"\n{title}")
    print("round connections server            per s   p50 us   p99 us errors")
    results = {}
    for connections in connection_counts:
        for round_number in range(1, rounds + 1):
            order = servers if round_number % 2 else list(reversed(servers))
            for server in order:
                f = measure(server, connections)
                results.setdefault((connections, server.name), []).append(f)
                print(f"{round_number:5d} {connections:11d} {server.name:15s} {f['rate']:9.0f} {f['p50']:8d} "
                      f"{f['p99']:8d} {f['errors']:6d}", flush=True)
        loads.append(load_average())
    return results


def ratios(results, connections, ours, peer, key):
    return [a[key] / max(b[key], 1e-9) for a, b in zip(results[(connections, ours)], results[(connections, peer)])]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--server-cores", default="0-3")
    parser.add_argument("--client-cores", default="4-7")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20000, help="messages for the WebSocket system-call count")
    parser.add_argument("--only", choices=["json-rpc", "websocket"], help="one transport only")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = lambda name: os.path.join(build, "bench", name)  # noqa: E731
    for tool in ["wrk", "strace", "taskset"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-deps")
    if cores_of(args.server_cores) & cores_of(args.client_cores):
        sys.exit("the server cores and the client cores overlap")

    print(f"nproc {os.cpu_count()}, this process may run on {len(os.sched_getaffinity(0))} cores; servers on cores "
          f"{args.server_cores} ({len(cores_of(args.server_cores))}), load on cores {args.client_cores}; "
          f"load average {load_average()}; {args.rounds} rounds of {args.seconds} s")
    loads = [load_average()]
    targets = []  # (what, met, figures)

    def check_threads(servers):
        wanted = len(cores_of(args.server_cores))
        for server in servers:
            print(f"{server.name}: {server.threads} threads in the process, {server.expected_threads} serving "
                  f"threads expected from its {wanted} allowed cores")
        ours = servers[0]
        # The serving threads, plus the main thread (and the console writer when it has run).
        met = ours.expected_threads <= ours.threads <= ours.expected_threads + 3 and ours.expected_threads == max(
            2, min(wanted, 16))
        targets.append((f"{ours.name} pool sized from the allowed cores", met,
                        f"{ours.threads} threads in the process for {wanted} cores"))

    if args.only in (None, "json-rpc"):
        servers = [Server("json-rpc", [program("echo_json_rpc_server")], args.server_cores)]
        if os.path.exists(program("echo_jsonrpccpp_server")):
            servers.append(Server("libjsonrpccpp", [program("echo_jsonrpccpp_server")], args.server_cores))
        try:
            check_threads(servers)
            for server in servers:
                answer = run(["curl", "-sS", "--max-time", "5", "-H", "Content-Type: application/json",
                              "--data-binary", CALL, f"http://127.0.0.1:{server.port}/"], 10)
                if '"result":[1.5,2.5,3.5]' not in answer.replace(" ", ""):
                    sys.exit(f"{server.name} does not answer the call with its parameters: {answer!r}")
            results = compare("JSON-RPC over HTTP, wrk (threads = min(connections, 4))", servers, loads,
                              [1, 8, 64, 256], args.rounds,
                              lambda s, c: wrk(s.port, c, args.seconds, args.client_cores))
            print("\nsystem calls per request on one kept-alive connection (wrk -c 1 for 3 s under strace -c -f)")
            for server in servers:
                total, by_name, count, once = system_calls(server,
                                                           lambda s=server: wrk(s.port, 1, 3, args.client_cores))
                named = ", ".join(f"{name} {n:.3f}" for name, n in by_name.items())
                print(f"{server.name:15s} {total:5.3f} per request over {count} requests: {named}; "
                      f"for the connection: {once}")
                if server is servers[0]:
                    targets.append(("json-rpc system calls per request <= 3", total <= 3.0, f"{total:.3f}"))
            if len(servers) > 1:
                print("\nmedian ratios json-rpc / libjsonrpccpp (p50: lower is better; req/s: higher is better)")
                for c in [1, 8, 64, 256]:
                    p50 = median(ratios(results, c, "json-rpc", "libjsonrpccpp", "p50"))
                    rate = median(ratios(results, c, "json-rpc", "libjsonrpccpp", "rate"))
                    print(f"{c:4d} connections: p50 {p50:.3f}, req/s {rate:.3f}")
                    if c in (1, 8):
                        targets.append((f"json-rpc p50 at {c} connection(s) <= libjsonrpccpp's", p50 <= 1.0,
                                        f"ratio {p50:.3f}"))
                    else:
                        targets.append((f"json-rpc req/s at {c} connections ahead of libjsonrpccpp", rate > 1.0,
                                        f"ratio {rate:.3f}"))
        finally:
            for server in servers:
                server.stop()

    if args.only in (None, "websocket"):
        servers = [Server("websocket", [program("echo_websocket_server"), "ours"], args.server_cores),
                   Server("beast-floor", [program("echo_websocket_server"), "floor"], args.server_cores)]
        if os.path.exists(program("echo_websocketpp_server")):
            servers.append(Server("websocketpp", [program("echo_websocketpp_server")], args.server_cores))
        try:
            check_threads(servers[:1])
            results = compare("WebSocket, websocket_load (one thread per connection, closed loop)", servers, loads,
                              [1, 16], args.rounds,
                              lambda s, c: websocket_load(build, s.port, c, "--seconds", args.seconds,
                                                          args.client_cores))
            print(f"\nsystem calls per message on one connection ({args.calls} messages under strace -c -f)")
            for server in servers:
                total, by_name, count, once = system_calls(
                    server, lambda s=server: websocket_load(build, s.port, 1, "--messages", args.calls,
                                                            args.client_cores))
                named = ", ".join(f"{name} {n:.3f}" for name, n in by_name.items())
                print(f"{server.name:15s} {total:5.3f} per message over {count} messages: {named}; "
                      f"for the connection: {once}")
            print("\nmedian ratios websocket / peer (p50: lower is better; messages/s: higher is better)")
            for c in [1, 16]:
                for peer in [s.name for s in servers[1:]]:
                    p50 = median(ratios(results, c, "websocket", peer, "p50"))
                    rate = median(ratios(results, c, "websocket", peer, "rate"))
                    print(f"{c:4d} connection(s) against {peer:12s}: p50 {p50:.3f}, messages/s {rate:.3f}, "
                          f"time per message {1 / rate:.3f}")
                    if peer == "beast-floor":
                        targets.append((f"websocket within 1.05x of the Beast floor at {c} connection(s)",
                                        1 / rate <= 1.05, f"time per message {1 / rate:.3f}x"))
                    elif c == 16:
                        targets.append(("websocket ahead of websocketpp at 16 connections", rate > 1.0,
                                        f"messages/s ratio {rate:.3f}"))
        finally:
            for server in servers:
                server.stop()

    print(f"\nload average after each part: {' | '.join(loads)}")
    print("\ntargets")
    for what, met, figure in targets:
        print(f"  {'met   ' if met else 'MISSED'} {what}: {figure}")


if __name__ == "__main__":
    main()
