// Every route of the simulator, answered once as a client meets it and once
// refused, on a seed that makes each route read and change its data. Run under
// the sanitizers, this is where a reference kept into the data across an
// insertion shows up: the data's members move when it gains one.
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/json.h"
#include "sim/platform_sim.h"
#include "sim/sim_supabase.h"

namespace vt::sim {
namespace {

// The p1 list holds one event still pending and one already completed. The cleanup route later has
// something to remove and something to leave, which the checks at the end of the test tell apart
// by id.
Json seed() {
  Json event = {{"id", "e1"}, {"task_id", "t1"}, {"status", "pending"}, {"execution_time", "2026-01-01T10:00:00"}};
  return {
      // One member only, so that every route that adds its own moves the others.
      {"generated_task_events", {{"p1", {event, {{"id", "e2"}, {"status", "completed"}}}}}},
  };
}

// One request and the status it must get. Only the status is compared for each route, and the body
// is used just for the failure message.
struct Route {
  const char* method;
  std::string path;
  std::string body;
  http::Fields headers;
  int status;
};

// kBearer and kJson differ only in the Authorization header, so sending the same path and body
// with each shows that the header alone turns a 200 into a 401.
const http::Fields kBearer = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
const http::Fields kJson = {{"Content-Type", "application/json"}};

// Sends over real HTTP to the running simulator, not by calling a handler directly, so sim.start()
// has to succeed first.
http::Response send(PlatformSim& sim, const Route& r) {
  http::Request req;
  req.method = r.method;
  req.url = sim.base_url() + r.path;
  req.headers = r.headers;
  req.body = r.body;
  // Bounds the wait for each request, since the routes are asked one after another and a stuck one
  // would hold up the rest.
  req.timeout = std::chrono::seconds(10);
  return http::default_client()->send(req);
}

TEST(SimRoutes, EveryRouteAnswersAndRefuses) {
  // One simulator serves the whole table, so each row meets the data as the rows before it left
  // it.
  PlatformSim sim(seed());
  // An ASSERT, because no request below could be answered without a running server.
  ASSERT_TRUE(sim.start());
  // The prefixes are made into std::string so that the rows can append their paths with +.
  const std::string b = kBrevanePrefix, c = kCredentialsPrefix, s = std::string(kSupabasePrefix) + "/rest/v1";
  // With "return=representation" the PATCH and DELETE rows expect 200, where the same requests
  // without it would get 204. The key is the default one, as the seed sets no other.
  const http::Fields supa = {{"apikey", kSupabaseSimApiKey}, {"Content-Type", "application/json"},
                             {"Prefer", "return=representation"}};
  // The order of the rows matters. The two generate calls come before the listing and the cleanup,
  // so that the cleanup finds p1's completed event. The node_event table starts empty, so the POST
  // creates row 1, which the PATCH and then the DELETE address as id=eq.1. The cleanup argument
  // 99999999999999999999 has twenty digits and is above the largest signed 64-bit integer,
  // 9223372036854775807, so it must be refused with 422 and not wrap to some other number. A new
  // row that changes p1's events also changes what the checks after the loop see.
  const Route routes[] = {
      {"POST", b + "/node-task-events/generate/task/events", R"({"person_id":"p1"})", kBearer, 200},
      {"POST", b + "/node-task-events/generate/task/events", R"({"person_id":"p2"})", kBearer, 200},
      {"POST", b + "/node-task-events/generate/task/events", R"({"person_id":1})", kBearer, 422},
      {"POST", b + "/node-task-events/generate/task/events", R"({"person_id":"p1"})", kJson, 401},
      {"GET", b + "/node-task-events/", "", kBearer, 200},
      {"GET", b + "/node-task-events/", "", {}, 401},
      {"POST", b + "/node-chat/sessions/autopilot/a1", "{}", kBearer, 200},
      {"POST", b + "/node-chat/sessions/autopilot/a1", "{}", kJson, 401},
      {"DELETE", b + "/node-task-events/cleanup/7", "", kBearer, 200},
      {"DELETE", b + "/node-task-events/cleanup/99999999999999999999", "", kBearer, 422},
      {"DELETE", b + "/node-task-events/cleanup/7", "", {}, 401},
      {"POST", std::string(kAuthPrefix) + "/api/auth/access-code",
       R"({"username":"u","access_code":"x","resource":"veltrane"})", kJson, 401},
      {"POST", std::string(kAuthPrefix) + "/api/auth/access-code", "not json", kJson, 400},
      {"POST", c + "/node-secure-credentials/auth/token", R"({"person_token":"p","key":"k"})", kJson, 401},
      {"POST", c + "/node-secure-credentials/auth/token", "[]", kJson, 400},
      {"GET", c + "/node-secure-credentials/node/n1", "", kBearer, 404},
      {"GET", b + "/node-secure-credentials/node/n1", "", {}, 401},
      {"GET", b + "/node-secure-credentials/person/p1", "", kBearer, 404},
      {"GET", b + "/plugin-secure-credentials/person/p1", "", kBearer, 404},
      {"GET", b + "/dan-node-instance/owner/p1", "", kBearer, 200},
      {"GET", b + "/dan-node-instance/n1", "", kBearer, 404},
      {"GET", b + "/dan-node-instance/n1", "", {}, 401},
      {"GET", b + "/node-server-pod/", "", kBearer, 200},
      {"POST", b + "/node-oracle/dan-node-instance/sessions", R"({"dan_node_instance_id":"n1","prompt":"q"})",
       kBearer, 404},
      {"POST", b + "/node-oracle/dan-node-instance/sessions", "{}", kBearer, 422},
      {"GET", std::string(kOpenAIPrefix) + "/v1/files", "", kBearer, 200},
      {"GET", std::string(kOpenAIPrefix) + "/v1/files", "", {}, 401},
      {"GET", s + "/node_event?select=*", "", supa, 200},
      {"POST", s + "/node_event", R"({"status":"new"})", supa, 201},
      {"PATCH", s + "/node_event?id=eq.1", R"({"status":"done"})", supa, 200},
      {"DELETE", s + "/node_event?id=eq.1", "", supa, 200},
      {"GET", s + "/node_event", "", kJson, 401},
      {"GET", s + "/no_table", "", supa, 404},
      {"POST", std::string(kOpenAIPrefix) + "/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", kBearer, 200},
      {"POST", std::string(kOpenAIPrefix) + "/v1/chat/completions", "{}", kJson, 401},
      {"POST", std::string(kAzurePrefix) + "/openai/deployments/d/chat/completions?api-version=1",
       R"({"messages":[]})", {{"api-key", "k"}, {"Content-Type", "application/json"}}, 200},
      {"POST", std::string(kAzurePrefix) + "/openai/deployments/d/chat/completions", "{}",
       {{"api-key", "k"}}, 404},
      {"POST", std::string(kAnthropicPrefix) + "/v1/messages",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}, 200},
      {"POST", std::string(kAnthropicPrefix) + "/v1/messages", "[]", {{"x-api-key", "k"}}, 400},
      {"POST", std::string(kBedrockPrefix) + "/model/m/invoke", "{}", kJson, 403},
      {"GET", "/site/", "", {}, 200},
      {"GET", "/site/form", "", {}, 200},
      {"POST", "/site/submit", "name=A&message=B", {{"Content-Type", "application/x-www-form-urlencoded"}}, 200},
      {"GET", "/site/about", "", {}, 200},
      {"GET", "/site/hard/dialogs", "", {}, 200},
      {"GET", "/site/hard/frames", "", {}, 200},
      {"GET", "/site/hard/shadow", "", {}, 200},
      {"GET", "/site/hard/select", "", {}, 200},
      {"GET", "/site/hard/upload", "", {}, 200},
      {"POST", "/site/hard/upload", "", {}, 200},
      {"GET", "/site/hard/lazy", "", {}, 200},
      {"GET", "/site/hard/cookies", "", {}, 200},
      {"GET", "/site/hard/validate", "", {}, 200},
  };
  // EXPECT and not ASSERT, so that one wrong status does not hide the results of the routes after
  // it. The message carries the body and the transport error to tell a wrong answer from no
  // answer.
  for (const auto& r : routes) {
    auto res = send(sim, r);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.path << ": " << res.body << res.error_message;
  }

  // The generated events moved to the listing, each with its person.
  auto listed = send(sim, {"GET", b + "/node-task-events/", "", kBearer, 200}).json();
  // These two checks stop the test before [0] is read from something that is not an array or has
  // no elements.
  ASSERT_TRUE(listed && listed->is_array());
  ASSERT_EQ(listed->size(), 1u) << listed->dump();  // the completed one was cleaned up
  EXPECT_EQ((*listed)[0]["id"], "e1");
  EXPECT_EQ((*listed)[0]["person_id"], "p1");
}

}  // namespace
}  // namespace vt::sim
