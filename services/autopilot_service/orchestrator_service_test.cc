/*
 * Exercises the orchestrator, its tool functions and its chat loop against a local platform
 * simulator. The tools are free functions that find their orchestrator through one global pointer
 * and read the person and node from AutopilotConfig statics, so the tests share process-wide
 * state. A fixture therefore starts the simulator, points the environment at it, sets the statics
 * and builds the orchestrator last. Tool tests call the functions directly and check replies,
 * recorded requests and logs. Chat tests swap the model for a scripted one to follow the loop
 * message by message, and the closing test runs a whole autopilot cycle over HTTP against the
 * simulated model.
 */
#include "services/autopilot_service/orchestrator_service.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/autopilot_config.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/autopilot_service/supabase_state_service.h"
#include "services/autopilot_service/autopilot_service.h"
#include "sim/platform_sim.h"
#include "sim/sim_models.h"
#include "sim/sim_supabase.h"

namespace vt {
namespace {
// Turns a thrown std::exception into its text so a test can compare it in one line. When f returns
// normally the result is "no failure", which matches none of the expected messages, so a missing
// exception fails the comparison too. An exception not derived from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Each row pairs a host with credentials and gives the expected outcome. The host is matched by
// substring and case: "my-OpenAI-host" follows the OpenAI rule, while "openai" is unsupported.
// Azure is tested first, because "AzureOpenAI" contains both names and must yield azure; holding
// only an OpenAI key, it fails with the Azure message instead of falling back.
TEST(ChatModelConfig, ContainerHostRulesInOrder) {
  Json all = {{"azure_api_key", "az"}, {"azure_deployment_name", "dep"}, {"azure_endpoint", "http://az"},
              {"openai_key", "oa"}, {"anthropic_key", "an"}};
  // Azure takes its model from azure_deployment_name ("dep") and the other hosts take the node's
  // model_name ("m-1"). The two values differ so that a mix-up shows.
  Json node = {{"model_name", "m-1"}};
  struct Case {
    std::string host;
    Json credentials;
    std::string provider;  // or the error text
    std::string model;
  } cases[] = {
      {"Azure", all, "azure", "dep"},
      {"AzureOpenAI", all, "azure", "dep"},
      {"AzureOpenAI", {{"openai_key", "oa"}}, "Azure credentials are required", ""},
      {"Azure", {{"azure_api_key", "az"}, {"azure_endpoint", "e"}}, "Azure credentials are required", ""},
      {"OpenAI", all, "openai", "m-1"},
      {"my-OpenAI-host", {{"anthropic_key", "an"}}, "OpenAI API key is required", ""},
      {"OpenAI", {{"openai_key", ""}}, "OpenAI API key is required", ""},
      {"Anthropic", all, "anthropic", "m-1"},
      {"Anthropic", Json::object(), "Anthropic API key is required", ""},
      {"openai", all, "Unsupported container host: openai", ""},
      {"Bedrock", all, "Unsupported container host: Bedrock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.credentials.dump());
    // Both directions of a wrong outcome are caught. If a failing row returns a config, its
    // provider differs from the error text stored in the row; if a good row throws, the message
    // differs from the provider name.
    try {
      auto config = chat_model_config(c.host, c.credentials, node);
      EXPECT_EQ(config.provider, c.provider);
      EXPECT_EQ(config.model, c.model);
      EXPECT_EQ(config.temperature, 0.7);
    } catch (const OrchestratorError& e) {
      EXPECT_EQ(e.what(), c.provider);
    }
  }
  auto azure = chat_model_config("Azure", all, node);
  EXPECT_EQ(azure.api_key, "az");
  EXPECT_EQ(azure.azure_endpoint, "http://az");
  // These credentials carry no azure_api_version, so this is the built-in default. The copy below
  // adds one and shows that the credentials' value wins.
  EXPECT_EQ(azure.azure_api_version, "2023-05-15");
  Json with_version = all;
  with_version["azure_api_version"] = "2024-06-01";
  EXPECT_EQ(chat_model_config("Azure", with_version, node).azure_api_version, "2024-06-01");
  EXPECT_EQ(chat_model_config("Anthropic", all, node).api_key, "an");
}

// Covers the life of the global pointer: null after a failed construction, set by the newest
// orchestrator, and null again once both are gone.
TEST(OrchestratorConstruction, NeedsTheTokenAndBecomesTheGlobalOrchestrator) {
  env::ScopedEnv env;
  env.unset("BREVANE_TOKEN").set("BREVANE_DEFAULT_BASE_URL", "http://127.0.0.1:9/brevane");
  // The destructor does not run for an object whose constructor throws, so a failed construction
  // must leave nothing registered. The next check confirms that.
  EXPECT_EQ(error_of([] { OrchestratorService o; }), "BREVANE_TOKEN environment variable is required");
  EXPECT_EQ(get_orchestrator(), nullptr);
  env.set("BREVANE_TOKEN", "tok-9");
  {
    OrchestratorService first;
    OrchestratorService second;
    // The later object replaces the earlier one as the global orchestrator. At the end of the
    // block second is destroyed before first, and afterwards the pointer must be null, or a tool
    // would reach a destroyed object.
    EXPECT_EQ(get_orchestrator(), &second);
    EXPECT_EQ(second.base_url, "http://127.0.0.1:9/brevane");
    // The platform token goes out bare in Authorization, without the "Bearer " prefix that the
    // OpenAI requests carry.
    EXPECT_EQ(second.api_headers,
              (http::Fields{{"Authorization", "tok-9"}, {"Content-Type", "application/json"}}));
  }
  EXPECT_EQ(get_orchestrator(), nullptr);
  for (auto tool : {get_dan_node_instances, whoami, list_user_storage_files})
    EXPECT_EQ(error_of([&] { tool(); }), "Orchestrator not initialized");
  EXPECT_EQ(error_of([] { node_oracle("n", "q"); }), "Orchestrator not initialized");
  // No orchestrator exists here, yet blank arguments get their own messages, so the arguments are
  // checked before the global pointer is looked up. Text made only of spaces or tabs counts as
  // empty.
  EXPECT_EQ(error_of([] { node_oracle(" \t", "q"); }), "node_id is required and cannot be empty");
  EXPECT_EQ(error_of([] { node_oracle("n", "  "); }), "question is required and cannot be empty");
}

// The tools against the simulator, with one orchestrator built over it.
class OrchestratorToolsTest : public ::testing::Test {
 protected:
  // The order matters: the simulator must be running before its URLs go into the environment, and
  // the environment must be complete before the orchestrator is built, because its constructor
  // requires the token and takes the base URL from there.
  void SetUp() override {
    // The data is built to expose mix-ups. Node n-3 belongs to another person and must not be
    // listed, n-2 lacks optional members, p-3 has credentials but no OpenAI key, and the key of
    // node n-1 differs from the key of person p-1 so a test can tell which one was sent.
    Json seed = {
        {"node_instances",
         {{{"node_instance_id", "n-1"}, {"person_id", "p-1"}, {"node_name", "Primary"}, {"node_desc", "Mine, ü"},
           {"model_name", "gpt-x"}, {"container_host", "OpenAI"}, {"system_message", "Be kind"},
           {"node_ref_id", "ref-1"}},
          {{"node_instance_id", "n-2"}, {"person_id", "p-1"}, {"node_name", "Other"}},
          {{"node_instance_id", "n-3"}, {"person_id", "p-2"}, {"node_name", "Not mine"}}}},
        {"node_credentials", {{"ref-1", {{"openai_key", "sk-node"}}}}},
        {"person_credentials", {{"p-1", {{"openai_key", "sk-person"}}}, {"p-3", {{"other", 1}}}}},
        {"openai_files",
         {{{"id", "file-1"}, {"object", "file"}, {"bytes", 12}, {"created_at", 100}, {"filename", "a.txt"},
           {"purpose", "assistants"}, {"status", "processed"}},
          {{"id", "file-2"}, {"object", "file"}, {"bytes", 5}, {"created_at", 200}, {"filename", "b.pdf"},
           {"purpose", "user_data"}, {"status", "processed"}}}},
        {"tables", Json::object()}};
    sim = std::make_unique<sim::PlatformSim>(seed);
    ASSERT_TRUE(sim->start());
    env.set("BREVANE_TOKEN", "tok-1")
        .set("BREVANE_DEFAULT_BASE_URL", sim->url(sim::kBrevanePrefix))
        .set("OPENAI_BASE_URL", sim->url(sim::kOpenAIPrefix) + "/v1")
        .set("SUPABASE_URL", sim->url(sim::kSupabasePrefix))
        .set("SUPABASE_ANON_KEY", sim::kSupabaseSimApiKey)
        .unset("ENCRYPTION_KEY");
    // The statics outlive the test, so their values are kept here before being replaced and put
    // back in TearDown.
    saved_person = AutopilotConfig::PERSON_ID;
    saved_node = AutopilotConfig::NODE_ID;
    AutopilotConfig::PERSON_ID = "p-1";
    AutopilotConfig::NODE_ID = "n-1";
    orchestrator = std::make_unique<OrchestratorService>();
  }
  void TearDown() override {
    AutopilotConfig::PERSON_ID = saved_person;
    AutopilotConfig::NODE_ID = saved_node;
  }

  // Members are destroyed in reverse order of declaration, so the orchestrator goes first and the
  // simulator it talks to goes last. Keep that order when adding members.
  std::unique_ptr<sim::PlatformSim> sim;
  env::ScopedEnv env;
  std::string saved_person, saved_node;
  std::unique_ptr<OrchestratorService> orchestrator;
};

TEST_F(OrchestratorToolsTest, NodeInstancesAndIdentity) {
  log::Capture capture;
  EXPECT_EQ(get_dan_node_instances(),
            R"([{"node_id": "n-1", "name": "Primary", "description": "Mine, \u00fc", "model_name": "gpt-x", )"
            R"("server_pod_id": null}, {"node_id": "n-2", "name": "Other", "description": null, )"
            R"("model_name": null, "server_pod_id": null}])");
  EXPECT_TRUE(capture.has(spdlog::level::info, "Getting node instances for person: p-1"));
  EXPECT_EQ(sim->requests_to(std::string(sim::kBrevanePrefix) + "/dan-node-instance/owner/p-1")[0].header(
                "Authorization"),
            "tok-1");

  // Without a current node whoami returns a plain sentence and does not throw. Once
  // _current_node_id is set, it fetches that node and reports four of its members.
  EXPECT_EQ(whoami(), "No current node context available");
  orchestrator->_current_node_id = "n-1";
  EXPECT_EQ(whoami(),
            R"({"model_name": "gpt-x", "container_host": "OpenAI", "system_message": "Be kind", "node_desc": "Mine, \u00fc"})");

  sim->inject({"GET", std::string(sim::kBrevanePrefix) + "/dan-node-instance/", 500});
  // The caller gets the bare message, while the log line puts the failing operation in front of
  // it. The node list below follows the same pattern.
  EXPECT_EQ(error_of([] { whoami(); }), "Failed to get node details");
  EXPECT_TRUE(capture.has(spdlog::level::err, "Error getting node identity: Failed to get node details"));
  sim->inject({"GET", std::string(sim::kBrevanePrefix) + "/dan-node-instance/owner/", 403});
  EXPECT_EQ(error_of([] { get_dan_node_instances(); }), "Failed to get node instances");
  EXPECT_TRUE(capture.has(spdlog::level::err, "Error getting node instances: Failed to get node instances"));
  // A person ID made only of spaces counts as missing. TearDown restores the static.
  AutopilotConfig::PERSON_ID = "  ";
  EXPECT_EQ(error_of([] { get_dan_node_instances(); }), "PERSON_ID is required - please run autopilot to set it");
}

TEST_F(OrchestratorToolsTest, NodeOracleLogsAndWrapsFailures) {
  log::Capture capture;
  orchestrator->_current_session_id = "session_abc";
  // The question has 120 characters but the log line below shows the first 100 followed by "...",
  // so long prompts do not flood the log.
  std::string answer = node_oracle("n-2", std::string(120, 'q'), std::string("t-1"), std::string("e-1"));
  EXPECT_NE(answer.find("\"response\": \"Answer of Other to: qqq"), std::string::npos) << answer;
  EXPECT_TRUE(capture.has(spdlog::level::info,
                          "Calling node_oracle with node_id: n-2, question: " + std::string(100, 'q') + "..."));

  // The failure's stage decides its wrapping. A failed node lookup is thrown with "Unexpected
  // error in node_oracle: " in front and logged without it; a failed oracle request is thrown as
  // "Failed to get response from NODE_ORACLE: ..." with status and body, and that full text is
  // logged.
  EXPECT_EQ(error_of([] { node_oracle("n-404", "q"); }), "Unexpected error in node_oracle: Failed to get node details");
  EXPECT_TRUE(capture.has(spdlog::level::err, "NODE_ORACLE Unexpected Error: Failed to get node details"));
  sim->inject({"POST", std::string(sim::kBrevanePrefix) + "/node-oracle/", 500, "down"});
  EXPECT_EQ(error_of([] { node_oracle("n-2", "q"); }),
            "Failed to get response from NODE_ORACLE: API request failed with status 500: down");
  EXPECT_TRUE(capture.has(spdlog::level::err,
                          "NODE_ORACLE Runtime Error: Failed to get response from NODE_ORACLE: API request "
                          "failed with status 500: down"));
}

TEST_F(OrchestratorToolsTest, AnalyzeImageLooksOnlyAtTheLastMessage) {
  const std::string apology =
      "I apologize, but I don't see any image in our current conversation. Please provide an image if you'd like "
      "me to analyze one.";
  EXPECT_EQ(analyze_image("what?"), apology);
  // The first message has an image and the last has none, so the apology is still due: an earlier
  // image does not count. Adding a third message with an image changes the reply.
  orchestrator->_current_messages = {{"user", "a", std::string("aW1n")}, {"user", "b", std::nullopt}};
  EXPECT_EQ(analyze_image("what?"), apology);
  orchestrator->_current_messages.push_back({"user", "c", std::string("aW1n")});
  // With an image present the tool still only points to node_oracle. The question is inserted as
  // it stands, hence "what?." with both marks.
  EXPECT_EQ(analyze_image("what?"),
            "Image analysis requested for: what?. Please use node_oracle with a vision-capable model for detailed "
            "image analysis.");
}

TEST_F(OrchestratorToolsTest, StoredFilesAreListed) {
  // The "object" member of the file records is dropped from the listing.
  EXPECT_EQ(list_user_storage_files(),
            R"([{"id": "file-1", "filename": "a.txt", "bytes": 12, "created_at": 100, "purpose": "assistants", )"
            R"("status": "processed"}, {"id": "file-2", "filename": "b.pdf", "bytes": 5, "created_at": 200, )"
            R"("purpose": "user_data", "status": "processed"}])");
  auto listed = sim->requests_to(std::string(sim::kOpenAIPrefix) + "/v1/files");
  ASSERT_EQ(listed.size(), 1u);
  // Stored files belong to the person, so the request carries the person's key and not the key of
  // the current node.
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer sk-person");

  // The tool reads PERSON_ID on every call, so changing the static switches credentials without
  // rebuilding the orchestrator.
  AutopilotConfig::PERSON_ID = "p-3";  // credentials without the key
  EXPECT_EQ(error_of([] { list_user_storage_files(); }), "OpenAI API key not found in the person's credentials");
  // The person must have a key again, or the call would stop at the credentials and not reach the
  // injected 401.
  AutopilotConfig::PERSON_ID = "p-1";
  sim->inject({"GET", std::string(sim::kOpenAIPrefix) + "/v1/files", 401,
               R"({"error": {"message": "Incorrect API key provided"}})"});
  // The readable part of the failure is taken from error.message in the response body, not from
  // the raw body.
  EXPECT_EQ(error_of([] { list_user_storage_files(); }),
            "Listing the stored files failed with status 401: Incorrect API key provided");
}

TEST_F(OrchestratorToolsTest, FilesAreAnalysedInOneCompletionWithFileParts) {
  sim::set_model_script(*sim, "openai", Json::array({sim::text_reply("Both files are invoices.")}));
  // The IDs are passed out of order on purpose: the file parts must keep the caller's order, with
  // the question as the last part. The request names its own model, "o3", and not the node's
  // "gpt-x".
  EXPECT_EQ(analyze_files({"file-2", "file-1"}, "What are these?"), "Both files are invoices.");
  auto sent = sim::model_requests(*sim, "openai");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-person");
  EXPECT_EQ(sent[0].json(), Json::parse(R"({"model": "o3", "temperature": 1, "messages": [{"role": "user",
      "content": [{"type": "file", "file": {"file_id": "file-2"}}, {"type": "file", "file": {"file_id": "file-1"}},
                  {"type": "text", "text": "What are these?"}]}]})"));

