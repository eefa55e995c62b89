// What the browser tests of the dashboard share: their command line, the skip when Chromium or the
// page's packages are absent, starting halvorn-sim --serve and reading its ports, a JSON-RPC call
// and waiting for a condition with a deadline.
import { spawn, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

export const SKIP = 77;

function chromiumOnPath() {
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

// The paths of the command line (HALVORN_SIM WEB_DIR SCREENSHOT.png), Chromium and Playwright;
// exits 1 on a wrong command line and 77 when Chromium or one of the needed packages is missing.
export function setUp(program, packages) {
  const args = process.argv.slice(2);
  if (args.length < 3) {
    console.error(`usage: node ${program} HALVORN_SIM WEB_DIR SCREENSHOT.png`);
    process.exit(1);
  }
  const [simPath, webDir, screenshot] = args.slice(0, 3).map((p) => path.resolve(p));
  const executablePath = chromiumOnPath();
  if (!executablePath) {
    console.log("SKIP: no chromium on PATH (scripts/install-deps installs it)");
    process.exit(SKIP);
  }
  for (const needed of ["playwright-core", ...packages]) {
    if (!existsSync(path.join(webDir, "node_modules", needed))) {
      console.log(`SKIP: ${webDir}/node_modules/${needed} is missing (run npm ci there; scripts/test does)`);
      process.exit(SKIP);
    }
  }
  const { chromium } = createRequire(path.join(webDir, "package.json"))("playwright-core");
  return { simPath, webDir, screenshot, executablePath, chromium };
}

// The sim started with the arguments, its output collected; `started` resolves with its start line.
export function startSim(simPath, args) {
  const child = spawn(simPath, args, { stdio: ["ignore", "pipe", "pipe"] });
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

// The port of one server in the start line ("json-rpc 8081", "dashboard http://127.0.0.1:8080/").
export function portOf(line, name) {
  const m = line.match(new RegExp(`${name} (?:http://[^ ]*:)?([0-9]+)`));
  if (!m) throw new Error(`no ${name} port in: ${line}`);
  return Number(m[1]);
}

// One JSON-RPC call with a deadline; the result, or an error. (Methods without arguments take no
// named parameters: the default params are the empty array.)
export async function rpc(port, method, params = []) {
  let answer;
  try {
    const response = await fetch(`http://127.0.0.1:${port}/`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
      signal: AbortSignal.timeout(5000),
    });
    answer = await response.json();
  } catch (error) {
    // fetch says only "fetch failed": the cause tells a refused or reset connection from others.
    if (error.name === "TimeoutError") throw new Error(`${method}: timed out after 5 s`);
    const cause = error.cause ? ` (${error.cause.code ?? ""} ${error.cause.message ?? ""})` : "";
    throw new Error(`${method}: refused or cut off: ${error.message}${cause}`);
  }
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

// Resolves once the condition holds; throws when the deadline passes first.
export async function until(what, condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}
