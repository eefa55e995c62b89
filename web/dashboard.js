// The live dashboard: talks to halvorn-sim --serve over its WebSocket server, polls every cycle's
// sample at 20 Hz and plots the last seconds with uPlot; the controls call the host's methods.
// The WebSocket protocol's answers carry no id, so each connection has one call in flight at a
// time (one connection polls, one carries the commands) and every call has a time-out after
// which the page reconnects. Controls work only while connected; what the page shows belongs to
// the current connection's run.
"use strict";

const WINDOW_SECONDS = 8;         // plotted span
const HISTORY_PERIOD_MS = 50;     // 20 Hz: get_history returns every sample since the last poll
const STATE_PERIOD_MS = 200;
const RECONNECT_MS = 1000;
// A call without an answer after this long means the connection is stuck: it is closed and made
// anew. The host answers a command within its 1 s hand-over deadline.
const CALL_TIMEOUT_MS = window.DASHBOARD_CALL_TIMEOUT_MS || 3000;
const MAX_QUEUED = 8;             // calls waiting on one connection; more are refused at once
const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"];

const el = (id) => document.getElementById(id);

// ---- the connections ----

// One WebSocket with one call in flight: the answer that comes is the answer to that call.
class Connection {
  constructor(url, onOpen, onLost) {
    this.url = url;
    this.onOpen = onOpen;
    this.onLost = onLost;
    this.queue = [];       // calls not yet sent
    this.inFlight = null;  // { method, resolve, reject, timer }
    this.open = false;
    this.timeouts = 0;
    this.connect();
  }

  connect() {
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      this.open = true;
      this.onOpen();
      this.sendNext();
    };
    socket.onmessage = (event) => {
      if (socket !== this.socket || !this.inFlight) return;  // a closed socket's late answer
      const call = this.inFlight;
      this.inFlight = null;
      clearTimeout(call.timer);
      let answer;
      try {
        answer = JSON.parse(event.data);
      } catch (error) {
        call.reject(error);
        this.sendNext();
        return;
      }
      if (answer.error) call.reject(new Error(String(answer.result)));
      else call.resolve(answer.result);
      this.sendNext();
    };
    socket.onclose = () => {
      if (socket !== this.socket) return;
      this.lost(new Error("connection lost"));
    };
    socket.onerror = () => {};  // onclose follows and reports it
  }

  // Fails every call of this connection, reports the loss once and connects again.
  lost(error) {
    const was = this.open;
    this.open = false;
    const calls = (this.inFlight ? [this.inFlight] : []).concat(this.queue.splice(0));
    this.inFlight = null;
    for (const call of calls) {
      clearTimeout(call.timer);
      call.reject(error);
    }
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = null;
      try { socket.close(); } catch (e) { /* already closed */ }
    }
    this.onLost(was);
    setTimeout(() => this.connect(), RECONNECT_MS);
  }

  sendNext() {
    if (!this.open || this.inFlight || this.queue.length === 0) return;
    const call = this.queue.shift();
    this.inFlight = call;
    call.timer = setTimeout(() => {
      if (this.inFlight !== call) return;
      this.timeouts++;
      this.lost(new Error(`${call.method}: no answer within ${CALL_TIMEOUT_MS / 1000} s: reconnecting`));
    }, CALL_TIMEOUT_MS);
    this.socket.send(JSON.stringify({ method: call.method, request: call.request }));
  }

  call(method, request = null) {
    if (!this.open) return Promise.reject(new Error("not connected"));
    if (this.queue.length >= MAX_QUEUED) return Promise.reject(new Error("busy: too many calls waiting"));
    return new Promise((resolve, reject) => {
      this.queue.push({ method, request, resolve, reject, timer: null });
      this.sendNext();
    });
  }
}

// ---- the plots ----

// Rolling columns of the samples in the plotted window.
class Columns {
  constructor(count) {
    this.count = count;
    this.clear();
  }
  clear() {
    this.columns = Array.from({ length: this.count }, () => []);
  }
  push(values) {
    values.forEach((v, i) => this.columns[i].push(v));
  }
  trim(latestTime) {
    const t = this.columns[0];
    let drop = 0;
    while (drop < t.length && t[drop] < latestTime - WINDOW_SECONDS) drop++;
    if (drop > 0) this.columns.forEach((c) => c.splice(0, drop));
  }
}

