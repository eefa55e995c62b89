// The dashboard in a real browser: starts halvorn-sim --serve, opens its page in headless Chromium
// driven by Playwright, and checks that the plots get data and move, that the stiffness slider
// reaches the controller (read back over JSON-RPC), that a page of another origin cannot steer the
// host, that a call which never answers makes the page reconnect, that the page's heap stays
// bounded, that pause stops the time, that stopping the sim shows the lost connection and disables
// the controls, and that after a restart nothing of the earlier run stays; saves a screenshot.
//
// usage: node sim_live_dashboard.mjs HALVORN_SIM WEB_DIR SCREENSHOT.png
// Exit status 0 on success, 1 on a failure, 77 (skipped) when Chromium or web/node_modules is absent.
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { portOf, rpc, setUp, startSim as start, until } from "./browser_support.mjs";

const { simPath, webDir, screenshot, executablePath, chromium } = setUp("sim_live_dashboard.mjs", ["uplot"]);

// The sim; the step scenario jumps the target at once, so that the plots have something to show.
function startSim(ports = { web: 0, rpc: 0, ws: 0 }, scenario = "step") {
  return start(simPath, ["--serve", "--web-port", String(ports.web), "--rpc-port", String(ports.rpc),
                         "--ws-port", String(ports.ws), "--web-dir", webDir, scenario]);
}

// A page of another origin that tries to steer the host: a WebSocket call and a text/plain POST,
// which a browser sends cross-origin without asking. Its outcome lands in window.attack.
function attackerPage(wsPort, rpcPort) {
  return `<!doctype html><script>
window.attack = { websocket: "pending", post: "pending" };
const ws = new WebSocket("ws://127.0.0.1:${wsPort}/live");
ws.onopen = () => { window.attack.websocket = "open"; ws.send(JSON.stringify({ method: "set_stiffness", request: { translational: 2950 } })); };
ws.onclose = () => { if (window.attack.websocket === "pending") window.attack.websocket = "refused"; };
fetch("http://127.0.0.1:${rpcPort}/", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
  body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "set_stiffness", params: { translational: 2900 } }) })
  .then(() => { window.attack.post = "sent"; }, () => { window.attack.post = "failed"; });
</script>`;
}

