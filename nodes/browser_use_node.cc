/*
 * Runs a browser task with a chat model chosen from the node's credentials or the settings, and
 * turns every outcome into text. One lazily built Module, shared by all nodes, holds the
 * controller, the credentials service and the remembered person. run_browser_task stores the
 * person there, then use_browser picks the model, builds the agent around the shared controller
 * and runs it. While the agent works, it may call the registered action, which looks up that
 * person's plugin credentials through the same Module. The person therefore has to be stored
 * before the agent starts.
 */
#include "nodes/browser_use_node.h"

#include <mutex>
#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "config/cloud_endpoints.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "services/brevane_service.h"
#include "setup_config.h"

namespace vt {
namespace {

constexpr const char* kBedrockModel = "us.anthropic.claude-sonnet-4-20250514-v1:0";
constexpr const char* kAnthropicModel = "claude-3-5-sonnet-20241022";
constexpr const char* kOpenAIModel = "gpt-4";
constexpr const char* kNoCredentials = "No valid AI credentials found in node or config";

// The model reads this text as the action's description, and the unit test compares it character
// for character, including the trailing blanks.
constexpr const char* kPluginActionDescription =
    "use this to get credentials products and plugins. \n"
    "    plugin names are: atlassian, zapier, telegram\n"
    "    Only provide one of the plugin names as the node_plugin_name\n"
    "    ";

#ifdef VELTRANE_PACKAGED
constexpr bool kPackaged = true;
#else
constexpr bool kPackaged = false;
#endif

std::shared_ptr<spdlog::logger> logger() { return log::get("nodes.browser_use_node"); }

// The two service pointers are filled in by make_module before the Module is handed out and stay
// unchanged afterwards, so they are read without a lock. The person changes with each run and
// needs the mutex, which is mutable because plugin_credentials sees a const Module.
struct Module {
  std::shared_ptr<browser::Controller> controller;
  std::shared_ptr<BrevaneService> brevane;
  mutable std::mutex person_mutex;
  std::optional<std::string> person_id;  // guarded by person_mutex
};

// Held during the whole of make_module, so threads that arrive together wait for one Module
// instead of building several.
std::mutex g_module_mutex;
std::shared_ptr<Module> g_module;  // guarded by g_module_mutex

// The readable name of an exception's type, for the error trace.
std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangled name is a malloc buffer that the caller must free. On failure it is null, the
  // raw name is used, and free(nullptr) does nothing.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

// A non-empty text environment variable, or nullopt.
std::optional<std::string> env_nonempty(const std::string& name) {
  auto v = env::get(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Answers the agent's request for plugin log-in data. A non-empty PERSON_ID wins over the
// remembered person, and with neither the service is asked for an empty ID. Failures come back as
// ordinary text for the agent to read, so an exception from the lookup does not end the run.
browser::ActionResult plugin_credentials(const Module& module, const std::string& node_plugin_name) {
  try {
    std::optional<std::string> person = env_nonempty("PERSON_ID");
    if (!person) {
      // The lock covers just the copy of the ID and is released before the service call, so a slow
      // fetch does not hold up a run that wants to store its person.
      std::lock_guard lock(module.person_mutex);
      person = module.person_id;
    }
    auto creds = module.brevane->get_plugin_secure_credentials(person.value_or(""));
    // Checked before the plugin name, so an unknown plugin for a person without credentials also
    // gets "No credentials found".
    if (!creds || creds->is_null() || creds->empty()) return browser::ActionResult::text("No credentials found");
    // Makes the match ignore case: "Atlassian" selects the same fields as "atlassian".
    const std::string name = text::to_lower(node_plugin_name);
    std::vector<std::string> fields;
    if (name == "atlassian") fields = {"atlassian_email", "atlassian_password"};
    else if (name == "zapier") fields = {"zapier_api_key"};
    else if (name == "telegram") fields = {"telegram_chat_id"};
    else return browser::ActionResult::text("This plugin is not supported");
    Json chosen = Json::object();
    browser::ActionResult result;
    for (const auto& f : fields) {
      // A field the record lacks is kept as null, so the agent sees {"telegram_chat_id":null} and
      // can tell that the value is missing.
      chosen[f] = creds->is_object() && creds->contains(f) ? (*creds)[f] : Json();
      // Values are listed as secrets in the form they take as text: a string without its quotes, a
      // number such as 42 as "42". Null is not listed, since there is nothing to hide.
      if (chosen[f].is_string()) result.secrets.push_back(chosen[f].get<std::string>());
      else if (!chosen[f].is_null()) result.secrets.push_back(chosen[f].dump());
    }
    // Compact output. Invalid UTF-8 in a value is replaced, where the default handler would throw.
    result.content = chosen.dump(-1, ' ', false, Json::error_handler_t::replace);
    return result;
  } catch (const std::exception& e) {
    return browser::ActionResult::text(std::string("Error getting credentials: ") + e.what());
  }
}

// Runs with g_module_mutex held, so nothing in here may call module(): the mutex is not recursive
// and the thread would block on itself.
std::shared_ptr<Module> make_module() {
  auto m = std::make_shared<Module>();
  print_line("🔧 [BrowserUseNode] Loading configuration...");
  get_config();
  print_line("✅ [BrowserUseNode] Configuration loaded");
  if (kPackaged) {
    print_line("🖥️ [BrowserUseNode] Configuring system browsers...");
    // A packaged build runs the user's installed Chrome; nothing is downloaded.
    if (!env_nonempty("BROWSER_EXECUTABLE"))
      env::set_beside({{"BROWSER_EXECUTABLE", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}});
    print_line("✅ [BrowserUseNode] Browser driver configured for system browsers");
  }
  // Our agent sends nothing anywhere; the switches say so to anything that reads them.
  // Set beside the C environment: other threads may be running by now.
  env::set_beside({{"BROWSER_AGENT_TELEMETRY_DISABLED", "1"}, {"BROWSER_AGENT_ANALYTICS_DISABLED", "1"}});
  print_line("🔒 [BrowserUseNode] Browser agent telemetry disabled");
  print_line("🔧 [BrowserUseNode] Initializing browser controller...");
  m->controller = std::make_shared<browser::Controller>();
  // The Module owns the controller, and the controller owns this action. A shared pointer in the
  // lambda would close that circle and keep the Module alive for good after a reset.
  std::weak_ptr<Module> weak = m;
  m->controller->register_action(
      {"get_plugin_secure_credentials",
       kPluginActionDescription,
       {{"node_plugin_name", browser::ActionParam::Type::kString, "One of: atlassian, zapier, telegram"}},
       [weak](const Json& args, browser::ActionContext&) {
         // Holds the Module for the length of the call. It is null when a reset has dropped the
         // Module while somebody still uses the old controller.
         auto module = weak.lock();
         if (!module) return browser::ActionResult::text("Error getting credentials: the browser node is not loaded");
         return plugin_credentials(*module, args["node_plugin_name"].get<std::string>());
       }});
  print_line("✅ [BrowserUseNode] Controller initialized");
  print_line("🔧 [BrowserUseNode] Initializing brevane service...");
  m->brevane = std::make_shared<BrevaneService>();
  print_line("✅ [BrowserUseNode] Brevane service initialized");
  return m;
}

// Returns a shared pointer, so a caller can finish with its Module even if a reset happens
// meanwhile. If make_module throws, g_module stays empty and the next call tries again.
std::shared_ptr<Module> module() {
  std::lock_guard lock(g_module_mutex);
  if (!g_module) g_module = make_module();
  return g_module;
}

// The field as text when present and non-empty.
std::string field(const std::optional<Json>& record, const char* name) {
  // A missing record, a missing name and a value that is not text all give "", which _choose_model
  // takes as the sign to look in the settings.
  if (!record || !record->is_object() || !record->contains(name)) return "";
  const Json& v = (*record)[name];
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

BrowserUseNode::BrowserUseNode(std::optional<std::string> person_id, Options options)
    : person_id_(std::move(person_id)), options_(std::move(options)) {
  // Builds the shared state now, so its start-up lines and any failure come at construction and
  // not in the middle of a task.
  module();
}

std::shared_ptr<browser::Controller> BrowserUseNode::controller() { return module()->controller; }
std::shared_ptr<BrevaneService> BrowserUseNode::brevane_service() { return module()->brevane; }

std::optional<std::string> BrowserUseNode::remembered_person_id() {
  auto m = module();
  // The lock is declared after m and so released first; the mutex lives inside the Module that m
  // keeps alive.
  std::lock_guard lock(m->person_mutex);
  return m->person_id;
}

void BrowserUseNode::reset_module_for_testing() {
  std::lock_guard lock(g_module_mutex);
  g_module.reset();
}

std::string BrowserUseNode::run_browser_task(const std::string& task) {
  auto log = logger();
  {
    // Stored before the run, and kept even if the run fails. The value is shared by all nodes: the
    // latest run to start sets it, and a run without a person clears it.
    auto m = module();
    std::optional<std::string> person = env_nonempty("PERSON_ID");
    if (!person) person = person_id_;
    std::lock_guard lock(m->person_mutex);
    m->person_id = person;
  }
  // use_browser logs an exception and throws it on; here it becomes the returned text, so one
  // failure is logged at both levels.
  try {
    log->info("🎯 [BrowserUseNode] Starting browser task");
    std::string result = use_browser(task);
    log->info("✅ [BrowserUseNode] Browser task completed");
    return result;
  } catch (const std::exception& e) {
    std::string failure = std::string("Browser task failed: ") + e.what();
    log->error("💥 [BrowserUseNode] {}", failure);
    return failure;
  } catch (...) {
    std::string failure = "Browser task failed: unknown error";
    log->error("💥 [BrowserUseNode] {}", failure);
    return failure;
  }
}

// The first rule that holds wins: a complete AWS pair, then an Anthropic key, then an OpenAI key.
// The rules look at the merged values, so an AWS pair in the settings beats an Anthropic key in
// the node's own credentials.
llm::ProviderConfig BrowserUseNode::_choose_model() {
  auto log = logger();
  log->info("🔍 [BrowserUseNode] Attempting to fetch node credentials...");
  std::optional<Json> creds = module()->brevane->get_node_secure_credentials(BROWSER_NODE_ID);
  if (creds && !creds->is_null() && !creds->empty())
    log->info("✅ [BrowserUseNode] Brevane credentials received");
  else
    log->warn("❌ [BrowserUseNode] No node credentials received from Brevane");

  // Each value is filled from the settings on its own.
  const SetupConfig& config = get_config();
  auto pick = [&](const char* name, const char* setting) {
    std::string v = field(creds, name);
    return v.empty() ? config.get(setting, "") : v;
  };
  const std::string aws_key = pick("aws_access_key_id", "AWS_ACCESS_KEY_ID");
  const std::string aws_secret = pick("aws_secret_access_key", "AWS_SECRET_ACCESS_KEY");
  const std::string aws_region = pick("aws_region", "AWS_REGION");
  const std::string anthropic_key = pick("anthropic_key", "ANTHROPIC_API_KEY");
  const std::string openai_key = pick("openai_key", "OPENAI_API_KEY");

  llm::ProviderConfig pc;
  // Half a pair does not count, and the region is not required: an empty one still selects
  // Bedrock.
  if (!aws_key.empty() && !aws_secret.empty()) {
    log->info("🚀 [BrowserUseNode] Using AWS Bedrock Claude (Priority 1)");
    // For this process's readers and its children; not added to the C
    // environment, which libcurl reads on other threads without our lock.
    env::set_beside({{"AWS_ACCESS_KEY_ID", aws_key},
                   {"AWS_SECRET_ACCESS_KEY", aws_secret},
                   {"AWS_DEFAULT_REGION", aws_region},
                   {"AWS_REGION", aws_region}});
    pc.provider = "bedrock";
    pc.model = kBedrockModel;
    pc.aws_access_key_id = aws_key;
    pc.aws_secret_access_key = aws_secret;
    pc.aws_region = aws_region;
  } else if (!anthropic_key.empty()) {
    log->info("🚀 [BrowserUseNode] Using Anthropic Direct API (Priority 2)");
    pc.provider = "anthropic";
    pc.model = kAnthropicModel;
    pc.api_key = anthropic_key;
  } else if (!openai_key.empty()) {
    log->info("🚀 [BrowserUseNode] Using OpenAI API");
    pc.provider = "openai";
    pc.model = kOpenAIModel;
    pc.api_key = openai_key;
  } else {
    log->error("❌ [BrowserUseNode] {}", kNoCredentials);
    throw std::runtime_error(kNoCredentials);
  }
  return pc;
}

browser::BrowserProfile BrowserUseNode::_browser_profile() {
  browser::BrowserProfile profile;
#ifdef __APPLE__
  profile.browser_type = "chrome";
#endif
  profile.headless = false;
  profile.user_data_dir.clear();  // a fresh temporary profile for every run
  profile.executable_path = endpoints::setting("BROWSER_EXECUTABLE", "");
  profile.driver_path = endpoints::setting("BROWSER_DRIVER", "chromedriver");
  return profile;
}

// The model is settled first, so missing credentials end the run before an agent exists.
std::string BrowserUseNode::use_browser(const std::string& task) {
  auto log = logger();
  try {
    log->info("🌐 [BrowserUseNode] Starting browser task (packaged build: {})", kPackaged ? "yes" : "no");
    llm::ProviderConfig config = _choose_model();
    std::string error;
    std::shared_ptr<llm::ChatModel> model;
    if (options_.model_factory) {
      model = options_.model_factory(config);
    } else if (auto made = llm::make_chat_model(config, http::default_client())) {
      model = std::move(made).value();
    } else {
      error = made.error();
    }
    // Also catches a model_factory that returned null; error is then empty and the message ends
    // without a colon.
    if (!model) throw std::runtime_error("The chat model could not be created" + (error.empty() ? "" : ": " + error));

    log->info("🔧 [BrowserUseNode] Creating browser agent...");
    // A copy, so switching vision on leaves the node's stored options as the caller gave them.
    browser::AgentSettings settings = options_.agent_settings;
    settings.use_vision = true;
    browser::Agent agent(task, model, module()->controller, _browser_profile(), settings);
    log->info("🚀 [BrowserUseNode] Starting browser agent execution...");
    browser::AgentHistory history = agent.run();
    log->info("✅ [BrowserUseNode] Browser agent completed");
    return history.text();
  } catch (const std::exception& e) {
    log->error("💥 [BrowserUseNode] Error in use_browser: {}", e.what());
    log->error("Full browser node error traceback:\n{}: {}", type_name(e), e.what());
    throw;
  }
}

}  // namespace vt
