/*
 * Checks how an MCP node picks a server and a tool, prepares the arguments and makes the call,
 * first step by step and then as whole tasks. The main fixture moves into a temporary folder,
 * where servers_config.json is written, and points both model providers at a local simulator. A
 * node reads that file and chooses its model while it is being built, so config and keys must be
 * in place before construction. The servers are real child processes: a Python stub whose first
 * argument selects its behaviour, or npm packages run with node. Many stubs write their pid to a
 * file, which shows whether a server was started, reused or stopped.
 */
#include "nodes/mcp_node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/llm/chat_model.h"
#include "platform/log.h"
#include "platform/process.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "tests/process_probe.h"
#include "tests/test_support.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
std::string fixture(const std::string& name) { return (testing::source_dir() / "tests/fixtures/mcp" / name).string(); }
// Points into node_modules, so the tests that use it need the npm packages installed and node on
// the PATH.
std::string npm_server(const std::string& package) {
  return (testing::source_dir() / "node_modules/@modelcontextprotocol" / package / "dist/index.js").string();
}
Json stub_entry(const std::string& mode, std::vector<std::string> extra_args = {}) {
  Json args = Json::array({fixture("stub_server.py"), mode});
  for (auto& a : extra_args) args.push_back(a);
  return {{"command", "/usr/bin/python3"}, {"args", args}};
}

// Model-driven choices go through the real chat-model clients to the
// simulator's scripted model endpoints.
class MCPNodeTest : public ::testing::Test {
 protected:
  MCPNodeTest() : cwd_(dir_.path()) {
    // Keys from the surrounding environment would change which model a node picks, so each test
    // starts without them and sets its own.
    env_.unset("ANTHROPIC_API_KEY").unset("OPENAI_API_KEY");
    EXPECT_TRUE(sim_.start());
    // Both base URLs lead to the simulator, which keeps model calls on this machine. Only the
    // OpenAI one carries the "/v1" suffix.
    env_.set("OPENAI_BASE_URL", sim_.url(sim::kOpenAIPrefix) + "/v1")
        .set("ANTHROPIC_BASE_URL", sim_.url(sim::kAnthropicPrefix));
  }
  // Replaces the whole file, with the given map under "mcpServers". Call it before building the
  // node that should see the map.
  void write_config(const Json& servers) { dir_.write("servers_config.json", Json{{"mcpServers", servers}}.dump()); }
  // Without a model key: heuristics only.
  MCPNodeOptions options() { return MCPNodeOptions{}; }
  // A node as production builds it, with an OpenAI key.
  std::unique_ptr<MCPNode> model_node() {
    // The key has to be set before the node is built, and it stays set for the rest of the test,
    // so nodes built later see it too.
    env_.set("OPENAI_API_KEY", "sk-test");
    return std::make_unique<MCPNode>();
  }
  // The model's next answers; nullopt: a failed call.
  void script(const std::vector<std::optional<std::string>>& answers) {
    // Answers are used in call order: the first entry answers the next model call, and a nullopt
    // becomes a 400 reply in its place.
    Json replies = Json::array();
    for (const auto& a : answers) replies.push_back(a ? sim::text_reply(*a) : sim::error_reply(400, "model unavailable"));
    sim::set_model_script(sim_, "openai", replies);
  }
  // The one user message of each model call so far.
  std::vector<std::string> prompts() {
    // Collects the calls from the start of the test, oldest first, so prompts()[0] is the first
    // call even after several script() rounds. The checks inside also make sure that each request
    // holds a single user message and nothing else.
    std::vector<std::string> out;
    for (const auto& r : sim::model_requests(sim_, "openai")) {
      auto body = r.json();
      EXPECT_EQ(body["messages"].size(), 1u);
      EXPECT_EQ(body["messages"][0]["role"], "user");
      out.push_back(body["messages"][0]["content"].get<std::string>());
    }
    return out;
  }
  // Leaving out the schema gives a null Json, which stands for a tool that declares none.
  static MCPTool tool(std::string name, std::optional<std::string> description, Json schema = nullptr) {
    return MCPTool{std::move(name), std::move(description), std::move(schema)};
  }

  // The order of these members matters: dir_ must exist before cwd_, which is built from its path,
  // and reverse destruction ends cwd_ before the folder goes away.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
  env::ScopedEnv env_;
  sim::PlatformSim sim_;
};