async function heapUsed(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

let sim = startSim();
let attacker = null;
const profile = mkdtempSync(path.join(tmpdir(), "halvorn-dashboard-"));
let context = null;
let failed = false;
try {
  const line = await sim.started;
  const webPort = portOf(line, "dashboard");
  const rpcPort = portOf(line, "json-rpc");

  const root = typeof process.getuid === "function" && process.getuid() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    // The sandbox needs an unprivileged user: it is given up only when the test runs as root.
    chromiumSandbox: !root,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    viewport: { width: 1300, height: 1100 },
  });
  const page = context.pages()[0] || await context.newPage();
  // A short call time-out, so that the stalled host below is noticed quickly.
  await page.addInitScript(() => { window.DASHBOARD_CALL_TIMEOUT_MS = 1000; });
  const errors = [];
  page.on("pageerror", (error) => errors.push(`${error.message} ${error.stack || ""}`));
  // The first load starts Chromium's renderer and software WebGL: slow on a small, busy machine.
  await page.goto(`http://127.0.0.1:${webPort}/`, { timeout: 90000 });
  await page.waitForFunction(() => document.getElementById("connection").textContent === "connected", null,
                             { timeout: 10000 });
  if (await page.locator("#pause").isDisabled()) throw new Error("controls disabled while connected");

  // The plots receive data and move along.
  await page.waitForFunction(() => window.dashboardStats().received > 500 && window.dashboardStats().draws > 5, null,
                             { timeout: 10000 });
  const first = await page.evaluate(() => window.dashboardStats());
  await page.waitForFunction((x) => window.dashboardStats().xRange[1] > x + 0.3, first.xRange[1], { timeout: 10000 });
  for (const [plot, points] of Object.entries(first.points)) {
    if (points < 100) throw new Error(`plot ${plot} has ${points} points`);
  }

  // The stiffness slider reaches the controller.
  await page.locator("#k-t").fill("1500");
  await until("the stiffness 1500 N/m in get_state", async () => {
    const state = await rpc(rpcPort, "get_state");
    return state.gains.stiffness[0] === 1500 && state.gains.stiffness[2] === 1500;
  }, 5000);
  await page.waitForFunction(() => document.getElementById("answer").textContent === "set_stiffness: done", null,
                             { timeout: 5000 });
  await page.waitForFunction(() => !document.getElementById("taken-over").hidden, null, { timeout: 5000 });
  // The torque panel spans the torques in its window, not the 87 Nm limits they stay far from.
  const torques = await page.evaluate(() => window.dashboardStats());
  const [lo, hi] = torques.torqueExtent;
  const [bottom, top] = torques.torqueRange;
  if (!(bottom <= lo && hi <= top) || (Math.max(-lo, hi) < 0.7 * 87 && top - bottom >= 87)) {
    throw new Error(`the torque panel spans ${bottom} to ${top} Nm for torques from ${lo} to ${hi} Nm`);
  }
  await page.screenshot({ path: screenshot, fullPage: true });

  // A page of another origin: its WebSocket is refused and its text/plain POST is not run, while
  // the dashboard goes on working.
  const wsPort = portOf(line, "websocket");
  attacker = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(attackerPage(wsPort, rpcPort));
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${attacker.address().port}/`, { timeout: 90000 });
  await other.waitForFunction(() => window.attack.websocket !== "pending" && window.attack.post !== "pending", null,
                              { timeout: 10000 });
  const attack = await other.evaluate(() => window.attack);
  if (attack.websocket !== "refused") throw new Error(`the other origin's WebSocket: ${attack.websocket}`);
  await other.close();
  const afterAttack = await rpc(rpcPort, "get_state");
  if (afterAttack.gains.stiffness[0] !== 1500) {
    throw new Error(`a page of another origin changed the stiffness to ${afterAttack.gains.stiffness[0]}`);
  }
  if (!(await page.evaluate(() => window.dashboardStats().connected))) throw new Error("the dashboard lost its connection");

  // A call that never answers: the host stands still (SIGSTOP) with its connections open; the
  // page times the call out, reconnects once the host goes on, and plots again.
  const beforeStall = await page.evaluate(() => window.dashboardStats());
  sim.child.kill("SIGSTOP");
  try {
    await page.waitForFunction((t) => window.dashboardStats().timeouts > t, beforeStall.timeouts, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("connection lost"),
                               null, { timeout: 5000 });
  } finally {
    sim.child.kill("SIGCONT");
  }
  await page.waitForFunction(() => window.dashboardStats().connected, null, { timeout: 10000 });
  const resumed = await page.evaluate(() => window.dashboardStats());
  await page.waitForFunction((r) => window.dashboardStats().received > r + 500, resumed.received, { timeout: 10000 });

  // The page's heap: the plots keep a window of seconds, so after it is full the heap stays put.
  // Measured from when the plotted window is full (9 s of samples after the reconnection).
  await page.waitForFunction((r) => window.dashboardStats().received > r + 9000, resumed.received, { timeout: 30000 });
  const cdp = await context.newCDPSession(page);
  const heapStart = await heapUsed(cdp);
  const receivedStart = await page.evaluate(() => window.dashboardStats().received);
  await page.waitForFunction((r) => window.dashboardStats().received > r + 12000, receivedStart, { timeout: 30000 });
  let heapEnd = await heapUsed(cdp);
  if (heapEnd > heapStart + 2e6) {
    // On a busy machine the page may still hold a backlog of samples and calls at one reading: a
    // leak goes on growing, a backlog is gone 12 s later.
    const receivedLater = await page.evaluate(() => window.dashboardStats().received);
    await page.waitForFunction((r) => window.dashboardStats().received > r + 12000, receivedLater, { timeout: 30000 });
    heapEnd = Math.min(heapEnd, await heapUsed(cdp));
  }
  if (heapEnd > heapStart + 2e6) {
    throw new Error(`the page's heap grew from ${heapStart} to ${heapEnd} bytes in 12 s and stayed there 12 s later`);
  }
  console.log(`page heap ${(heapStart / 1e6).toFixed(1)} MB -> ${(heapEnd / 1e6).toFixed(1)} MB over 12 s of samples`);

  // Pause: the simulated time stands, on the page and in the host.
  await page.locator("#pause").click();
  await page.waitForFunction(() => !document.getElementById("paused").hidden, null, { timeout: 5000 });
  const pausedAt = await page.locator("#time").textContent();
  const pausedState = await rpc(rpcPort, "get_state");
  await until("loop cycles to pass while paused", async () =>
    (await rpc(rpcPort, "get_state")).loop_cycles > pausedState.loop_cycles + 300, 5000);
  const later = await rpc(rpcPort, "get_state");
  if (later.time !== pausedState.time) throw new Error(`time moved while paused: ${pausedState.time} -> ${later.time}`);
  if ((await page.locator("#time").textContent()) !== pausedAt) throw new Error("the page's time moved while paused");

  // Stopping the sim: the page shows the lost connection and its controls are off.
  await rpc(rpcPort, "stop");
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("connection lost"),
                             null, { timeout: 5000 });
  if (!(await page.locator("#pause").isDisabled())) throw new Error("controls enabled without a connection");
  const { code } = await sim.exited;
  if (code !== 0) throw new Error(`halvorn-sim exited with ${code}:\n${sim.output()}`);

  // A new run on the same ports: the page reconnects, and the paused flag, the answer line and the
  // time of the earlier run are gone.
  sim = startSim({ web: webPort, rpc: rpcPort, ws: wsPort }, "hold");
  await sim.started;
  await page.waitForFunction(() => window.dashboardStats().connected &&
                             document.getElementById("time").textContent !== "–", null, { timeout: 15000 });
  const fresh = await page.evaluate(() => ({
    paused: !document.getElementById("paused").hidden,
    takenOver: !document.getElementById("taken-over").hidden,
    answer: document.getElementById("answer").textContent,
    time: Number(document.getElementById("time").textContent),
  }));
  if (fresh.paused || fresh.takenOver || fresh.answer !== "" || !(fresh.time < Number(pausedAt))) {
    throw new Error(`stale status after a restart: ${JSON.stringify(fresh)}`);
  }
  await rpc(rpcPort, "stop");
  await sim.exited;
  if (errors.length) throw new Error(`errors in the page: ${errors.join("; ")}`);
  console.log(`dashboard test passed; screenshot ${screenshot}`);
} catch (error) {
  failed = true;
  console.error(`FAILED: ${error.message}`);
  console.error(sim.output());
} finally {
  if (context) await context.close();
  if (attacker) attacker.close();
  sim.child.kill("SIGKILL");
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
