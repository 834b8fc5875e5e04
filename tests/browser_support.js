// What the real-browser tests share: their arguments (--node-host BIN
// --platform-sim BIN --source DIR), a work folder and child processes that end
// with the test, free ports, and headless Chromium.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const net = require("net");

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const source = path.resolve(args.source || path.join(__dirname, ".."));
const { chromium } = require(path.join(source, "node_modules", "playwright-core"));

const children = [];
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vt-browser-"));
process.on("exit", () => {
  for (const c of children) { try { process.kill(-c.pid, "SIGKILL"); } catch (_) {} }
  fs.rmSync(work, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on("error", reject);
  });
}

// Starts a program in its own process group; resolves once its output matches readyLine.
function start(bin, argv, options, readyLine) {
  const child = spawn(bin, argv, Object.assign({ detached: true, stdio: ["ignore", "pipe", "pipe"] }, options));
  children.push(child);
  let output = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(bin + " did not start:\n" + output)), 20000);
    const onData = (d) => {
      output += d.toString();
      const m = output.match(readyLine);
      if (m) { clearTimeout(timer); resolve({ child, match: m }); }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(bin + " exited with " + code + ":\n" + output)));
  });
}

function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Starts the simulator seeded with one user, and a node host whose outside
// services are the simulator's (plus extraEnv, which may use the simulator's
// address). Resolves to the node host's base URL.
async function startNodeHost(username, accessCode, extraEnv) {
  const seed = { auth_users: [{ username, access_code: accessCode,
    person: { person_id: "p-" + username, person_token: "pt-" + username } }] };
  fs.writeFileSync(path.join(work, "seed.json"), JSON.stringify(seed));
  const sim = await start(args["platform-sim"], ["--port", "0", "--seed", path.join(work, "seed.json")], {},
    /platform-sim listening on (http:\/\/\S+)/);
  const simUrl = sim.match[1];
  const port = await freePort();
  const env = Object.assign({}, process.env, {
    ENTERPRISE_AUTH_BASE_URL: simUrl + "/auth",
    BREVANE_CREDENTIALS_BASE_URL: simUrl + "/brevane-cred",
    NODE_HOST_APP_DIR: source,
    SECRET_KEY: "browser-test-secret",
    NODE_HOST_DATA_DIR: path.join(work, "data"),
  }, extraEnv ? extraEnv(simUrl) : {});
  await start(args["node-host"], ["--port", String(port)], { cwd: work, env }, /Node host running on/);
  return "http://127.0.0.1:" + port;
}

// Runs the test's main and ends the process with its outcome.
function run(main) {
  main().then(() => process.exit(0), (e) => { console.error(e.stack || String(e)); process.exit(1); });
}

module.exports = { startNodeHost, launchChromium, run };
