// Real-browser sign-in: starts the simulator and a node host on free ports,
// drives headless Chromium through the login page, and checks that it lands on
// the listener dashboard with the user's name. Exit status 0 on success.
// Usage: node browser_sign_in_test.js --node-host BIN --platform-sim BIN --source DIR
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
function cleanup() {
  for (const c of children) { try { process.kill(-c.pid, "SIGKILL"); } catch (_) {} }
  fs.rmSync(work, { recursive: true, force: true });
}
process.on("exit", cleanup);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on("error", reject);
  });
}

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

async function main() {
  const seed = { auth_users: [{ username: "browser-user", access_code: "open-sesame",
    person: { person_id: "p-browser", person_token: "pt-browser" } }] };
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
  });
  await start(args["node-host"], ["--port", String(port)], { cwd: work, env }, /Node host running on/);

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    const base = "http://127.0.0.1:" + port;

    // A wrong code shows the flashed message on the login page.
    await page.goto(base + "/");
    await page.fill("#username", "browser-user");
    await page.fill("#access_code", "wrong");
    await Promise.all([page.waitForNavigation(), page.click("#sign-in")]);
    const flash = await page.textContent(".flash");
    if (!flash.includes("Invalid username or access code")) throw new Error("unexpected flash: " + flash);

    await page.fill("#username", "browser-user");
    await page.fill("#access_code", "open-sesame");
    await Promise.all([page.waitForURL(base + "/listener"), page.click("#sign-in")]);
    const shown = await page.textContent("#username");
    if (shown.trim() !== "browser-user") throw new Error("listener shows user " + shown);
    // The dashboard's polling answers (whatever the node API says) without breaking the page.
    await page.waitForFunction(() => !document.querySelector("#node-status").textContent.includes("Waiting"));
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === "session");
    if (!session || !session.httpOnly || session.sameSite !== "Lax") throw new Error("session cookie: " + JSON.stringify(session));
    console.log("signed in through the login page and reached the listener dashboard");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || String(e)); process.exit(1); });
