// The enterprise authentication service and the cloud service's token call.
//
//   POST {kAuthPrefix}/api/auth/access-code
//        body {"username", "access_code", "resource"}; resource must be "veltrane".
//        200 {"token": <enterprise token>, "person": <the user's person object>}
//        400 body not JSON or a field missing; 401 unknown name or wrong code.
//   POST {kCredentialsPrefix}/node-secure-credentials/auth/token
//        body {"person_token", "key"}: a person token and the enterprise token
//        issued with it. 200 {"token": <Brevane token>}; 400 bad body; 401 no match.
//
// Seed member "auth_users", a list of users:
//   {"username": "sandbox", "access_code": "1234",
//    "token": "ent-…",                 optional; default "ent-" + username
//    "brevane_token": "brv-…",         optional; default "brv-" + person_id
//    "person": {"person_id": "p-1", "person_token": "pt-1", …any other members}}
// The person object is answered as given, so a test can seed odd shapes
// (a person ID that is a number, a person that is not an object).
// Every Brevane token issued is appended to the seed member "brevane_tokens"
// when that list exists, so the credential routes accept it.
#include <algorithm>

#include <httplib.h>

#include "platform/json.h"
#include "sim/platform_sim.h"
#include "platform/json_parse.h"

namespace vt::sim {
namespace {

std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return fallback;
}

Json enterprise_token_of(const Json& user) {
  if (user.contains("token")) return user["token"];
  return "ent-" + text_or(user, "username", "");
}

Json brevane_token_of(const Json& user) {
  if (user.contains("brevane_token")) return user["brevane_token"];
  const auto& person = user.value("person", Json::object());
  std::string id = person.is_object() && person.contains("person_id") ? person["person_id"].dump() : "";
  if (!id.empty() && id.front() == '"') id = id.substr(1, id.size() - 2);
  return "brv-" + id;
}

}  // namespace

void register_auth_routes(PlatformSim& sim) {
  auto& srv = sim.server();

  srv.Post(std::string(kAuthPrefix) + "/api/auth/access-code",
           [&sim](const httplib::Request& req, httplib::Response& res) {
             auto body = vt::parse_json(req.body, false);
             if (body.is_discarded() || !body.is_object() || !body.contains("username") ||
                 !body.contains("access_code")) {
               reply_json(res, 400, {{"detail", "username and access_code are required"}});
               return;
             }
             if (body.value("resource", Json()) != "veltrane") {
               reply_json(res, 400, {{"detail", "unknown resource"}});
               return;
             }
             auto [status, reply] = sim.with_data([&](Json& data) -> std::pair<int, Json> {
               for (const auto& user : data.value("auth_users", Json::array())) {
                 if (!user.is_object()) continue;
                 if (user.value("username", Json()) == body["username"] &&
                     user.value("access_code", Json()) == body["access_code"])
                   return {200, {{"token", enterprise_token_of(user)},
                                 {"person", user.value("person", Json())}}};
               }
               return {401, {{"detail", "Invalid username or access code"}}};
             });
             reply_json(res, status, reply);
           });

  srv.Post(std::string(kCredentialsPrefix) + "/node-secure-credentials/auth/token",
           [&sim](const httplib::Request& req, httplib::Response& res) {
             auto body = vt::parse_json(req.body, false);
             if (body.is_discarded() || !body.is_object() || !body.contains("person_token") ||
                 !body.contains("key")) {
               reply_json(res, 400, {{"detail", "person_token and key are required"}});
               return;
             }
             auto [status, reply] = sim.with_data([&](Json& data) -> std::pair<int, Json> {
               for (const auto& user : data.value("auth_users", Json::array())) {
                 if (!user.is_object()) continue;
                 const auto& person = user.value("person", Json());
                 if (!person.is_object() || person.value("person_token", Json()) != body["person_token"] ||
                     enterprise_token_of(user) != body["key"])
                   continue;
                 Json token = brevane_token_of(user);
                 auto issued = data.find("brevane_tokens");
                 if (issued != data.end() && issued->is_array() &&
                     std::find(issued->begin(), issued->end(), token) == issued->end())
                   issued->push_back(token);
                 return {200, {{"token", token}}};
               }
               return {401, {{"detail", "Invalid person token or key"}}};
             });
             reply_json(res, status, reply);
           });
}

}  // namespace vt::sim