  sim::set_model_script(*sim, "openai", Json::array({sim::error_reply(400, "Invalid file id")}));
  EXPECT_EQ(error_of([] { analyze_files({"file-x"}, "?"); }),
            "The file analysis failed with status 400: Invalid file id");
}

// The failures tried here come back as text instead of exceptions, so a model calling this tool
// could read the reason and go on.
TEST_F(OrchestratorToolsTest, ManageConversationReportsAsText) {
  EXPECT_EQ(manage_conversation("", "hi"),
            "Error: No session ID provided. This tool requires a valid chat session ID from the task context.");
  EXPECT_EQ(manage_conversation("s-1", " \n "), "Error: Message content cannot be empty");

  // The preview and the stored row treat this message differently. The preview takes the first 100
  // characters untrimmed, the space plus 99 m's, and adds "..."; the row holds the trimmed text,
  // 100 m's. The next message has exactly 100 characters and gets no "...".
  std::string long_message = " " + std::string(100, 'm');  // 101 characters untrimmed
  EXPECT_EQ(manage_conversation("s-1", long_message),
            "✅ Added message to conversation session s-1: " + std::string(" ") + std::string(99, 'm') + "...");
  EXPECT_EQ(manage_conversation("s-1", std::string(100, 'x')),
            "✅ Added message to conversation session s-1: " + std::string(100, 'x'));
  auto rows = sim::table_rows(*sim, "node_chat_conversation");
  // Two rows for four calls: the two rejected calls above stored nothing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["message"], std::string(100, 'm'));
  // The message is written as coming from the current node and addressed to the person.
  EXPECT_EQ(rows[0]["initiator_id"], "n-1");
  EXPECT_EQ(rows[0]["recipient_id"], "p-1");

  sim->inject({"POST", std::string(sim::kSupabasePrefix), 500});
  EXPECT_EQ(manage_conversation("s-1", "hi"), "❌ Failed to add message to conversation session s-1");
  // Dropping the variable takes effect on the very next call, and the reply differs from that of a
  // failed write, so missing configuration can be told from a failed request.
  env.unset("SUPABASE_URL");
  EXPECT_EQ(manage_conversation("s-1", "hi"), "Error: Supabase service is not available or not configured");
}

// A chat model that answers from a script, standing in for the provider while
// the agent loop is tested; it records what it was sent.
struct ScriptedModel : llm::ChatModel {
  // The script and the record are shared because the factory makes new models that the
  // orchestrator owns. Held by the fixture as well, they outlive a model, and the queue carries on
  // from one chat to the next.
  std::shared_ptr<std::vector<llm::ChatResult>> script;
  std::shared_ptr<std::vector<std::vector<llm::Message>>> seen;
  llm::ChatResult invoke(const std::vector<llm::Message>& messages, const std::vector<llm::ToolSpec>&,
                         const llm::ChatOptions&) override {
    // Recorded before the script is checked, so a request beyond the script's end is still counted
    // in seen.
    seen->push_back(messages);
    // A loop that asks once too often gets a failed result with this text, which then surfaces as
    // the chat's error instead of reading from an empty vector.
    if (script->empty()) return llm::ChatResult{false, "script exhausted"};
    auto next = script->front();
    script->erase(script->begin());
    return next;
  }
  std::string provider() const override { return "scripted"; }
  std::string model_name() const override { return "scripted"; }
};

// Builds an assistant turn that asks for one tool. The call ID is derived from the name, so two
// calls to the same tool share an ID.
llm::ChatResult tool_call(const std::string& name, Json args) {
  llm::ChatResult r;
  r.ok = true;
  r.message.role = llm::Role::kAssistant;
  r.message.tool_calls.push_back({"call-" + name, name, std::move(args)});
  return r;
}

// Builds an assistant turn without tool calls, which is what ends the agent loop.
llm::ChatResult answer(const std::string& text) {
  llm::ChatResult r;
  r.ok = true;
  r.message = llm::Message::assistant(text);
  return r;
}

class OrchestratorChatTest : public OrchestratorToolsTest {
 protected:
  void SetUp() override {
    // The base must run first, since it creates the orchestrator that receives the factory.
    OrchestratorToolsTest::SetUp();
    orchestrator->set_model_factory_for_testing([this](const llm::ProviderConfig& config) {
      // Keeps the provider settings chosen for the node, so a test can check them although no real
      // provider is contacted.
      configs.push_back(config);
      auto m = std::make_unique<ScriptedModel>();
      // Read through the fixture each time a model is made. Tests therefore replace the contents
      // with *script = ... so that models already made see the new script as well.
      m->script = script;
      m->seen = seen;
      return m;
    });
  }
  std::shared_ptr<std::vector<llm::ChatResult>> script = std::make_shared<std::vector<llm::ChatResult>>();
  std::shared_ptr<std::vector<std::vector<llm::Message>>> seen =
      std::make_shared<std::vector<std::vector<llm::Message>>>();
  std::vector<llm::ProviderConfig> configs;
};

TEST_F(OrchestratorChatTest, ToolCallsRunUntilTheFinalAnswer) {
  *script = {tool_call("get_dan_node_instances", Json::object()),
             tool_call("node_oracle", {{"node_id", "n-2"}, {"question", "Weather?"}, {"task_id", "t-7"}}),
             tool_call("no_such_tool", Json::object()), answer("All done")};
  // Captures what the chat prints so that it stays out of the test output. GoogleTest allows one
  // stdout capture at a time, so each one must be ended before the next begins.
  testing::internal::CaptureStdout();
  std::string reply = orchestrator->chat("n-1", "Do the task");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, "All done");

