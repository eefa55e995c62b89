// The dashboard in a real browser: starts halvorn-sim --serve, opens its page in headless Chromium
// driven by Playwright, and checks that the plots get data and move, that the stiffness slider
// reaches the controller (read back over JSON-RPC), that pause stops the time, and that stopping
// the sim shows the lost connection; saves a screenshot.
//
// usage: node sim_live_dashboard.mjs HALVORN_SIM WEB_DIR SCREENSHOT.png
// Exit status 0 on success, 1 on a failure, 77 (skipped) when Chromium or web/node_modules is absent.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

const SKIP = 77;
const [simArg, webArg, screenshotArg] = process.argv.slice(2);
if (!simArg || !webArg || !screenshotArg) {
  console.error("usage: node sim_live_dashboard.mjs HALVORN_SIM WEB_DIR SCREENSHOT.png");
  process.exit(1);
}
const [simPath, webDir, screenshot] = [simArg, webArg, screenshotArg].map((p) => path.resolve(p));

function chromiumOnPath() {
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

const executablePath = chromiumOnPath();
if (!executablePath) {
  console.log("SKIP: no chromium on PATH (scripts/install-deps installs it)");
  process.exit(SKIP);
}
if (!existsSync(path.join(webDir, "node_modules", "playwright-core")) ||
    !existsSync(path.join(webDir, "node_modules", "uplot"))) {
  console.log(`SKIP: ${webDir}/node_modules is missing (run npm ci there; scripts/test does)`);
  process.exit(SKIP);
}
const { chromium } = createRequire(path.join(webDir, "package.json"))("playwright-core");

// The sim, its output collected; resolves with its start line.
function startSim() {
  // The step scenario jumps the target at once: the plots have something to show.
  const child = spawn(simPath, ["--serve", "--web-port", "0", "--rpc-port", "0", "--ws-port", "0", "--web-dir", webDir,
                                "step"],
                      { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line within 15 s:\n${output}`)), 15000);
    const take = (chunk) => {
      output += chunk;
      const line = output.split("\n").find((l) => l.includes("halvorn-sim: serving on"));
      if (line) {
        clearTimeout(timer);
        resolve(line);
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("exit", () => reject(new Error(`halvorn-sim ended before serving:\n${output}`)));
  });
  return { child, started, exited, output: () => output };
}

function portOf(line, name) {
  const m = line.match(new RegExp(`${name} (?:http://[^ ]*:)?([0-9]+)`));
  if (!m) throw new Error(`no ${name} port in: ${line}`);
  return Number(m[1]);
}

// One JSON-RPC call with a deadline; the result, or an error. (Methods without arguments take no
// named parameters: the default params are the empty array.)
async function rpc(port, method, params = []) {
  const response = await fetch(`http://127.0.0.1:${port}/`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
    signal: AbortSignal.timeout(5000),
  });
  const answer = await response.json();
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

async function until(what, condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const sim = startSim();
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
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await page.waitForFunction(() => document.getElementById("connection").textContent === "connected", null,
                             { timeout: 10000 });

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

  // Stopping the sim: the page shows the lost connection.
  await rpc(rpcPort, "stop");
  await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("connection lost"),
                             null, { timeout: 5000 });
  const { code } = await sim.exited;
  if (code !== 0) throw new Error(`halvorn-sim exited with ${code}:\n${sim.output()}`);
  await page.screenshot({ path: screenshot, fullPage: true });
  if (errors.length) throw new Error(`errors in the page: ${errors.join("; ")}`);
  console.log(`dashboard test passed; screenshot ${screenshot}`);
} catch (error) {
  failed = true;
  console.error(`FAILED: ${error.message}`);
  console.error(sim.output());
} finally {
  if (context) await context.close();
  sim.child.kill("SIGKILL");
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
