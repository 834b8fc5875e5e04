// A small web site for browser tests, under /site:
//   /site/          a page with links
//   /site/form      a contact form (name, email, message) posted to /site/submit
//   /site/submit    records the form in the seed member "site_submissions" (a
//                   list of objects, one per submission) and thanks the sender
//   /site/about     text to extract
//   /site/slow      answers after ?seconds=N (at most 30), for pages that load slowly
//   /site/hard/...  pages that are hard for browser agents (sim_hard_pages.cc)
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/json.h"
#include "sim/platform_sim.h"
#include "sim/sim_hard_pages.h"

namespace vt::sim {

// Serves small HTML pages built from one template and keeps what the contact form posts. Each
// route hands a title and ready-made body markup to send_page, which wraps them and sets the
// content type. The template inserts both as they are, so text taken from a request has to pass
// through escape_html first, as the submitted name does. Among the routes here only the submit
// route changes state: it appends to a list in the simulator's data and shows the new length as
// the submission number.
std::string escape_html(const std::string& in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Neither argument is escaped. The title is used twice, in the head and as the heading.
std::string page(const std::string& title, const std::string& body) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
      "<body><h1>{}</h1>{}</body></html>",
      title, title, body);
}

void send_page(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content(page(title, body), "text/html; charset=utf-8");
}

}  // namespace

// The submit handler keeps a reference to `sim`, so `sim` must outlive the server's use of it.
void register_test_site_routes(PlatformSim& sim) {
  auto& srv = sim.server();
  auto home = [](const httplib::Request&, httplib::Response& res) {
    send_page(res, "Test Site Home",
              "<p>Welcome to the test site.</p><ul>"
              "<li><a id=\"form-link\" href=\"/site/form\">Contact form</a></li>"
              "<li><a id=\"about-link\" href=\"/site/about\">About this site</a></li>"
              "<li><a id=\"about-tab\" href=\"/site/about\" target=\"_blank\">About (new tab)</a></li>"
              "</ul>");
  };
  // A route pattern has to match the whole path, so the form without the slash needs its own
  // entry.
  srv.Get("/site", home);
  srv.Get("/site/", home);
  srv.Get("/site/form", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, "Contact Form",
              "<form method=\"post\" action=\"/site/submit\">"
              "<label for=\"name\">Name</label> <input id=\"name\" name=\"name\" type=\"text\"><br>"
              "<label for=\"email\">Email</label> <input id=\"email\" name=\"email\" type=\"email\"><br>"
              "<label for=\"message\">Message</label> <textarea id=\"message\" name=\"message\"></textarea><br>"
              "<button id=\"send\" type=\"submit\">Send</button>"
              "</form>");
  });
  srv.Post("/site/submit", [&sim](const httplib::Request& req, httplib::Response& res) {
    Json fields = Json::object();
    // A posted form is encoded like a query string, so the query parser decodes its escapes. When
    // a field name repeats, the loop below keeps the last value.
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    for (const auto& [k, v] : params) fields[k] = v;
    // The append and the count happen in one with_data call, so two submissions at the same time
    // can't be given the same number. The first one gets 1.
    size_t n = sim.with_data([&](Json& data) {
      auto& list = data["site_submissions"];
      if (!list.is_array()) list = Json::array();
      list.push_back(fields);
      return list.size();
    });
    std::string name = fields.value("name", "");
    send_page(res, "Thank You",
              fmt::format("<p id=\"thanks\">Thank you, {}. Your message was received as submission {}.</p>"
                          "<p><a href=\"/site/\">Back to the start page</a></p>",
                          escape_html(name), n));
  });
  srv.Get("/site/about", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, "About",
              "<p>This site exists for browser tests.</p>"
              "<p id=\"motto\">The motto of the site is: measure twice, cut once.</p>");
  });
  srv.Get("/site/slow", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 5;
    if (req.has_param("seconds")) seconds = std::atoi(req.get_param_value("seconds").c_str());
    // The wait is 5 seconds without the parameter; seconds=100 waits 30, seconds=-3 and text that
    // isn't a number wait 0.
    std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds, 0, 30)));
    send_page(res, "Slow Page", "<p>Finally loaded.</p>");
  });
  register_hard_pages(sim);
}

}  // namespace vt::sim