  // The model of the node's container host, with the node's credentials.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].provider, "openai");
  // The chat runs on the node's own key, unlike the file tools, which use the person's.
  EXPECT_EQ(configs[0].api_key, "sk-node");
  EXPECT_EQ(configs[0].model, "gpt-x");

  // A fresh session ID, sent to the oracle as the current chat session.
  EXPECT_TRUE(std::regex_match(orchestrator->_current_session_id, std::regex("session_[0-9a-f]{8}")))
      << orchestrator->_current_session_id;
  // The chat was started without a session ID, so the generated one must be what node_oracle
  // passed on.
  Json sent = sim->with_data([](Json& d) { return d["node_oracle_sessions"].back(); });
  EXPECT_EQ(sent["node_chat_session_id"], orchestrator->_current_session_id);
  EXPECT_EQ(sent["prompt"], "Weather?");
  ASSERT_EQ(orchestrator->_current_messages.size(), 1u);
  EXPECT_EQ(orchestrator->_current_messages[0].content, "Do the task");

  // The last request held the system line, the input and each tool's result.
  ASSERT_EQ(seen->size(), 4u);
  // Three tool calls and one answer make four requests, and the last holds the full history. The
  // system line is 0 and the input 1; then each call is followed by its result: 2 and 3, 4 and 5,
  // 6 and 7. The results are thus at the odd indexes 3, 5 and 7.
  const auto& last = seen->back();
  EXPECT_EQ(last.front().text(), kAgentSystemPrompt);
  EXPECT_EQ(last[1].text(), "Do the task");
  EXPECT_NE(last[3].text().find("\"node_id\": \"n-1\""), std::string::npos);
  EXPECT_NE(last[5].text().find("Answer of Other to: Weather?"), std::string::npos);
  // An unknown tool does not end the chat: its error goes back to the model as the tool's result.
  // rfind with position 0 tests whether the text starts with the phrase.
  EXPECT_EQ(last[7].text().rfind("Error: there is no tool named \"no_such_tool\"", 0), 0u) << last[7].text();
}

