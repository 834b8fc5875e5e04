// The peer side of bench-browser-agent: playwright-core doing the agent's
// step on the same page with the same Chromium (visible, on the benchmark's
// display): the element-list script, a JPEG capture of the viewport and
// filling the first field, STEPS times. Prints one line per step (its time in
// milliseconds, measured inside this process), then "done".
// Usage: node browser_peer_step.mjs URL STEPS WINDOW_WIDTH WINDOW_HEIGHT [CHROMIUM_ARG...]
// The window has the size of the agent's, and the page keeps the viewport
// that window gives (no emulated viewport), as the agent's does.
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const { chromium } = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "node_modules",
                                       "playwright-core"));
const [url, stepsText, width, height, ...extra] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: false,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", `--window-size=${width},${height}`, ...extra],
});
try {
  const context = await browser.newContext({ viewport: null });
  const page = await context.newPage();
  await page.goto(url);
  // A new visible window has no frame to capture for a moment; the steps are
  // timed once it has.
  for (let tries = 0; ; ++tries) {
    try {
      await page.screenshot({ type: "jpeg", quality: 80 });
      break;
    } catch (e) {
      if (tries >= 50) throw e;
      await page.waitForTimeout(100);
    }
  }
  const list = () => Array.from(document.querySelectorAll("a,button,input,select,textarea"))
    .map((e, i) => { e.setAttribute("data-vt-index", String(i)); return e.tagName; });
  for (let i = 0; i < Number(stepsText); ++i) {
    const began = performance.now();
    await page.evaluate(list);
    await page.screenshot({ type: "jpeg", quality: 80 });
    await page.fill('[data-vt-index="0"]', `Name ${i}`);
    console.log((performance.now() - began).toFixed(3));
  }
} finally {
  await browser.close();
}
console.log("done");