function series(label, colour, dash) {
  return { label, stroke: colour, width: 1.2, dash: dash ? [6, 4] : undefined, points: { show: false } };
}

function makePlot(target, seriesList, yLabel, options = {}) {
  const width = Math.max(400, target.parentElement.clientWidth - 12);
  return new uPlot({
    width,
    height: options.height || 190,
    scales: { x: { time: false }, y: options.y || {} },
    axes: [{ label: "time [s]" }, options.ySplits ? { label: yLabel, splits: () => options.ySplits } : { label: yLabel }],
    series: [{ label: "t" }, ...seriesList],
    legend: { live: false },
  }, Array.from({ length: seriesList.length + 1 }, () => []), target);
}

// Desired dashed, measured solid, and said so in the legend.
const axisSeries = (axis, colour) => [series(`${axis} desired (dashed)`, colour, true),
                                      series(`${axis} measured (solid)`, colour, false)];
const errorSeries = ["x", "y", "z"].map((a, i) => series(`along ${a} [mm] (solid)`, COLOURS[i], false))
  .concat(["x", "y", "z"].map((a, i) => series(`about ${a} [mrad] (dashed)`, COLOURS[i + 3], true)));
const torqueSeries = COLOURS.map((c, j) => series(`joint ${j + 1}`, c, false))
  .concat([series("+limit 1-4", "#555", true), series("−limit 1-4", "#555", true),
           series("+limit 5-7", "#aaa", true), series("−limit 5-7", "#aaa", true)]);
const relaySeries = [series("translational (solid)", COLOURS[0], false), series("rotational (dashed)", COLOURS[1], true)];

// A y range at least 2 * halfSpan wide around the data: uPlot cannot divide a range of (almost)
// no width into ticks, which a held pose gives.
const atLeast = (halfSpan) => ({
  range: (u, min, max) => {
    if (min === null || max === null) return [-halfSpan, halfSpan];
    const mid = (min + max) / 2;
    const half = Math.max(0.55 * (max - min), halfSpan);
    return [mid - half, mid + half];
  },
});

// The torque panel's y range follows the seven torques in the window; a group's limits (joints 1-4,
// 5-7) join it when one of its torques comes within 30 % of them, so that small torques are not
// flattened on a scale of the 87 Nm limits.
const torqueRange = {
  range: (u) => {
    let lo = Infinity;
    let hi = -Infinity;
    const peaks = [0, 0];
    for (let j = 1; j <= 7; j++) {
      for (const v of u.data[j] || []) {
        if (v === null || !Number.isFinite(v)) continue;
        lo = Math.min(lo, v);
        hi = Math.max(hi, v);
        const group = j <= 4 ? 0 : 1;
        peaks[group] = Math.max(peaks[group], Math.abs(v));
      }
    }
    if (lo > hi) return [-1, 1];
    [8, 10].forEach((column, group) => {
      const values = u.data[column] || [];
      const limit = values.length ? values[values.length - 1] : null;
      if (limit && peaks[group] > 0.7 * limit) {
        lo = Math.min(lo, -limit);
        hi = Math.max(hi, limit);
      }
    });
    const mid = (lo + hi) / 2;
    const half = Math.max(0.55 * (hi - lo), 1);
    return [mid - half, mid + half];
  },
};

// The position in one panel per axis, as the offset from the start position in mm: a 3 cm jump
// fills the panel instead of a hair on a scale of metres.
const plots = {
  x: { plot: makePlot(el("plot-x"), axisSeries("x", COLOURS[0]), "x − x₀ [mm]", { height: 140, y: atLeast(1) }), data: new Columns(3) },
  y: { plot: makePlot(el("plot-y"), axisSeries("y", COLOURS[1]), "y − y₀ [mm]", { height: 140, y: atLeast(1) }), data: new Columns(3) },
  z: { plot: makePlot(el("plot-z"), axisSeries("z", COLOURS[2]), "z − z₀ [mm]", { height: 140, y: atLeast(1) }), data: new Columns(3) },
  error: { plot: makePlot(el("plot-error"), errorSeries, "mm, mrad", { y: atLeast(0.1) }), data: new Columns(1 + errorSeries.length) },
  torque: { plot: makePlot(el("plot-torque"), torqueSeries, "Nm", { y: torqueRange }), data: new Columns(1 + torqueSeries.length) },
  relay: { plot: makePlot(el("plot-relay"), relaySeries, "on", { height: 130, y: { range: [-0.1, 1.1] }, ySplits: [0, 1] }),
           data: new Columns(1 + relaySeries.length) },
};