// The words of each description are looked for inside the lower-cased task, server by server in
// config order, and the first hit wins. "list my files" contains no word of alpha's description
// but does contain "files" from the filesystem one. "Server status" stops at alpha because
// "server" is in its generated description.
TEST_F(MCPNodeTest, ServerHeuristicMatchesDescriptionWordsAsSubstrings) {
  write_config({{"alpha", stub_entry("chatty")}, {"filesystem", stub_entry("chatty")}});
  MCPNode node(options());
  EXPECT_EQ(node.server_descriptions,
            (std::vector<std::pair<std::string, std::string>>{
                {"alpha", "MCP server for alpha operations."},
                {"filesystem", "Provides access to the filesystem for operations like reading, writing, and "
                               "listing files and directories."}}));
  struct Case {
    std::string task;
    std::string expected;
  } cases[] = {
      {"list my files", "filesystem"},  // "files"
      {"the other thing", "filesystem"},  // "the", also inside "other"
      {"ALPHA please", "alpha"},          // case does not matter
      {"Server status", "alpha"},         // "server" comes before any filesystem word
      {"zzz", "alpha"},                   // nothing matches: the first server
  };
  for (const auto& c : cases) EXPECT_EQ(node._select_server_with_heuristics(c.task), c.expected) << c.task;

  // The fallback to the first server needs a first server, so an empty map gives nullopt and
  // callers must handle it.
  write_config(Json::object());
  MCPNode empty(options());
  EXPECT_EQ(empty._select_server_with_heuristics("the files"), std::nullopt);
}

TEST_F(MCPNodeTest, ToolHeuristicMatchesNamesThenDescriptionWords) {
  MCPNode node(options());
  // The third tool has no description, which must not keep it from being chosen by its name.
  std::vector<MCPTool> tools = {tool("read_file", "Reads contents"), tool("write_file", "Creates new"),
                                tool("zip", std::nullopt)};
  struct Case {
    std::string task;
    std::string expected;
  } cases[] = {
      {"WRITE_FILE now", "write_file"},      // name, any case
      {"creates something", "write_file"},   // description word
      {"zip it", "zip"},                     // name of a tool without description
      {"qqq", "read_file"},                  // nothing matches: the first tool
      {"many threads", "read_file"},         // "reads" inside "threads"
  };
  for (const auto& c : cases) {
    auto chosen = node._select_tool_with_heuristics(tools, c.task);
    // Stops the test before an empty optional would be dereferenced on the next line.
    ASSERT_TRUE(chosen) << c.task;
    EXPECT_EQ(chosen->name, c.expected) << c.task;
  }
  // With no tools there is no first tool to fall back to, so the result is empty.
  EXPECT_EQ(node._select_tool_with_heuristics({}, "anything"), std::nullopt);
}

// The default constructor picks the provider from the keys in the environment. That choice is
// fixed at construction: the first node keeps sending its OpenAI key although the Anthropic key is
// set before its call.
TEST_F(MCPNodeTest, ModelChoiceAtConstruction) {
  // The capture has to exist before the nodes are built, because the messages checked here are
  // logged during construction.
  log::Capture capture;
  EXPECT_FALSE(MCPNode().llm);
  EXPECT_TRUE(capture.has(spdlog::level::warn,
                          "No LLM API keys found. MCP node will use basic heuristics for tool selection."));
  auto openai = model_node();
  ASSERT_TRUE(openai->llm);
  EXPECT_EQ(openai->llm->provider(), "openai");
  EXPECT_EQ(openai->llm->model_name(), "gpt-4o");
  EXPECT_TRUE(capture.has(spdlog::level::info, "Using OpenAI GPT for intelligent MCP tool selection"));
  env_.set("ANTHROPIC_API_KEY", "sk-ant");
  MCPNode anthropic;  // Anthropic wins when both keys are set
  ASSERT_TRUE(anthropic.llm);
  EXPECT_EQ(anthropic.llm->provider(), "anthropic");
  EXPECT_EQ(anthropic.llm->model_name(), "claude-3-7-sonnet-20250219");
  EXPECT_TRUE(capture.has(spdlog::level::info, "Using Anthropic Claude for intelligent MCP tool selection"));

  // Both send the key they were built with and temperature 0.2.
  script({"x"});
  // The scripted answer "x" names the only tool, so one call settles the selection. Two nodes with
  // one call each give the two requests counted below, OpenAI's first.
  openai->select_tool_with_llm("s", {tool("x", "d")}, "task");
  sim::set_model_script(sim_, "anthropic", Json::array({sim::text_reply("x")}));
  anthropic.select_tool_with_llm("s", {tool("x", "d")}, "task");
  auto sent = sim::model_requests(sim_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[1].header("x-api-key"), "sk-ant");
  // Exact comparison works because both sides are the double nearest to 0.2. A value narrowed to
  // float on its way into the request would differ and fail here.
  for (const auto& r : sent) EXPECT_EQ(r.json()["temperature"], 0.2);
}