TEST_F(OrchestratorChatTest, FailuresReachTheCaller) {
  EXPECT_EQ(error_of([&] { orchestrator->create_agent_executor("", "", "", {}); }), "Node ID is required");
  // Session and person are both blank here and the person is reported, so the person is checked
  // before the session.
  EXPECT_EQ(error_of([&] { orchestrator->create_agent_executor("n-1", "", "", {}); }), "Person ID is required");
  EXPECT_EQ(error_of([&] { orchestrator->create_agent_executor("n-1", "", "p-1", {}); }), "Session ID is required");

  testing::internal::CaptureStdout();
  *script = {tool_call("node_oracle", {{"node_id", "n-2"}, {"question", 5}})};
  // A wrongly typed argument, the number 5 for a text, ends the chat, unlike an unknown tool name.
  // The script holds only this call, so a loop that went on would report "script exhausted"
  // instead.
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-1", "x", std::string("s-1")); }),
            "Invalid arguments for node_oracle: question must be a text");
  *script = {tool_call("get_dan_node_instances", Json::object())};
  sim->inject({"GET", std::string(sim::kBrevanePrefix) + "/dan-node-instance/owner/", 500});
  // A tool's own failure also ends the chat and reaches the caller with its message unchanged.
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-1", "x", std::string("s-1")); }), "Failed to get node instances");
  *script = {llm::ChatResult{false, "quota exceeded"}};
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-1", "x", std::string("s-1")); }),
            "quota exceeded");
  testing::internal::GetCapturedStdout();

  // Missing model credentials and node record members fail the chat as well.
  sim->with_data([](Json& d) {
    // This node shares the credentials of ref-1, which hold only an OpenAI key, so its AzureOpenAI
    // host must fail rather than use that key.
    d["node_instances"].push_back({{"node_instance_id", "n-az"}, {"container_host", "AzureOpenAI"},
                                   {"node_ref_id", "ref-1"}});
    // Without node_ref_id there is nothing to look the credentials up by, and the chat must stop
    // before a model is made.
    d["node_instances"].push_back({{"node_instance_id", "n-bare"}, {"container_host", "OpenAI"}});
    return 0;
  });
  log::Capture capture;
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-az", "x"); }), "Azure credentials are required");
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-bare", "x"); }), "Node record has no node_ref_id");
  EXPECT_TRUE(capture.has(spdlog::level::err, "Error fetching node credentials: Node record has no node_ref_id"));
  EXPECT_EQ(error_of([&] { orchestrator->chat("n-404", "x"); }), "Failed to get node details");
}

