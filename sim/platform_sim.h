#pragma once
// A local simulator of the outside services (enterprise authentication, the
// cloud platform service, Supabase REST tables, model APIs), for tests and the
// sandbox. One HTTP server on 127.0.0.1; each service lives under its own path
// prefix (see the k*Prefix constants), so base URLs point at
//   base_url() + prefix.
// It records every request it receives and can be told to fail on purpose.
// It is a stand-in for services that cannot run here, not a mock inside code
// under test: the code under test talks HTTP to it like to the real services.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vt::sim {

inline constexpr const char* kAuthPrefix = "/auth";                  // enterprise authentication
inline constexpr const char* kBrevanePrefix = "/brevane";            // cloud service, first base URL
inline constexpr const char* kCredentialsPrefix = "/brevane-cred";   // cloud service, second base URL
inline constexpr const char* kSupabasePrefix = "/supabase";          // Supabase project URL
inline constexpr const char* kOpenAIPrefix = "/openai";              // OpenAI base (…/v1/…)
inline constexpr const char* kAzurePrefix = "/azure";                // Azure OpenAI endpoint
inline constexpr const char* kAnthropicPrefix = "/anthropic";        // Anthropic base (…/v1/messages)
inline constexpr const char* kBedrockPrefix = "/bedrock";            // Bedrock runtime endpoint

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // raw query text, "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
  Json json() const;                        // body parsed, null when not JSON
};

// A planned failure: the next `times` requests whose method matches (empty:
// any) and whose path starts with `path_prefix` get this answer instead.
struct Fault {
  std::string method;
  std::string path_prefix;
  int status = 500;
  std::string body = "{\"error\":\"injected\"}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering (for time-outs)
  int times = 1;
};

class PlatformSim {
 public:
  // `seed` holds the initial data, see sim/README.md; every module reads its
  // own members of it.
  explicit PlatformSim(Json seed = Json::object());
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  // Binds and serves on a thread; port 0 picks a free one. False on failure.
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const;
  std::string base_url() const;                          // "http://127.0.0.1:PORT"
  std::string url(const std::string& prefix) const { return base_url() + prefix; }

  std::vector<RecordedRequest> requests() const;
  // Requests whose path starts with the prefix (and method matches when given).
  std::vector<RecordedRequest> requests_to(const std::string& path_prefix,
                                           const std::string& method = "") const;
  void clear_requests();
  void inject(Fault fault);
  void clear_faults();

  // Shared data of all modules; hold the lock while reading or changing it.
  template <typename F>
  auto with_data(F&& f) {
    std::lock_guard lock(data_mutex_);
    return f(data_);
  }

  httplib::Server& server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex data_mutex_;
  Json data_;  // guarded by data_mutex_
};

// Route modules; each lives in its own file and adds its routes at construction.
void register_auth_routes(PlatformSim& sim);         // sim_auth.cc: enterprise auth + Brevane token
void register_credentials_routes(PlatformSim& sim);  // sim_credentials.cc: node/plugin credentials
void register_events_routes(PlatformSim& sim);       // sim_events.cc: task events, chat sessions, clean-up
void register_node_instance_routes(PlatformSim& sim);  // sim_nodes.cc: node instances, pods, oracle, OpenAI files
void register_supabase_routes(PlatformSim& sim);     // sim_supabase.cc: PostgREST tables
void register_model_routes(PlatformSim& sim);        // sim_models.cc: OpenAI, Azure, Anthropic, Bedrock
void register_test_site_routes(PlatformSim& sim);    // sim_site.cc: a small web site under /site for browser tests

// Helper for modules: JSON answer.
void reply_json(httplib::Response& res, int status, const Json& body);

}  // namespace vt::sim