TEST_F(MCPNodeTest, ModelServerSelectionComparesTrimmedLowerCasedAnswers) {
  // The order written here is kept. Sorted by key, "MyTools" would come before "filesystem",
  // because capitals sort first, and both the prompt and the first-server fallback below would
  // change.
  write_config({{"filesystem", stub_entry("chatty")}, {"MyTools", stub_entry("chatty")}});
  auto node = model_node();
  // One answer for each of the three calls below. "  FileSystem \n" becomes "filesystem" and
  // equals the server name, while "MyTools" becomes "mytools", which differs from the name as
  // configured.
  script({"  FileSystem \n", "MyTools", std::nullopt});
  log::Capture capture;
  EXPECT_EQ(node->select_server_with_llm("show the files"), "filesystem");
  EXPECT_EQ(prompts()[0],
            "Based on the user's request, determine which MCP server would be most appropriate to use.\n"
            "Available servers:\n"
            "- filesystem: Provides access to the filesystem for operations like reading, writing, and listing "
            "files and directories.\n"
            "- MyTools: MCP server for MyTools operations.\n"
            "\n"
            "User request: show the files\n"
            "\n"
            "Select the most appropriate server for this task. Return ONLY the server name, nothing else.");
  // A name with capitals is never matched: the first server is taken, not the heuristic.
  EXPECT_EQ(node->select_server_with_llm("mytools please"), "filesystem");
  EXPECT_TRUE(capture.has(spdlog::level::warn, "Invalid server selection: mytools. Using filesystem instead."));
  // A failing call falls back to the heuristic.
  EXPECT_EQ(node->select_server_with_llm("zzz"), "filesystem");
  EXPECT_TRUE(capture.contains("Error using LLM for server selection: ")) << capture.dump();
}

// Unlike server selection, tool selection ignores case on both sides, and an answer that names no
// tool goes to the heuristic instead of straight to the first tool.
TEST_F(MCPNodeTest, ModelToolSelectionFallsBackToTheHeuristic) {
  auto node = model_node();
  // A missing description leaves the text after the colon empty in the prompt, as the "-
  // Write_File: " line shows.
  std::vector<MCPTool> tools = {tool("read_file", "Reads"), tool("Write_File", std::nullopt)};
  script({" write_file\n", "delete_everything", std::nullopt});
  log::Capture capture;
  EXPECT_EQ(node->select_tool_with_llm("fs", tools, "save it")->name, "Write_File");
  EXPECT_EQ(prompts()[0],
            "Based on the user's request, determine which tool on the MCP server would be most appropriate to use.\n"
            "Available tools on the fs server:\n"
            "- read_file: Reads\n"
            "- Write_File: \n"
            "\n"
            "User request: save it\n"
            "\n"
            "Select the most appropriate tool for this task. Return ONLY the tool name, nothing else.");
  // "delete_everything" is not in the list, so the task text decides: "write_file now" contains
  // the lower-cased name Write_File. Taking the first tool would have given read_file instead.
  EXPECT_EQ(node->select_tool_with_llm("fs", tools, "write_file now")->name, "Write_File");
  EXPECT_TRUE(capture.has(spdlog::level::warn, "Invalid tool selection: delete_everything. Using heuristics instead."));
  EXPECT_EQ(node->select_tool_with_llm("fs", tools, "zzz")->name, "read_file");
  EXPECT_TRUE(capture.contains("Error using LLM for tool selection: ")) << capture.dump();
  EXPECT_EQ(node->select_tool_with_llm("fs", {}, "zzz"), std::nullopt);
  // One call for each scripted answer: the failed call was not repeated, and the empty tool list
  // returned without asking the model.
  EXPECT_EQ(prompts().size(), 3u);
}