// ---- the state of the page ----

const page = {
  poll: null,            // the connection that polls the state and the history
  command: null,         // the connection that carries the commands
  run: 0,                // counts the connections made: what a call shows belongs to its run
  next: null,            // the next cycle to ask get_history for
  received: 0,           // samples received since the page opened
  lastTime: null,        // simulated time of the latest sample
  start: [0, 0, 0],      // the run's start position, the plots' origin
  limits: [0, 0, 0, 0, 0, 0, 0],
  historyBusy: false,
  stateBusy: false,
  draws: 0,
};

const connected = () => Boolean(page.poll && page.poll.open && page.command && page.command.open);

// What the browser test reads: how much data came in and how far the plots moved.
window.dashboardStats = () => ({
  connected: connected(),
  run: page.run,
  received: page.received,
  lastTime: page.lastTime,
  draws: page.draws,
  timeouts: (page.poll ? page.poll.timeouts : 0) + (page.command ? page.command.timeouts : 0),
  points: Object.fromEntries(Object.entries(plots).map(([k, p]) => [k, p.data.columns[0].length])),
  xRange: [plots.x.plot.scales.x.min, plots.x.plot.scales.x.max],
  torqueRange: [plots.torque.plot.scales.y.min, plots.torque.plot.scales.y.max],
  // The smallest and largest of the seven torques the panel draws now.
  torqueExtent: plots.torque.plot.data.slice(1, 8).flatMap((c) => [...c]).filter(Number.isFinite)
    .reduce(([lo, hi], v) => [Math.min(lo, v), Math.max(hi, v)], [Infinity, -Infinity]),
});

function addSample(s) {
  const t = s.time;
  const limitLo = Math.max(...page.limits.slice(0, 4));
  const limitHi = Math.max(...page.limits.slice(4));
  ["x", "y", "z"].forEach((axis, i) => {
    plots[axis].data.push([t, 1e3 * (s.desired[i] - page.start[i]), 1e3 * (s.measured[i] - page.start[i])]);
  });
  plots.error.data.push([t, ...s.pose_error.slice(0, 3).map((v) => 1e3 * v), ...s.pose_error.slice(3).map((v) => 1e3 * v)]);
  plots.torque.data.push([t, ...s.torque, limitLo, -limitLo, limitHi, -limitHi]);
  plots.relay.data.push([t, s.relay[0] ? 1 : 0, s.relay[1] ? 1 : 0]);
  page.received++;
  page.lastTime = t;
}

function redraw() {
  if (page.lastTime === null) return;
  for (const p of Object.values(plots)) {
    p.data.trim(page.lastTime);
    p.plot.setData(p.data.columns);
  }
  page.draws++;
}

// A status line, unless the run it belongs to has been replaced by a reconnection.
function say(run, text) {
  if (run === page.run) el("answer").textContent = text;
}

async function pollHistory() {
  const c = page.poll;
  if (!connected() || page.historyBusy) return;
  const run = page.run;
  page.historyBusy = true;
  try {
    if (page.next === null) {
      // Where the run is, and its limits before the first samples are plotted against them.
      const state = await c.call("get_state");
      if (run !== page.run) return;
      showState(state);
      page.start = state.start_position;
      page.next = Math.max(0, state.cycle - 1000 * WINDOW_SECONDS);
    }
    const answer = await c.call("get_history", { since: page.next, max_count: 1000 });
    if (run !== page.run) return;
    answer.samples.forEach(addSample);
    page.next = answer.next;
    if (answer.samples.length) redraw();
  } catch (error) {
    // A lost connection shows in the status; anything else in the answer line.
    if (c.open) say(run, `get_history: ${error.message}`);
  } finally {
    page.historyBusy = false;
  }
}

