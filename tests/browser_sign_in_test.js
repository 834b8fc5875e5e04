// Real-browser sign-in: starts the simulator and a node host on free ports,
// drives headless Chromium through the login page, and checks that it lands on
// the listener dashboard with the user's name. Exit status 0 on success.
// Usage: node browser_sign_in_test.js --node-host BIN --platform-sim BIN --source DIR
"use strict";
const { startNodeHost, launchChromium, run } = require("./browser_support");

async function main() {
  const base = await startNodeHost("browser-user", "open-sesame");

  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);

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

run(main);