// The answer is stripped of a Markdown code fence, with or without a "json" label, and then
// parsed. Text after the closing fence is dropped, and a missing closing fence is accepted. Parsed
// JSON is returned even when it is not an object, as "[1, 2]" shows.
TEST_F(MCPNodeTest, ArgumentsFromTheModelAreUnwrappedOrFallBackToTheQuery) {
  auto node = model_node();
  const Json schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}, {"title", "Pfad ü"}}}}}};
  const MCPTool read = tool("read", "Reads", schema);
  // The fallback hands the whole task to the tool under the key "query". It is used when the
  // answer does not parse and when the model call fails.
  const Json query = {{"query", "read x"}};
  struct Case {
    std::optional<std::string> answer;
    Json expected;
  } cases[] = {
      {"```json\n{\"path\": \"/a\"}\n```\ntrailing words", {{"path", "/a"}}},
      {"  ```\n{\"path\": \"/b\"}\n```", {{"path", "/b"}}},
      {"```json {\"path\": \"/c\"}", {{"path", "/c"}}},  // no closing fence
      {"{\"path\": \"/d\"}", {{"path", "/d"}}},
      {"[1, 2]", {1, 2}},
      {"the path is /e", query},
      {std::nullopt, query},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    // Scripting one answer per round ties each case to its own call, so prompts()[0] below belongs
    // to the first case.
    script({c.answer});
    EXPECT_EQ(node->prepare_tool_arguments_with_llm(read, "read x"), c.expected) << c.answer.value_or("(failure)");
  }
  EXPECT_EQ(prompts()[0],
            "Based on the user's request, determine the appropriate arguments for the MCP tool call.\n\n"
            "Tool name: read\nTool description: Reads\n"
            "Input schema: {\n  \"type\": \"object\",\n  \"properties\": {\n    \"path\": {\n"
            "      \"type\": \"string\",\n      \"title\": \"Pfad \\u00fc\"\n    }\n  }\n}\n\n"
            "User request: read x\n\n"
            "Extract the appropriate arguments from the user request and format them as a valid JSON object that "
            "matches the input schema.\nReturn ONLY the JSON object, nothing else.");
  EXPECT_TRUE(capture.has(spdlog::level::warn, "Invalid JSON in LLM response for tool arguments: the path is /e"));
  EXPECT_TRUE(capture.contains("Error using LLM for argument preparation: ")) << capture.dump();

  // No schema: no model call at all.
  const size_t calls = prompts().size();
  // An empty object and a null schema are treated alike: the task goes out under "query".
  EXPECT_EQ(node->prepare_tool_arguments_with_llm(tool("t", "d", Json::object()), "read x"), query);
  EXPECT_EQ(node->prepare_tool_arguments_with_llm(tool("t", "d"), "read x"), query);
  EXPECT_EQ(prompts().size(), calls);
}

TEST_F(MCPNodeTest, WholeTaskThroughHeuristicsOnTheEverythingServer) {
  env_.set("ANTHROPIC_BASE_URL", "kept-out");  // not one of the variables a server gets
  // The server's output travels over its standard streams, which the "stdio" argument selects.
  write_config({{"everything", {{"command", "node"}, {"args", {npm_server("server-everything"), "stdio"}}}}});
  MCPNode node(options());
  log::Capture capture;
  // "get-env" matches no word of the tools listed before it, so that tool is chosen,
  // and it ignores the `query` argument the heuristic path gives it.
  Json result = node.run_mcp_task("get-env");
  // A completed call returns an array of content items, while a failure returns a plain string.
  // The type check therefore catches failures, and the dump shows their text.
  ASSERT_TRUE(result.is_array()) << result.dump();
  std::string text = mcp_result_text(result);
  // The tool returns the environment of the server process. PATH must reach it, while the variable
  // set at the top of this test must not.
  EXPECT_NE(text.find("\"PATH\""), std::string::npos) << text;
  EXPECT_EQ(text.find("kept-out"), std::string::npos);
  EXPECT_TRUE(capture.contains("Connected to server 'everything' with tools: ['echo', ")) << capture.dump();
  // Without a warm pool the server belongs to this one task: by the time run_mcp_task returns, the
  // bookkeeping is empty and the process is gone.
  EXPECT_TRUE(node.active_servers.empty());
  EXPECT_TRUE(node.exit_stacks.empty());
  EXPECT_TRUE(testing::live_children().empty());
}

TEST_F(MCPNodeTest, WholeTaskThroughModelChoicesOnTheFilesystemServer) {
  testing::TempDir served;
  served.write("notes.txt", "hello from the notes");
  write_config({{"everything", {{"command", "node"}, {"args", {npm_server("server-everything"), "stdio"}}}},
                {"filesystem", {{"command", "node"}, {"args", {npm_server("server-filesystem"), served.str()}}}}});
  auto node = model_node();
  // The path is absolute and lies inside the folder passed to the server, which refuses paths
  // outside it.
  const std::string file = (served.path() / "notes.txt").string();
  // One task makes three model calls in a fixed order: server, tool, arguments. The last answer is
  // fenced, so the unwrapping is covered here as well.
  script({"filesystem", "read_text_file", "```json\n{\"path\": \"" + file + "\"}\n```"});
  Json result = node->run_mcp_task("What do my notes say?");
  ASSERT_TRUE(result.is_array()) << result.dump();
  EXPECT_EQ(mcp_result_text(result), "hello from the notes");
  // Index 1 is the tool prompt, since index 0 chose the server. It shows that the tools offered
  // come from the running server.
  EXPECT_NE(prompts()[1].find("- read_text_file: Read the complete contents"), std::string::npos);

  // An access error the tool reports inside its result is passed on as content.
  script({"filesystem", "read_text_file", "{\"path\": \"/etc/hostname\"}"});
  result = node->run_mcp_task("read /etc/hostname");
  EXPECT_NE(mcp_result_text(result).find("Access denied"), std::string::npos) << result.dump();
  EXPECT_TRUE(testing::live_children().empty());
}