function showState(s) {
  el("time").textContent = s.time.toFixed(3);
  el("cycle").textContent = s.cycle;
  el("misses").textContent = s.deadline_misses;
  el("paused").hidden = !s.paused;
  el("playing").hidden = !s.scenario_playing;
  el("taken-over").hidden = !s.scenario_taken_over;
  el("fault").hidden = !s.fault;
  el("fault").textContent = s.fault ? `stopped: ${s.fault} at ${s.fault_time.toFixed(3)} s (reset)` : "";
  page.limits = s.gains.torque_limit;
  const k = s.gains.stiffness;
  el("k-t-value").textContent = k[0];
  el("k-r-value").textContent = k[3];
  // The sliders follow the host unless the user holds one.
  if (document.activeElement !== el("k-t")) el("k-t").value = k[0];
  if (document.activeElement !== el("k-r")) el("k-r").value = k[3];
  if (window.view3d) window.view3d.showState(s, page.poll);
}

async function pollState() {
  const c = page.poll;
  if (!connected() || page.stateBusy) return;
  const run = page.run;
  page.stateBusy = true;
  try {
    const state = await c.call("get_state");
    if (run === page.run) showState(state);
  } catch (error) {
    if (c.open) say(run, `get_state: ${error.message}`);
  } finally {
    page.stateBusy = false;
  }
}

// The page as it is before the first answer of a run: nothing of an earlier run stays.
function clearRun() {
  page.run++;
  page.next = null;
  page.lastTime = null;
  // The plots keep the earlier run's lines until the first samples of this one replace them
  // (uPlot cannot lay out axes over no data at all).
  for (const p of Object.values(plots)) p.data.clear();
  for (const id of ["time", "cycle", "misses", "k-t-value", "k-r-value"]) el(id).textContent = "–";
  for (const id of ["paused", "playing", "taken-over", "fault"]) el(id).hidden = true;
  el("answer").textContent = "";
}

// ---- the controls ----

const CONTROLS = ["k-t", "k-r", "jump-up", "jump-down", "circle", "push", "pause", "resume", "reset"];

function control(id, event, method, request) {
  el(id).addEventListener(event, async () => {
    if (!connected()) return;
    const run = page.run;
    const args = typeof request === "function" ? request() : request;
    try {
      await page.command.call(method, args);
      say(run, `${method}: done`);
      pollState();
    } catch (error) {
      say(run, `${method}: ${error.message}`);
    }
  });
}

control("k-t", "change", "set_stiffness", () => ({ translational: Number(el("k-t").value) }));
control("k-r", "change", "set_stiffness", () => ({ rotational: Number(el("k-r").value) }));
el("k-t").addEventListener("input", () => { el("k-t-value").textContent = el("k-t").value; });
el("k-r").addEventListener("input", () => { el("k-r-value").textContent = el("k-r").value; });
control("jump-up", "click", "set_target", { position: [0, 0, 0.03], relative: true });
control("jump-down", "click", "set_target", { position: [0, 0, -0.03], relative: true });
control("circle", "click", "circle", { radius: 0.05, period: 4 });
control("push", "click", "push", { force: [0, 10, 0], duration: 1 });
control("pause", "click", "pause", null);
control("resume", "click", "resume", null);
control("reset", "click", "reset", null);

// ---- start ----

function showConnection() {
  const on = connected();
  const status = el("connection");
  status.textContent = on ? "connected" : "connection lost: reconnecting…";
  status.className = `status ${on ? "connected" : "lost"}`;
  for (const id of CONTROLS) el(id).disabled = !on;
}

// A connection (re)opened: a new run may have started, so the page starts over from what it
// asks now. A lost connection takes the other one down too, so that both come back together.
function opened() {
  if (!connected()) return;
  clearRun();
  showConnection();
  if (window.view3d) window.view3d.connected();
}
function lost(other) {
  return () => {
    if (other() && other().open) other().lost(new Error("connection lost"));
    showConnection();
  };
}

async function start() {
  for (const id of CONTROLS) el(id).disabled = true;
  const config = await (await fetch("/config.json", { cache: "no-store" })).json();
  const url = `ws://${location.hostname}:${config.websocket_port}${config.websocket_path}`;
  page.poll = new Connection(url, opened, lost(() => page.command));
  page.command = new Connection(url, opened, lost(() => page.poll));
  setInterval(pollHistory, HISTORY_PERIOD_MS);
  setInterval(pollState, STATE_PERIOD_MS);
}

start().catch((error) => {
  el("connection").textContent = `cannot start: ${error.message}`;
});
