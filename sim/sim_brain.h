#pragma once
// The sandbox's model: a few rules that let each node of the node host do its
// real job against the simulator without a model service. It answers only
// the requests it recognises, and only when the seed turns it on:
//   {"sandbox_model": {"files_dir": "/abs/folder"}}
// `files_dir` is the folder the sandbox's MCP file server serves; paths the
// MCP node's arguments need are made inside it.
//
// What it recognises, by the request's own words and tools:
//   - the browser agent's steps: it opens the address the task names (or the
//     simulator's contact form when the task speaks of the form), fills each
//     field of a form with the value the task gives it in quotes after the
//     field's name, submits, reads the page and reports its main line;
//   - the MCP node's three questions: the server (a name the task mentions,
//     else one whose description shares a word with it, else the first), the
//     tool (the best match of the tool's name words, its verb counting twice)
//     and the arguments (from the tool's schema: paths inside files_dir, the
//     file the task names, quoted text for contents and patterns);
//   - the primary node's agent: a tool chosen by the task's words
//     (browser/web/site/form, file/list/read/mcp, claude/repository/code),
//     called with the task, then an answer that quotes the tool's result;
//   - claude's turns: for a task that names a file, a Read of it in the
//     working folder claude reports, then an answer that quotes its first
//     lines.
// Anything else: null, and the provider answers as without a script.
#include "platform/json.h"

namespace vt::sim {

// `body`: the request as the provider received it; `anthropic_wire`: an
// Anthropic messages body (else an OpenAI chat completion); `settings`: the
// seed's "sandbox_model"; `site_url`: the simulator's own /site address.
// Returns a script reply ({"text"} or {"tool_calls"}) or null.
Json sandbox_model_reply(const Json& body, bool anthropic_wire, const Json& settings, const std::string& site_url);

}  // namespace vt::sim
