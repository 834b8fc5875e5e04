// Standard input and output of the peer scripts: one JSON document each way.
"use strict";

function readJsonStdin() {
  return new Promise((resolve, reject) => {
    let text = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (d) => { text += d; });
    process.stdin.on("end", () => {
      try { resolve(JSON.parse(text)); } catch (e) { reject(e); }
    });
    process.stdin.on("error", reject);
  });
}

// Runs main(input) and prints its result; any failure is printed to standard
// error with exit status 1.
function runPeer(main) {
  readJsonStdin()
    .then(main)
    .then((out) => { process.stdout.write(JSON.stringify(out) + "\n"); })
    .catch((e) => { process.stderr.write(String((e && e.stack) || e) + "\n"); process.exit(1); });
}

module.exports = { runPeer };
