// A stdio MCP server that relays every message, unchanged, to a Streamable
// HTTP MCP server and back, built on the official SDK's two transports. It
// lets a stdio-only client be checked by peers that serve HTTP only.
// Usage: node http_relay.mjs URL
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const http = new StreamableHTTPClientTransport(new URL(process.argv[2]));
const stdio = new StdioServerTransport();

http.onmessage = (message) => {
  // The HTTP transport sends the agreed version in a header once it knows it;
  // the SDK's own client tells it after the handshake, so the relay does too.
  const version = message?.result?.protocolVersion;
  if (typeof version === "string") http.setProtocolVersion(version);
  stdio.send(message).catch((e) => console.error("relay: to stdio:", e));
};
http.onerror = (e) => console.error("relay: http:", String(e));

stdio.onmessage = (message) => {
  http.send(message).catch((e) => {
    // A request that cannot be delivered still gets an answer.
    if (message.method !== undefined && message.id !== undefined)
      stdio.send({ jsonrpc: "2.0", id: message.id, error: { code: -32603, message: "relay: " + String(e) } });
  });
};
stdio.onclose = async () => {
  await http.close().catch(() => {});
  process.exit(0);
};

await http.start();
await stdio.start();
process.stdin.on("end", () => stdio.close());
