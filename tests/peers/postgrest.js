// Runs queries with the official PostgREST client (@supabase/postgrest-js)
// and reports each outcome as one JSON document on standard output.
// Input (standard input): {"url": ".../rest/v1", "key": "...", "source": DIR,
//   "queries": [{"table": "t", "chain": [["select", "*"], ["eq", "id", 7], ...], "key": "optional other key"}]}
// Each chain is applied to client.from(table) call by call, then awaited.
// Output: [{"status": N, "data": ..., "error": ..., "count": ...}]
"use strict";
const path = require("path");
const { runPeer } = require("./io");


async function main(input) {
  const { PostgrestClient } = require(path.join(input.source, "node_modules", "@supabase", "postgrest-js"));
  const clientFor = (key) => new PostgrestClient(input.url, { headers: { apikey: key, Authorization: "Bearer " + key } });
  const results = [];
  for (const query of input.queries) {
    let builder = clientFor(query.key || input.key).from(query.table);
    for (const [method, ...args] of query.chain) builder = builder[method](...args);
    const r = await builder;
    results.push({ status: r.status, data: r.data === undefined ? null : r.data, error: r.error || null,
                   count: r.count === undefined ? null : r.count });
  }
  return results;
}

runPeer(main);