// The engine's cycle service builds its orchestrator after the controller's;
// the tools must still read the chat of the orchestrator that is chatting.
TEST_F(OrchestratorChatTest, ToolsReachTheOrchestratorThatChatsNotTheLastBuilt) {
  // Takes over the global pointer, so the chats below start while it refers to the wrong
  // orchestrator.
  OrchestratorService built_later;
  ASSERT_EQ(get_orchestrator(), &built_later);
  testing::internal::CaptureStdout();
  *script = {tool_call("whoami", Json::object()), answer("one")};
  EXPECT_EQ(orchestrator->chat("n-1", "Who are you?", std::string("s-1")), "one");
  *script = {tool_call("whoami", Json::object()), answer("two")};
  // The null piece callback must be accepted: the answer is then produced without being delivered.
  orchestrator->create_streaming_chat("n-1", "Again?", nullptr, std::string("s-2"), std::string("p-1"),
                                      std::nullopt);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen->size(), 4u);
  // Each chat makes two requests, 0 and 1, then 2 and 3, and the second of each pair contains the
  // tool result. Index 3 inside it is that result, after system line, input and call; the second
  // chat has the same layout because it carries no history from the first.
  for (size_t i : {1u, 3u}) {
    const auto& request = (*seen)[i];
    ASSERT_GE(request.size(), 4u);
    EXPECT_EQ(request[3].text(),
              R"({"model_name": "gpt-x", "container_host": "OpenAI", "system_message": "Be kind", "node_desc": "Mine, \u00fc"})");
  }
  EXPECT_TRUE(built_later._current_node_id.empty());
  // The pointer stays with the orchestrator that chatted last; it is not handed back to
  // built_later.
  EXPECT_EQ(get_orchestrator(), orchestrator.get());
}

