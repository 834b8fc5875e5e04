// Runs the official npm clients of the model services (openai, with its Azure
// client, and @anthropic-ai/sdk) against a base URL and reports what they made
// of each answer, as one JSON document on standard output.
// Input (standard input): {"base_url": "http://127.0.0.1:PORT", "source": DIR,
//   "calls": [{"provider": "openai"|"azure"|"anthropic", "conversation": "hi"|"tools",
//              "max_retries": N, "api_key": "optional, '' for none"}]}
// Output: [{"ok": true, "text": ..., "tool_calls": [{"id", "name", "arguments"}], "stop": ...}
//          | {"ok": false, "class": ..., "status": N, "message": ..., "type": ..., "retry_after": ...}]
"use strict";
const path = require("path");
const { runPeer } = require("./io");


// One conversation in the shapes each service documents: a system line, a user
// turn with an image, the model's tool call and the tool's result.
const weatherSchema = { type: "object", properties: { city: { type: "string" } }, required: ["city"] };

function openaiRequest(conversation, model) {
  const body = model ? { model } : {};
  if (conversation === "hi") return Object.assign(body, { messages: [{ role: "user", content: "hi" }] });
  return Object.assign(body, {
    messages: [
      { role: "system", content: "Be brief." },
      { role: "user", content: [
        { type: "text", text: "What is this?" },
        { type: "image_url", image_url: { url: "data:image/png;base64,iVBORw0KGgo=" } }] },
      { role: "assistant", content: null, tool_calls: [
        { id: "call_1", type: "function", function: { name: "get_weather", arguments: JSON.stringify({ city: "Oslo" }) } }] },
      { role: "tool", tool_call_id: "call_1", content: "Rain, 4 C" }],
    tools: [{ type: "function", function: { name: "get_weather", description: "Weather of a city", parameters: weatherSchema } }],
    temperature: 0.3,
  });
}

function anthropicRequest(conversation) {
  const body = { model: "claude-3-5-sonnet-20241022", max_tokens: 4096 };
  if (conversation === "hi") return Object.assign(body, { messages: [{ role: "user", content: "hi" }] });
  return Object.assign(body, {
    system: "Be brief.",
    messages: [
      { role: "user", content: [
        { type: "text", text: "What is this?" },
        { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } }] },
      { role: "assistant", content: [{ type: "tool_use", id: "call_1", name: "get_weather", input: { city: "Oslo" } }] },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "call_1", content: "Rain, 4 C" }] }],
    tools: [{ name: "get_weather", description: "Weather of a city", input_schema: weatherSchema }],
    temperature: 0.3,
  });
}

function failure(e) {
  const out = { ok: false, class: e && e.constructor ? e.constructor.name : typeof e, message: String(e && e.message) };
  if (e && typeof e.status === "number") out.status = e.status;
  if (e && e.headers && typeof e.headers.get === "function") out.retry_after = e.headers.get("retry-after");
  if (e && e.error !== undefined) out.error = e.error;
  if (e && e.type !== undefined) out.type = e.type;
  return out;
}

async function run(call, base, OpenAI, AzureOpenAI, Anthropic) {
  const key = call.api_key === undefined ? "sk-peer-key" : call.api_key;
  const retries = call.max_retries || 0;
  try {
    if (call.provider === "anthropic") {
      const client = new Anthropic({ apiKey: key || null, baseURL: base + "/anthropic", maxRetries: retries, timeout: 20000 });
      const m = await client.messages.create(anthropicRequest(call.conversation));
      const text = m.content.filter((b) => b.type === "text").map((b) => b.text).join("");
      const calls = m.content.filter((b) => b.type === "tool_use").map((b) => ({ id: b.id, name: b.name, arguments: b.input }));
      return { ok: true, text, tool_calls: calls, stop: m.stop_reason, id: m.id, usage: m.usage };
    }
    let client;
    if (call.provider === "azure") {
      client = new AzureOpenAI({ apiKey: key, endpoint: base + "/azure", apiVersion: "2024-06-01",
        deployment: "my-deployment", maxRetries: retries, timeout: 20000 });
    } else {
      client = new OpenAI({ apiKey: key, baseURL: base + "/openai/v1", maxRetries: retries, timeout: 20000 });
    }
    const c = await client.chat.completions.create(openaiRequest(call.conversation, call.provider === "azure" ? "my-deployment" : "gpt-4o"));
    const msg = c.choices[0].message;
    const calls = (msg.tool_calls || []).map((t) => ({ id: t.id, name: t.function.name, arguments: JSON.parse(t.function.arguments) }));
    return { ok: true, text: msg.content, tool_calls: calls, stop: c.choices[0].finish_reason, id: c.id, usage: c.usage };
  } catch (e) {
    return failure(e);
  }
}

async function main(input) {
  const modules = path.join(input.source, "node_modules");
  const openai = require(path.join(modules, "openai"));
  const OpenAI = openai.OpenAI || openai.default;
  const AzureOpenAI = openai.AzureOpenAI;
  const anthropic = require(path.join(modules, "@anthropic-ai", "sdk"));
  const Anthropic = anthropic.Anthropic || anthropic.default;
  const results = [];
  for (const call of input.calls) results.push(await run(call, input.base_url, OpenAI, AzureOpenAI, Anthropic));
  return results;
}

runPeer(main);
