// The reference side of bench-mcp: the official TypeScript client doing one
// MCP task per "go" line on standard input (spawn the server, initialize,
// list tools, call read_text_file, close) and printing its time in
// milliseconds, measured inside this process so that its own start is not
// counted. Usage: node mcp_sdk_task.mjs FILE COMMAND [ARGS...]
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [file, command, ...args] = process.argv.slice(2);

async function oneTask() {
  const began = performance.now();
  const transport = new StdioClientTransport({ command, args, stderr: "pipe" });
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  await client.listTools();
  const result = await client.callTool({ name: "read_text_file", arguments: { path: file } });
  await client.close();
  if (result.isError) throw new Error(JSON.stringify(result.content));
  return performance.now() - began;
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() !== "go") continue;
  try {
    console.log((await oneTask()).toFixed(3));
  } catch (e) {
    console.log("error " + String(e).replace(/\n/g, " "));
  }
}