TEST_F(OrchestratorChatTest, StreamingDeliversTenCharacterPiecesPaced) {
  auto clock = std::make_shared<FakeClock>();
  // A separate orchestrator with a fake clock, so the pauses can be read from clock->sleeps(). It
  // needs its own model factory, as the fixture's was set on the other object.
  OrchestratorService streaming(nullptr, clock);
  streaming.set_model_factory_for_testing([this](const llm::ProviderConfig&) {
    auto m = std::make_unique<ScriptedModel>();
    m->script = script;
    m->seen = seen;
    return m;
  });
  *script = {answer("Grüße aus 0123456789 abc")};  // 24 characters
  std::vector<std::string> pieces, logs;
  testing::internal::CaptureStdout();
  streaming.create_streaming_chat("n-1", "hi", [&](const std::string& p) { pieces.push_back(p); },
                                  std::string("s-1"), std::string("p-1"), std::nullopt, std::nullopt,
                                  [&](const std::string& l) { logs.push_back(l); });
  // Pieces are cut by character, not by byte: 24 characters give 10, 10 and 4. "Grüße aus " is 10
  // characters but 12 bytes in UTF-8, so cutting by bytes would split the text elsewhere and could
  // break a letter in two.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Grüße aus ", "0123456789", " abc"}));
  // One pause of 50 ms per piece, the last included.
  EXPECT_EQ(clock->sleeps().size(), 3u);
  EXPECT_EQ(clock->sleeps()[0], std::chrono::milliseconds(50));
  EXPECT_EQ(logs, (std::vector<std::string>{"🔄 Starting streaming conversation with message: hi",
                                            "✅ Streaming completed successfully"}));

  // Emptied so that the last line checked below comes from the failing run.
  logs.clear();
  *script = {llm::ChatResult{false, "down"}};
  // The error is logged through the callback and then still thrown, with its text unchanged.
  EXPECT_EQ(error_of([&] {
              streaming.create_streaming_chat("n-1", "hi", nullptr, std::string("s-1"), std::string("p-1"),
                                              std::nullopt, std::nullopt,
                                              [&](const std::string& l) { logs.push_back(l); });
            }),
            "down");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logs.back(), "❌ Streaming error: down");
}

