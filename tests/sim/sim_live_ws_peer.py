#!/usr/bin/python3
"""A WebSocket peer of halvorn-sim --serve written with Python's websockets library: calls every
method of the live host, checks the answers and that refused arguments change nothing, and ends the
run with `stop`. Prints one line per check that fails and exits 1 then, else 0.

usage: sim_live_ws_peer.py PORT
       sim_live_ws_peer.py PORT flood N: N refused calls on one connection (each prints a line on
       the host's console), each answered within 5 s, then get_state answered; exit 0 when all were
"""

import asyncio
import json
import sys
import time

import websockets

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


class Peer:
    def __init__(self, socket):
        self.socket = socket

    async def call(self, method, request=None):
        message = {"method": method} if request is None else {"method": method, "request": request}
        await self.socket.send(json.dumps(message))
        return json.loads(await asyncio.wait_for(self.socket.recv(), timeout=5))

    async def result(self, method, request=None):
        answer = await self.call(method, request)
        check("error" not in answer, f"{method} {request} answered {answer}")
        return answer.get("result")

    async def wait_for(self, what, condition, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = await self.result("get_state")
            if condition(state):
                return state
            await asyncio.sleep(0.01)
        check(False, f"timed out waiting for {what}")
        return await self.result("get_state")


def position(pose):
    return [pose[0][3], pose[1][3], pose[2][3]]


def distance(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b)) ** 0.5


async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/live", open_timeout=5) as socket:
        peer = Peer(socket)
        state = await peer.wait_for("the first cycles", lambda s: s["cycle"] > 10)
        for key in ("time", "cycle", "joint_position", "joint_velocity", "pose_desired", "pose_measured",
                    "pose_error", "torque", "relay", "gains", "deadline_misses"):
            check(key in state, f"get_state lacks {key}")

        # Refused arguments: the server's ordinary error answer, and nothing changes.
        refused = [
            ("set_stiffness", {"translational": "stiff"}, "translational must be a number or an array of 3 numbers"),
            ("set_stiffness", {"translational": 5}, "translational must lie in [300.0,3000.0]"),
            ("set_stiffness", {"rotational": 1000}, "rotational must lie in [5.0,150.0]"),
            ("set_target", {"position": [0, 0]}, "position must be an array of 3 numbers"),
            ("set_target", {"position": [0.0, 0.0, 0.0]}, "outside the workspace"),
            ("push", {"force": [0, 0, 100], "duration": 1}, "force must not be longer than 20"),
            ("get_history", {"since": "yesterday"}, "since must be a whole number"),
            ("teleport", {}, "Method teleport not known."),
        ]
        for method, request, reason in refused:
            answer = await peer.call(method, request)
            check(answer.get("error") is True and reason in str(answer.get("result")),
                  f"{method} {request}: expected an error with {reason!r}, got {answer}")
        await socket.send("{not json")
        answer = json.loads(await asyncio.wait_for(socket.recv(), timeout=5))
        check(answer.get("error") is True, f"a text that is not JSON: {answer}")
        after = await peer.result("get_state")
        check(after["gains"] == state["gains"], "a refused call changed the gains")
        check(after["target"] == state["target"], "a refused call changed the target")

        # Every method.
        history = await peer.result("get_history", {"since": 5, "max_count": 4})
        check([s["cycle"] for s in history["samples"]] == [5, 6, 7, 8], f"get_history: {history}")
        await peer.result("set_stiffness", {"translational": [900, 1000, 1100], "rotational": 25})
        gains = (await peer.result("get_state"))["gains"]["stiffness"]
        check(gains == [900.0, 1000.0, 1100.0, 25.0, 25.0, 25.0], f"stiffness read back as {gains}")
        start = position((await peer.result("get_state"))["pose_desired"])
        goal = [start[0], start[1] + 0.03, start[2]]
        await peer.result("set_target", {"position": [0, 0.03, 0], "relative": True})
        await peer.wait_for("the target to be reached",
                            lambda s: not s["target_moving"] and distance(position(s["pose_measured"]), goal) < 1e-3)
        await peer.result("push", {"force": [0, 0, -10], "duration": 0.5})
        await peer.wait_for("the push to act", lambda s: s["push"][2] == -10.0)
        await peer.result("pause")
        paused = await peer.result("get_state")
        check(paused["paused"], "pause did not pause")
        later = await peer.wait_for("loop cycles while paused", lambda s: s["loop_cycles"] > paused["loop_cycles"] + 100)
        check(later["cycle"] == paused["cycle"], "the simulated time moved while paused")
        await peer.result("resume")
        await peer.wait_for("time after resume", lambda s: s["cycle"] > paused["cycle"] + 50)
        await peer.result("reset")
        await peer.wait_for("rest after the reset", lambda s: not s["target_moving"])
        await peer.result("circle", {"radius": 0.02, "period": 1.5})
        check((await peer.result("get_state"))["target_moving"], "the circle did not start")
        await peer.result("stop")
    return 0 if not failures else 1


async def flood(port, count):
    async with websockets.connect(f"ws://127.0.0.1:{port}/live", open_timeout=5) as socket:
        peer = Peer(socket)
        for i in range(count):
            try:
                answer = await peer.call("set_stiffness", {"translational": 1})
            except asyncio.TimeoutError:
                check(False, f"refused call {i} of {count} not answered within 5 s")
                return 1
            if answer.get("error") is not True:
                check(False, f"refused call {i}: {answer}")
                return 1
        state = await peer.result("get_state")
        check(state is not None and "cycle" in state, f"get_state after the flood: {state}")
    return 0 if not failures else 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "flood":
        sys.exit(asyncio.run(flood(int(sys.argv[1]), int(sys.argv[3]))))
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