TEST_F(MCPNodeTest, FailedFilesystemCallListsTheServedFolders) {
  // Both servers fail alike, and only the one named "filesystem" gets the message with folders. Of
  // its four args the script path and the mode are left out, and a folder with a space stays in
  // one piece. The task "mcp" reaches the second server because its generated description starts
  // with "MCP", a word the filesystem description lacks.
  write_config({{"filesystem", stub_entry("denied", {"/srv/one", "/srv/two words"})},
                {"other", stub_entry("denied")}});
  MCPNode node(options());
  EXPECT_EQ(node.run_mcp_task("read the file"),
            "Error executing task: Permission denied when accessing the filesystem. The available paths for the "
            "filesystem server are: /srv/one, /srv/two words. Please specify one of these paths in your request.");
  // The same failure on another server is passed on as it is.
  EXPECT_EQ(node.run_mcp_task("mcp"),
            "Error executing task: Error executing tool echo on server other: MCP error -32603: Access denied - "
            "path outside allowed directories");
}

TEST_F(MCPNodeTest, HandshakeTimeoutStopsTheServer) {
  const std::string pid_file = (dir_.path() / "silent.pid").string();
  Json entry = stub_entry("silent");
  entry["env"] = {{"STUB_PIDFILE", pid_file}};
  write_config({{"quiet", entry}});
  MCPNodeOptions o = options();
  // The limit appears in the message in seconds without needless decimals: 1000ms reads "1
  // seconds", and 500ms elsewhere reads "0.5 seconds".
  o.connect_limit = 1000ms;
  MCPNode node(o);
  log::Capture capture;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(node.run_mcp_task("anything"),
            "Error connecting to server: Connection to server 'quiet' timed out after 1 seconds");
  // The bound is well above the limit of one second, leaving time to start and stop the process on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(capture.has(spdlog::level::err, "Connection to server 'quiet' timed out"));
  int pid = testing::read_pid_file(pid_file);
  // Shows that the server really started and wrote its pid. Without this, a missing pid file would
  // make the next check meaningless.
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_TRUE(node.exit_stacks.empty());
  EXPECT_TRUE(testing::live_children().empty());
}

