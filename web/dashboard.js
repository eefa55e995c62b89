// The live dashboard: talks to halvorn-sim --serve over its WebSocket server (one request at a
// time per message, answers in order), polls every cycle's sample at 20 Hz and plots the last
// seconds with uPlot; the controls call the host's methods. Shows a lost connection and reconnects.
"use strict";

const WINDOW_SECONDS = 8;         // plotted span
const HISTORY_PERIOD_MS = 50;     // 20 Hz: get_history returns every sample since the last poll
const STATE_PERIOD_MS = 200;
const RECONNECT_MS = 1000;
const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"];

const el = (id) => document.getElementById(id);

// ---- the connection ----

class Connection {
  constructor(url, onOpen, onLost) {
    this.url = url;
    this.onOpen = onOpen;
    this.onLost = onLost;
    this.pending = [];  // answers come back in the order of the requests
    this.open = false;
    this.connect();
  }

  connect() {
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.open = true;
      this.onOpen();
    };
    socket.onmessage = (event) => {
      const waiter = this.pending.shift();
      if (!waiter) return;
      let answer;
      try {
        answer = JSON.parse(event.data);
      } catch (error) {
        waiter.reject(error);
        return;
      }
      if (answer.error) waiter.reject(new Error(String(answer.result)));
      else waiter.resolve(answer.result);
    };
    socket.onclose = () => {
      const was = this.open;
      this.open = false;
      for (const waiter of this.pending.splice(0)) waiter.reject(new Error("connection lost"));
      this.onLost(was);
      setTimeout(() => this.connect(), RECONNECT_MS);
    };
    socket.onerror = () => {};  // onclose follows and reports it
  }

  call(method, request = null) {
    if (!this.open) return Promise.reject(new Error("not connected"));
    return new Promise((resolve, reject) => {
      this.pending.push({ resolve, reject });
      this.socket.send(JSON.stringify({ method, request }));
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

const positionSeries = [];
["x", "y", "z"].forEach((axis, i) => {
  positionSeries.push(series(`${axis} desired`, COLOURS[i], true));
  positionSeries.push(series(`${axis} measured`, COLOURS[i], false));
});
const errorSeries = ["x", "y", "z"].map((a, i) => series(`along ${a} [mm]`, COLOURS[i], false))
  .concat(["x", "y", "z"].map((a, i) => series(`about ${a} [mrad]`, COLOURS[i + 3], true)));
const torqueSeries = COLOURS.map((c, j) => series(`joint ${j + 1}`, c, false))
  .concat([series("+limit 1-4", "#555", true), series("−limit 1-4", "#555", true),
           series("+limit 5-7", "#aaa", true), series("−limit 5-7", "#aaa", true)]);
const relaySeries = [series("translational", COLOURS[0], false), series("rotational", COLOURS[1], true)];

const plots = {
  position: { plot: makePlot(el("plot-position"), positionSeries, "m"), data: new Columns(1 + positionSeries.length) },
  error: { plot: makePlot(el("plot-error"), errorSeries, "mm, mrad"), data: new Columns(1 + errorSeries.length) },
  torque: { plot: makePlot(el("plot-torque"), torqueSeries, "Nm"), data: new Columns(1 + torqueSeries.length) },
  relay: { plot: makePlot(el("plot-relay"), relaySeries, "on", { height: 130, y: { range: [-0.1, 1.1] }, ySplits: [0, 1] }),
           data: new Columns(1 + relaySeries.length) },
};

// ---- the state of the page ----

const page = {
  connection: null,
  next: null,            // the next cycle to ask get_history for
  received: 0,           // samples received since the page opened
  lastTime: null,        // simulated time of the latest sample
  limits: [0, 0, 0, 0, 0, 0, 0],
  historyBusy: false,
  stateBusy: false,
  draws: 0,
};

// What the browser test reads: how much data came in and how far the plots moved.
window.dashboardStats = () => ({
  connected: page.connection ? page.connection.open : false,
  received: page.received,
  lastTime: page.lastTime,
  draws: page.draws,
  points: Object.fromEntries(Object.entries(plots).map(([k, p]) => [k, p.data.columns[0].length])),
  xRange: [plots.position.plot.scales.x.min, plots.position.plot.scales.x.max],
});

function addSample(s) {
  const t = s.time;
  const limitLo = Math.max(...page.limits.slice(0, 4));
  const limitHi = Math.max(...page.limits.slice(4));
  plots.position.data.push([t, s.desired[0], s.measured[0], s.desired[1], s.measured[1], s.desired[2], s.measured[2]]);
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

async function pollHistory() {
  const c = page.connection;
  if (!c || !c.open || page.historyBusy) return;
  page.historyBusy = true;
  try {
    if (page.next === null) {
      // Where the run is, and its limits before the first samples are plotted against them.
      const state = await c.call("get_state");
      showState(state);
      page.next = Math.max(0, state.cycle - 1000 * WINDOW_SECONDS);
    }
    const answer = await c.call("get_history", { since: page.next, max_count: 5000 });
    answer.samples.forEach(addSample);
    page.next = answer.next;
    if (answer.samples.length) redraw();
  } catch (error) {
    // A lost connection shows in the status; anything else in the answer line.
    if (c.open) el("answer").textContent = `get_history: ${error.message}`;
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
  el("fault").hidden = !s.fault;
  el("fault").textContent = s.fault ? `stopped: ${s.fault} at ${s.fault_time.toFixed(3)} s (reset)` : "";
  page.limits = s.gains.torque_limit;
  const k = s.gains.stiffness;
  el("k-t-value").textContent = k[0];
  el("k-r-value").textContent = k[3];
  // The sliders follow the host unless the user holds one.
  if (document.activeElement !== el("k-t")) el("k-t").value = k[0];
  if (document.activeElement !== el("k-r")) el("k-r").value = k[3];
  if (window.view3d) window.view3d.showState(s, page.connection);
}

async function pollState() {
  const c = page.connection;
  if (!c || !c.open || page.stateBusy) return;
  page.stateBusy = true;
  try {
    showState(await c.call("get_state"));
  } catch (error) {
    if (c.open) el("answer").textContent = `get_state: ${error.message}`;
  } finally {
    page.stateBusy = false;
  }
}

// ---- the controls ----

function control(id, event, method, request) {
  el(id).addEventListener(event, async () => {
    const c = page.connection;
    const args = typeof request === "function" ? request() : request;
    try {
      await c.call(method, args);
      el("answer").textContent = `${method}: done`;
      pollState();
    } catch (error) {
      el("answer").textContent = `${method}: ${error.message}`;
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

function setConnected(connected) {
  const status = el("connection");
  status.textContent = connected ? "connected" : "connection lost: reconnecting…";
  status.className = `status ${connected ? "connected" : "lost"}`;
}

async function start() {
  const config = await (await fetch("/config.json")).json();
  const url = `ws://${location.hostname}:${config.websocket_port}${config.websocket_path}`;
  page.connection = new Connection(url, () => {
    setConnected(true);
    // A new run may have started: ask where it is, and plot from there.
    page.next = null;
    for (const p of Object.values(plots)) p.data.clear();
    if (window.view3d) window.view3d.connected();
  }, () => setConnected(false));
  setInterval(pollHistory, HISTORY_PERIOD_MS);
  setInterval(pollState, STATE_PERIOD_MS);
}

start().catch((error) => {
  el("connection").textContent = `cannot start: ${error.message}`;
});