// A whole autopilot cycle whose event the orchestrator executes: the simulated
// model calls the node list, the node oracle and the conversation tool, then
// answers; the answer becomes the event's note.
TEST_F(OrchestratorToolsTest, AutopilotCycleExecutesItsEventThroughTheOrchestrator) {
  std::string task = "31";
  // Event 301 is seeded twice, as the person's pending event and as the table row whose status is
  // updated. The session row ties task 31 to sess-31, which the cycle must find and reuse.
  sim->with_data([](Json& d) {
    d["generated_task_events"]["p-1"] = {{{"id", 301}, {"task_id", 31}, {"map_node_id", 9}, {"status", "pending"},
                                          {"summary", "Ask the helper"}, {"description", "Find the weather"},
                                          {"person_id", "p-1"}}};
    d["supabase"]["node_event"] = {{{"id", 301}, {"status", "pending"}}};
    d["supabase"]["autopilot_chat_session"] = {{{"id", 1}, {"task_id", 31}, {"person_id", "p-1"},
                                                {"session_id", "sess-31"}, {"created_at", "2025-01-10T00:00:00"}}};
    return 0;
  });
  // No model factory is set in this fixture, so the model calls go over HTTP to the simulator,
  // which answers them in this order: three tool calls, then the final text.
  sim::set_model_script(
      *sim, "openai",
      Json::array({sim::tool_call_reply("get_dan_node_instances", Json::object()),
                   sim::tool_call_reply("node_oracle", {{"node_id", "n-2"}, {"question", "Weather in Oslo?"},
                                                        {"task_id", "31"}, {"event_id", "301"}}),
                   sim::tool_call_reply("manage_conversation", {{"session_id", "sess-31"}, {"message", "On it."}}),
                   sim::text_reply("I asked Other about the weather; the answer is on its way.")}));
  // Must come before the assignments below, which it would otherwise wipe. The second reset after
  // the run keeps these settings from reaching other tests.
  AutopilotConfig::reset_for_testing();
  AutopilotConfig::BREVANE_BASE_URL = sim->url(sim::kBrevanePrefix);
  AutopilotConfig::BREVANE_TOKEN = "tok-1";
  AutopilotConfig::PERSON_ID = "p-1";
  AutopilotConfig::NODE_ID = "n-1";
  AutopilotConfig::NODE_HOST_AUTOPILOT_ID = "77";
  AutopilotConfig::USER_TIMEZONE = "UTC";
  AutopilotConfig::SERVER_TIMEZONE = "UTC";

  AutopilotServiceDeps deps;
  deps.clock = std::make_shared<FakeClock>();
  // Fixes the machine's offset at zero, so the result does not depend on the time zone of the
  // computer running the test. The abbreviation pointer may be null.
  deps.machine_offset = [](std::chrono::system_clock::time_point, std::string* abbr) {
    if (abbr) *abbr = "UTC";
    return std::chrono::seconds{0};
  };
  deps.make_orchestrator = OrchestratorFactory([] { return make_event_orchestrator(); });
  testing::internal::CaptureStdout();
  {
    AutopilotService service(true, deps);
    ASSERT_TRUE(service.has_orchestrator());
    service.start_autopilot();
    // Refers to data of the service, so it is read inside this block, before the service is
    // destroyed.
    const auto& records = service.session_data()["executed_events"];
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]["execution_method"], "orchestrator");
  }
  std::string out = testing::internal::GetCapturedStdout();
  AutopilotConfig::reset_for_testing();

  std::vector<std::string> statuses;
  // Collects, in order, the statuses written to event 301, skipping updates of other rows. An
  // update without a status would add an empty entry and fail the comparison, so the event must
  // pass through exactly these three states.
  for (const auto& r : sim->requests_to(std::string(sim::kSupabasePrefix) + "/rest/v1/node_event", "PATCH"))
    if (r.query.find("id=eq.301") != std::string::npos) statuses.push_back(r.json().value("status", ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "in progress", "completed"})) << out;
  auto notes = sim::table_rows(*sim, "node_note");
  ASSERT_EQ(notes.size(), 1u) << out;
  EXPECT_EQ(notes[0]["note"], "I asked Other about the weather; the answer is on its way.");
  EXPECT_EQ(notes[0]["event_id"], 301);

  // The oracle was asked within the event's chat session; the conversation got the message.
  Json asked = sim->with_data([](Json& d) { return d["node_oracle_sessions"].back(); });
  // Unlike a chat started without a session, which generates an ID, the event uses the session
  // stored for its task.
  EXPECT_EQ(asked["node_chat_session_id"], "sess-31");
  EXPECT_EQ(asked["dan_node_instance_id"], "n-2");
  auto conversation = sim::table_rows(*sim, "node_chat_conversation");
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0]["node_chat_session_id"], "sess-31");
  EXPECT_EQ(conversation[0]["message"], "On it.");
  // The model saw the event prompt with its IDs.
  auto first = sim::model_requests(*sim, "openai").front().json();
  // Message 0 is the system line and message 1 the event prompt. Its content may be plain text or
  // a structure of parts; dumping the latter gives a text that can be searched in the same way.
  std::string prompt = first["messages"][1]["content"].is_string() ? first["messages"][1]["content"].get<std::string>()
                                                                    : first["messages"][1]["content"].dump();
  EXPECT_NE(prompt.find("TASK ID: 31"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("CHAT SESSION ID: sess-31"), std::string::npos) << prompt;
}

}  // namespace
}  // namespace vt