// The wording depends on the step that hangs. A hanging tool call is reported with the tool and
// server names, while a hanging tool listing happens before a tool is chosen and gets the general
// message.
TEST_F(MCPNodeTest, HangingRequestsTimeOutAndStopTheServer) {
  struct Case {
    std::string mode;
    bool from_setting;  // the limit from MCP_REQUEST_TIMEOUT rather than the options
    std::string expected;
  } cases[] = {
      {"hang", false, "Error executing task: Error executing tool echo on server slow: Request timed out after 0.5 seconds"},
      {"hang", true, "Error executing task: Error executing tool echo on server slow: Request timed out after 0.5 seconds"},
      {"hanglist", false, "An unexpected error occurred: Request timed out after 0.5 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.from_setting ? " (setting)" : ""));
    const std::string pid_file = (dir_.path() / (c.mode + ".pid")).string();
    Json entry = stub_entry(c.mode);
    entry["env"] = {{"STUB_PIDFILE", pid_file}};
    write_config({{"slow", entry}});
    MCPNodeOptions o = options();
    // The setting is in seconds and takes fractions, so "0.5" must act like request_limit = 500ms.
    // The option is left alone here so that the setting decides.
    if (c.from_setting) env_.set("MCP_REQUEST_TIMEOUT", "0.5");
    else o.request_limit = 500ms;
    MCPNode node(o);
    EXPECT_EQ(node.run_mcp_task("echo"), c.expected);
    EXPECT_FALSE(testing::process_alive(testing::read_pid_file(pid_file)));
    EXPECT_TRUE(node.exit_stacks.empty());
    EXPECT_TRUE(testing::live_children().empty());
    // Removed inside the loop, because the next case must take its limit from the options and not
    // from a leftover setting.
    env_.unset("MCP_REQUEST_TIMEOUT");
  }
}

TEST_F(MCPNodeTest, PagedToolListsKeepEveryTool) {
  write_config({{"paged", stub_entry("paged")}});
  MCPNode node(options());
  // Connecting directly exposes the tool list gathered during the connection. The separate listing
  // below must follow the pages to the end as well.
  auto connection = node.connect_to_server("paged");
  ASSERT_FALSE(connection.error) << *connection.error;
  ASSERT_EQ(connection.tools.size(), 5u);
  EXPECT_EQ(connection.tools[4].name, "five");
  EXPECT_EQ(node.list_tools("paged").size(), 5u);
  // The heuristic can now reach a tool of the last page.
  EXPECT_EQ(node.run_mcp_task("five"), Json::array({{{"type", "text"}, {"text", "echo: "}}}));
}

// Warm servers: each case runs tasks on one pool and looks at which server
// process served them (each stub writes its pid when it starts).
class MCPWarmTest : public MCPNodeTest {
 protected:
  // Idle servers are children of this process, so the pool has to stop before the check for
  // leftovers. One test stops the pool itself, so a second stop() has to work.
  ~MCPWarmTest() override {
    pool_.stop();
    EXPECT_TRUE(testing::live_children().empty());
  }
  // The pid file is named after `name`, not after the server's key in the config. Since vars end
  // up in the entry, changing them also changes what the pool compares when it looks for a server
  // to reuse.
  Json entry(const std::string& mode, const std::string& name, Json vars = Json::object()) {
    Json e = stub_entry(mode);
    vars["STUB_PIDFILE"] = pid_file(name);
    e["env"] = vars;
    return e;
  }
  std::string pid_file(const std::string& name) { return (dir_.path() / (name + ".pid")).string(); }
  // Gives -1 when no stub has written the file, which the reuse test relies on.
  int pid(const std::string& name) { return testing::read_pid_file(pid_file(name)); }
  // Builds a new node for each task, so whatever survives between two runs is held by the pool. It
  // also means the config file is read again each time.
  Json run(const std::string& task, std::chrono::milliseconds idle = 10s) {
    MCPNodeOptions o = options();
    o.warm_idle = idle;
    o.request_limit = 1s;
    o.pool = &pool_;
    MCPNode node(o);
    return node.run_mcp_task(task);
  }
  // Polls every 20ms, because a process ends some time after it is killed or its idle time runs
  // out. Returns false if it is still alive at the limit.
  static bool ends_within(int pid, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (!testing::process_alive(pid)) return true;
    return false;
  }
  const Json echoed_ = Json::array({{{"type", "text"}, {"text", "echo: "}}});
  // Outlives the nodes that run() builds, which receive only its address.
  mcp::WarmPool pool_;
};

TEST_F(MCPWarmTest, ASoundServerServesTheNextTaskThatStartsItTheSameWay) {
  write_config({{"alpha", entry("working", "a")}, {"beta", entry("working", "b", {{"X", "1"}})}});
  EXPECT_EQ(run("alpha"), echoed_);
  const int first = pid("a");
  EXPECT_TRUE(testing::process_alive(first));
  EXPECT_EQ(pool_.idle_count(), 1u);
  // A stub writes its pid when it starts, so with the file removed, a missing pid after the next
  // run proves that no new process was started.
  std::filesystem::remove(pid_file("a"));
  EXPECT_EQ(run("alpha"), echoed_);
  EXPECT_EQ(pid("a"), -1);  // nothing new started

  // Another entry (or the same one with other settings) is another server.
  EXPECT_EQ(run("beta"), echoed_);
  EXPECT_NE(pid("b"), first);
  write_config({{"alpha", entry("working", "a", {{"X", "2"}})}});
  EXPECT_EQ(run("alpha"), echoed_);
  EXPECT_NE(pid("a"), first);
  // The three are the first alpha, beta, and alpha with X=2. The first alpha no longer matches an
  // entry but stays until its idle time ends or the pool stops.
  EXPECT_EQ(pool_.idle_count(), 3u);

  // Stopping the pool stops every idle server.
  pool_.stop();
  EXPECT_FALSE(testing::process_alive(first));
  EXPECT_TRUE(testing::live_children().empty());
  EXPECT_EQ(run("alpha"), echoed_);  // then tasks start and stop their own
}

TEST_F(MCPWarmTest, DeadOrMisbehavingServersAreReplaced) {
  write_config({{"a", entry("working", "a")}});
  EXPECT_EQ(run("a"), echoed_);
  const int killed = pid("a");
  ::kill(killed, SIGKILL);
  // Waits for the process to be gone, so that the next run meets a dead server and not one still
  // dying.
  ASSERT_TRUE(ends_within(killed, 5s));
  EXPECT_EQ(run("a"), echoed_);
  EXPECT_NE(pid("a"), killed);

  // The warm server answers its listing with nonsense: a fresh one does the task.
  write_config({{"f", entry("forgetful", "f")}});
  // The first run succeeds and leaves this server warm. The second run lists its tools again, and
  // the bad answer leads to a replacement within the same task, so the caller still gets a normal
  // result.
  EXPECT_EQ(run("f"), echoed_);
  const int forgetful = pid("f");
  EXPECT_EQ(run("f"), echoed_);
  EXPECT_NE(pid("f"), forgetful);
  EXPECT_FALSE(testing::process_alive(forgetful));

  // A server whose call timed out is stopped, not kept.
  write_config({{"h", entry("hang", "h")}});
  // Warm servers from the earlier parts are still idle, so the count is compared with its own
  // earlier value instead of with zero.
  const size_t idle = pool_.idle_count();
  EXPECT_NE(mcp_result_text(run("h")).find("Request timed out after 1 seconds"), std::string::npos);
  EXPECT_FALSE(testing::process_alive(pid("h")));
  EXPECT_EQ(pool_.idle_count(), idle);
}

TEST_F(MCPWarmTest, TasksOnSeveralThreadsShareThePoolWithoutSharingAServer) {
  write_config({{"a", entry("working", "a")}});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Adds 1 for a correct result and 0 otherwise, since == binds tighter than +=. Four threads
      // with three runs each must reach 12.
      for (int i = 0; i < 3; ++i) good += run("a") == echoed_;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 12);
  // The last task to finish leaves its server behind, so at least one is idle.
  EXPECT_GE(pool_.idle_count(), 1u);
  EXPECT_LE(pool_.idle_count(), 4u);  // never more servers than tasks at once
}

