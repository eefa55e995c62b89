// The dashboard's 3-D view in a real browser: starts halvorn-sim --serve, opens its page in
// headless Chromium (software WebGL) driven by Playwright, and checks that the view draws, that it
// got the scene, that its pixels change as the arm moves, that a contact force is drawn as an
// arrow with its size, that the default camera sees the MuJoCo arm's press and its force, and that
// a browser without WebGL gets a message in its place; saves screenshots of the view (on kdl, and on
// mujoco beside it as NAME_mujoco.png).
//
// usage: node sim_live_view3d.mjs HALVORN_SIM WEB_DIR SCREENSHOT.png
// Exit status 0 on success, 1 on a failure, 77 (skipped) when Chromium or web/node_modules is absent.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { portOf, rpc, setUp, startSim as start, until } from "./browser_support.mjs";

const { simPath, webDir, screenshot, executablePath, chromium } = setUp("sim_live_view3d.mjs", ["uplot", "three"]);

// The sim holding the start pose: the arm moves only when the test tells it to; or playing a
// scenario on another arm.
function startSim(...scenario) {
  return start(simPath, ["--serve", "--web-port", "0", "--rpc-port", "0", "--ws-port", "0", "--web-dir", webDir,
                         ...scenario]);
}

// The share of sampled pixels that differ from the background (the most common colour), and the
// share that differ between two samples of the same canvas; a pixel differs when one of its
// channels does by more than 8.
function differs(a, b, i) {
  return Math.abs(a[i] - b[i]) > 8 || Math.abs(a[i + 1] - b[i + 1]) > 8 || Math.abs(a[i + 2] - b[i + 2]) > 8;
}
function drawnShare(sample) {
  const counts = new Map();
  for (let i = 0; i < sample.rgb.length; i += 3) {
    const key = sample.rgb.slice(i, i + 3).join(",");
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  const background = [...counts.entries()].sort((x, y) => y[1] - x[1])[0][0].split(",").map(Number);
  let drawn = 0;
  for (let i = 0; i < sample.rgb.length; i += 3) {
    if (differs(sample.rgb.slice(i, i + 3), background, 0)) drawn++;
  }
  return drawn / (sample.rgb.length / 3);
}
function changedShare(a, b) {
  if (a.rgb.length !== b.rgb.length) throw new Error("the canvas changed size between the samples");
  let changed = 0;
  for (let i = 0; i < a.rgb.length; i += 3) if (differs(a.rgb, b.rgb, i)) changed++;
  return changed / (a.rgb.length / 3);
}

// Waits in the page for fn(arg) to hold; a time-out names what was awaited. Generous deadlines:
// the machine may be loaded, and software WebGL is slow.
async function pageUntil(page, what, fn, arg = null, timeoutMs = 20000) {
  try {
    await page.waitForFunction(fn, arg, { timeout: timeoutMs });
  } catch (error) {
    throw new Error(`timed out waiting for ${what}: ${error.message.split("\n")[0]}`);
  }
}

const sim = startSim();
const profile = mkdtempSync(path.join(tmpdir(), "halvorn-view3d-"));
let mujoco = null;
let context = null;
let plainBrowser = null;
let failed = false;
try {
  const line = await sim.started;
  const webPort = portOf(line, "dashboard");
  const rpcPort = portOf(line, "json-rpc");

  const root = typeof process.getuid === "function" && process.getuid() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: !root,
    // WebGL without a GPU: ANGLE on SwiftShader, the software renderer Chromium ships.
    args: ["--headless", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1500, height: 1100 },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  // The first load starts Chromium's renderer and software WebGL: slow on a small, busy machine.
  await page.goto(`http://127.0.0.1:${webPort}/`, { timeout: 90000 });
  await pageUntil(page, "the view's module", () => window.view3d !== undefined);
  const webgl = await page.evaluate(() => window.view3d.stats().webgl);
  if (!webgl) {
    // No WebGL in this browser: the view must say so on the page, and the test cannot pass.
    const message = await page.locator("#view3d-box .view3d-message").textContent();
    throw new Error(`no WebGL in headless Chromium; the page shows: ${message}`);
  }

  // The view draws the state and has the scene (none on kdl).
  await pageUntil(page, "the first state and the scene drawn", () => {
    const s = window.view3d.stats();
    return s.drawing && s.lastCycle > 100 && s.sceneBoxes !== null;
  });
  const stats = await page.evaluate(() => window.view3d.stats());
  if (stats.sceneBoxes !== 0) throw new Error(`the kdl arm's scene has ${stats.sceneBoxes} boxes on the page`);
  const before = await page.evaluate(() => window.view3d.sample(4));
  const drawn = drawnShare(before);
  // The arm, the grid and the axes cover a few per cent of the canvas at least; all of it would
  // mean a failed clear.
  if (!(drawn > 0.01 && drawn < 0.9)) throw new Error(`${(100 * drawn).toFixed(2)} % of the canvas drawn`);

  // The same state drawn twice gives the same pixels: the change below is the arm's motion.
  const again = await page.evaluate(() => window.view3d.sample(4));
  const still = changedShare(before, again);
  if (still > 0.001) throw new Error(`${(100 * still).toFixed(2)} % of the pixels changed with the arm at rest`);

  // Move the target 12 cm sideways and wait until the arm is there and the view has drawn it.
  const start = await rpc(rpcPort, "get_state");
  await rpc(rpcPort, "set_target", { position: [0, 0.12, 0], rotation: null, relative: true });
  const goalY = start.pose_measured[1][3] + 0.12;
  await until("the arm at the new target", async () => {
    const s = await rpc(rpcPort, "get_state");
    return !s.target_moving && Math.abs(s.pose_measured[1][3] - goalY) < 2e-3;
  }, 20000);
  const arrived = (await rpc(rpcPort, "get_state")).cycle;
  await pageUntil(page, "the arrived state drawn", (c) => window.view3d.stats().lastCycle > c, arrived);
  const after = await page.evaluate(() => window.view3d.sample(4));
  const changed = changedShare(before, after);
  if (changed < 0.002) throw new Error(`only ${(100 * changed).toFixed(3)} % of the pixels changed as the arm moved`);

  // A contact force (none on the KDL arm): the latest state again with 30 N on the tool, drawn and
  // read back in one go, before the view's next poll draws the real one.
  const pressed = await page.evaluate(async () => {
    const state = await new Promise((resolve) => {
      const c = window.view3d.connection;
      c.call("get_state").then(resolve);
    });
    window.view3d.showState(state);
    const plain = window.view3d.sample(2);
    window.view3d.showState({ ...state, contact: { force: [0, -18, -24], torque: [0, 0, 0], count: 2 } });
    const label = document.querySelector("#view3d-box .force-label");
    const withForce = window.view3d.sample(2);
    return { plain, withForce, label: label.hidden ? null : label.textContent, cycle: state.cycle };
  });
  if (pressed.label !== "30.0 N: up -24.0 N, across 18.0 N (2 contacts)") throw new Error(`the force's label reads ${pressed.label}`);
  const arrow = changedShare(pressed.plain, pressed.withForce);
  if (arrow < 0.001) throw new Error(`the force arrow changed only ${(100 * arrow).toFixed(3)} % of the pixels`);

  // The screenshot shows the run itself, with the tool pushed off the target so that both frames
  // show: a state after the made-up one, drawn by the view's poll.
  await rpc(rpcPort, "push", { force: [0, -20, 0], duration: 5, torque: [0, 0, 0] });
  await until("the tool pushed 15 mm off the target", async () => {
    const s = await rpc(rpcPort, "get_state");
    return Math.hypot(...[0, 1, 2].map((r) => s.pose_measured[r][3] - s.pose_desired[r][3])) > 0.015;
  }, 20000);
  const pushed = (await rpc(rpcPort, "get_state")).cycle;
  await pageUntil(page, "the pushed state drawn", (c) => window.view3d.stats().lastCycle > c,
                  Math.max(pushed, pressed.cycle));
  await page.locator("#view3d-box").screenshot({ path: screenshot });
  if (errors.length) throw new Error(`errors in the page: ${errors.join("; ")}`);

  // The MuJoCo arm pressing on the table, held there by a pause: the default camera sees the tool
  // and the tip of the table's push, the label gives the push (up) and no friction (across), and
  // the view's screenshot shows the scene.
  mujoco = startSim("--physics", "mujoco", "press");
  const mujocoLine = await mujoco.started;
  const mujocoRpc = portOf(mujocoLine, "json-rpc");
  await until("the press settled on the table", async () => {
    const s = await rpc(mujocoRpc, "get_state");
    if (s.time > 5.0) throw new Error(`first heard from the press at ${s.time} s, after its steady part`);
    return s.contact.count > 0 && s.time > 2.5;
  }, 30000);
  await rpc(mujocoRpc, "pause");
  const held = await rpc(mujocoRpc, "get_state");
  const mujocoPage = await context.newPage();
  mujocoPage.on("pageerror", (error) => errors.push(error.message));
  await mujocoPage.goto(`http://127.0.0.1:${portOf(mujocoLine, "dashboard")}/`, { timeout: 90000 });
  await pageUntil(mujocoPage, "the press and its scene drawn", (c) => {
    const s = window.view3d.stats();
    return s.lastCycle >= c && s.sceneBoxes > 0 && s.renders > 1;
  }, held.cycle, 60000);
  const seen = await mujocoPage.evaluate(() => {
    const label = document.querySelector("#view3d-box .force-label");
    return { inView: window.view3d.stats().inView, label: label.hidden ? null : label.textContent };
  });
  const push = held.contact.force[2];
  if (!(push > 15 && push < 16.5)) throw new Error(`the press pushes with ${push} N`);
  if (!/^1[56]\.\d N: up 1[56]\.\d N, across 0\.\d N \(1 contact\)$/.test(seen.label || "")) {
    throw new Error(`the press's force label reads ${seen.label}`);
  }
  if (!seen.inView.tool || !seen.inView.forceTip) {
    throw new Error(`the default camera does not see the press: ${JSON.stringify(seen.inView)}`);
  }
  await mujocoPage.locator("#view3d-box").screenshot({ path: screenshot.replace(/\.png$/, "_mujoco.png") });
  await rpc(mujocoRpc, "stop");
  const mujocoExit = await mujoco.exited;
  if (mujocoExit.code !== 0) throw new Error(`halvorn-sim on mujoco exited with ${mujocoExit.code}:\n${mujoco.output()}`);
  if (errors.length) throw new Error(`errors in the page: ${errors.join("; ")}`);

  // A browser without WebGL: the view says so where it would be, and the plots go on.
  plainBrowser = await chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: !root,
    args: ["--headless", "--disable-3d-apis", "--disable-quic", "--no-first-run"],
  });
  const plain = await plainBrowser.newPage();
  await plain.goto(`http://127.0.0.1:${webPort}/`, { timeout: 90000 });
  await pageUntil(plain, "the view's module without WebGL", () => window.view3d !== undefined);
  const fallback = await plain.evaluate(() => ({
    webgl: window.view3d.stats().webgl,
    canvases: document.querySelectorAll("#view3d-box canvas").length,
    message: document.querySelector("#view3d-box .view3d-message")?.textContent ?? null,
  }));
  if (fallback.webgl || fallback.canvases !== 0 || !/unavailable.*no WebGL/.test(fallback.message || "")) {
    throw new Error(`without WebGL the view shows ${JSON.stringify(fallback)}`);
  }
  await pageUntil(plain, "the plots without WebGL", () => window.dashboardStats().received > 100);
  await rpc(rpcPort, "stop");
  const { code } = await sim.exited;
  if (code !== 0) throw new Error(`halvorn-sim exited with ${code}:\n${sim.output()}`);
  console.log(`3-D view test passed: ${(100 * drawn).toFixed(1)} % of the canvas drawn, ` +
              `${(100 * changed).toFixed(1)} % changed by the move, ${(100 * arrow).toFixed(1)} % by a force arrow; ` +
              `screenshot ${screenshot}`);
} catch (error) {
  failed = true;
  console.error(`FAILED: ${error.message}`);
  console.error(sim.output());
  if (mujoco) console.error(mujoco.output());
} finally {
  if (context) await context.close();
  if (plainBrowser) await plainBrowser.close();
  sim.child.kill("SIGKILL");
  if (mujoco) mujoco.child.kill("SIGKILL");
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