TEST_F(MCPWarmTest, IdleServersStopWhenTheirTimeRunsOut) {
  write_config({{"a", entry("working", "a")}});
  EXPECT_EQ(run("a", 300ms), echoed_);
  EXPECT_TRUE(testing::process_alive(pid("a")));
  // The idle time is 300ms, and the wider limit only allows for a slow machine. Once the process
  // has ended, the pool must not count it either.
  EXPECT_TRUE(ends_within(pid("a"), 10s));
  EXPECT_EQ(pool_.idle_count(), 0u);
}

// The node host with warm servers on keeps the server of a finished task, and
// that server ends with the node host, even when the node host is killed.
TEST(MCPWarmNodeHost, NoWarmServerOutlivesTheNodeHost) {
  // Needs the real node-host program, because the point is what happens to its child after it
  // dies. Without the program the test is skipped, not failed.
  const auto host = testing::bin_dir() / "node-host";
  if (!std::filesystem::exists(host)) GTEST_SKIP() << "node-host is not built";
  testing::TempDir dir;
  const std::string pid_file = (dir.path() / "server.pid").string();
  Json entry = stub_entry("working");
  entry["env"] = {{"STUB_PIDFILE", pid_file}};
  dir.write("servers_config.json", Json{{"mcpServers", {{"warm", entry}}}}.dump());
  // Sixty idle seconds is far longer than the wait at the end, so the server cannot pass the test
  // merely by running out of idle time.
  dir.write("app_config.json", Json{{"MCP_WARM_SERVER_SECONDS", "60"}}.dump());
  const int port = testing::free_port();
  proc::Spec spec;
  spec.program = host.string();
  spec.args = {"--port", std::to_string(port)};
  spec.cwd = dir.str();
  spec.env = std::map<std::string, std::string>{{"PATH", env::get_or("PATH")}, {"HOME", dir.str()}};
  spec.stderr_mode = proc::StderrMode::kDiscard;
  auto node_host_started = proc::default_launcher()->spawn(spec);
  ASSERT_TRUE(node_host_started) << node_host_started.error();
  auto node_host = std::move(node_host_started).value();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  bool up = false;
  // Requests fail until the host listens. Up to 300 tries with pauses of 50ms give it about 15
  // seconds.
  for (int i = 0; i < 300 && !up; ++i) {
    up = static_cast<bool>(client.Get("/api/status"));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  auto answer = client.Post("/api/node/use_node",
                            Json{{"node_referenced_id", "daede182-3abc-44fa-88e0-7238ab283945"}, {"prompt", "echo"}}.dump(),
                            "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find("echo: "), std::string::npos) << answer->body;
  const int server = testing::read_pid_file(pid_file);
  // Without a real pid the later checks would look at no process at all, so the test stops here.
  ASSERT_GT(server, 0);
  EXPECT_TRUE(testing::process_alive(server));  // kept warm

  ::kill(node_host->pid(), SIGKILL);
  // SIGKILL cannot be caught, so no cleanup code of the host runs and the server has to end
  // without its help. The loop below gives it 250 × 20ms, or five seconds.
  node_host->wait_for(5s);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = !testing::process_alive(server);
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
}

// The start of each text tells how far the task got. "Error:" means no server could be chosen, "An
// unexpected error occurred:" here means an entry lacks its command or args, and "Error connecting
// to server:" means the launch or the handshake failed.
TEST_F(MCPNodeTest, EveryExitOfTheFlowIsAText) {
  struct Case {
    std::string name;
    std::optional<Json> servers;  // nullopt: no definitions file
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, "Error: MCP server configuration not loaded"},
      {"no servers", Json::object(), "Error: No suitable MCP server found for this task"},
      {"no command", Json{{"x", {{"args", Json::array()}}}},
       "An unexpected error occurred: Server 'x' has no 'command' text"},
      {"no args", Json{{"x", {{"command", "node"}}}}, "An unexpected error occurred: Server 'x' has no 'args' list"},
      {"missing program", Json{{"x", {{"command", "no-such-mcp-program"}, {"args", Json::array()}}}},
       "Error connecting to server: Failed to connect to server 'x': No such file or directory: "
       "'no-such-mcp-program'"},
      {"exits at once", Json{{"x", stub_entry("garbage")}},
       "Error connecting to server: Failed to connect to server 'x': Connection closed (exit status 3): stub: "
       "fatal: cannot work today"},
      {"wrong version", Json{{"x", stub_entry("version")}},
       "Error connecting to server: Failed to connect to server 'x': Server's protocol version is not supported: "
       "1999-01-01"},
      {"error answer", Json{{"x", stub_entry("error")}},
       "Error connecting to server: Failed to connect to server 'x': MCP error -32602: bad params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so a case without definitions really has none. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(dir_.path() / "servers_config.json");
    if (c.servers) write_config(*c.servers);
    MCPNode node(options());
    EXPECT_EQ(node.run_mcp_task("do it"), c.expected);
    EXPECT_TRUE(node.exit_stacks.empty());
    EXPECT_TRUE(testing::live_children().empty());
  }
  // With a model, an empty map ends the same way.
  write_config(Json::object());
  // The model's answer names a server, yet an empty map has nothing to match or to fall back to.
  script({"filesystem"});
  EXPECT_EQ(model_node()->run_mcp_task("do it"), "Error: No suitable MCP server found for this task");
}

// Text that cannot be read as JSON still gives a node, with a null server_config, and each task
// then returns an error text. Readable JSON without an "mcpServers" map makes the constructor
// throw instead.
TEST_F(MCPNodeTest, DefinitionsThatAreNotJsonLeaveTheNodeUnconfiguredOtherShapesFailConstruction) {
  // A number past a double's range is JSON the reader cannot hold: the same
  // unloaded configuration, not a failed call.
  for (const char* text : {"{ not json", R"({"mcpServers": {"a": {"command": "x", "args": [], "n": 1e400}}})"}) {
    // A fresh capture per round keeps the first text's message from satisfying the check for the
    // second. The largest double is about 1.8e308, so 1e400 cannot be held.
    log::Capture capture;
    dir_.write("servers_config.json", text);
    MCPNode node(options());
    EXPECT_TRUE(node.server_config.is_null()) << text;
    EXPECT_TRUE(capture.contains("Error loading server config from servers_config.json: ")) << capture.dump();
    EXPECT_EQ(node.run_mcp_task("do it"), "Error: MCP server configuration not loaded");
  }
  dir_.write("servers_config.json", "[]");
  EXPECT_THROW(MCPNode{options()}, std::runtime_error);
  dir_.write("servers_config.json", "{\"servers\": {}}");
  EXPECT_THROW(MCPNode{options()}, std::runtime_error);
}

TEST(McpResultText, TextItemsAsTextOthersAsJson) {
  // A string, as failures return it, passes through unchanged. Array items are joined by newlines
  // with none at the end, and an item that is not text is written as compact JSON with its keys in
  // order.
  EXPECT_EQ(mcp_result_text("Error: x"), "Error: x");
  EXPECT_EQ(mcp_result_text(Json::array({{{"type", "text"}, {"text", "one"}},
                                          {{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}},
                                          {{"type", "text"}, {"text", "two"}}})),
            "one\n{\"type\":\"image\",\"data\":\"AA==\",\"mimeType\":\"image/png\"}\ntwo");
}

}  // namespace
}  // namespace vt
