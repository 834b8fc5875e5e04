// Hard pages of the browser test site, under /site/hard, each a small version
// of something real sites do that trips browser agents:
//   dialogs    alert, confirm and prompt raised by buttons
//   frames     a newsletter form in a same-origin frame and a rating widget in
//              a frame of another origin (the same server reached as localhost)
//   shadow     a coupon form inside a custom element's open shadow root
//   select     a native select box and a custom drop-down list
//   upload     a file field posted as multipart to /site/hard/upload
//   lazy       a long list that loads more items as it is scrolled
//   cookies    a cookie banner covering the page until answered
//   delayed    a button enabled only after a moment
//   validate   a sign-up form that rejects a badly written phone number; a
//              good one is posted to /site/submit
#include "sim/sim_hard_pages.h"

#include <fmt/format.h>
#include <httplib.h>

#include "platform/json.h"
#include "sim/platform_sim.h"

namespace vt::sim {
namespace {

// Builds a whole page around the given pieces. The title appears twice, in the title element and
// as the heading. Nothing is escaped here, so text that comes from a request must go through
// escape_html before it is passed in. The pieces are arguments and not part of the format string,
// so the braces in their styles and scripts need no doubling.
void send(httplib::Response& res, const std::string& title, const std::string& head, const std::string& body) {
  res.set_content(fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{}</title>{}</head>"
                              "<body><h1>{}</h1>{}</body></html>",
                              title, head, title, body),
                  "text/html; charset=utf-8");
}

}  // namespace

// Apart from uploads, the pages keep their state in the browser alone, so a reload brings each one
// back to its start. The upload handler holds sim by reference, so sim must outlive the routes
// registered here.
void register_hard_pages(PlatformSim& sim) {
  auto& srv = sim.server();
  // The answers are kept in window.nick and window.deleted, and show() rebuilds the whole status
  // line from both, so their order does not matter. Entering Ann and then confirming the deletion
  // gives "Status: draft deleted, nickname Ann". A cancelled or empty prompt leaves the nickname
  // as it was, and the alert changes nothing on the page.
  srv.Get("/site/hard/dialogs", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Draft Settings", "",
         "<p id=\"status\">Status: draft kept, no nickname</p>"
         "<button id=\"save\" onclick=\"alert('Your settings were saved.')\">Save settings</button> "
         "<button id=\"nick\" onclick=\"const n = prompt('What nickname should we show?'); "
         "if (n) { window.nick = n; show(); }\">Set nickname</button> "
         "<button id=\"del\" onclick=\"if (confirm('Delete the draft for good?')) { window.deleted = true; show(); }\">"
         "Delete draft</button>"
         "<script>function show() { document.getElementById('status').textContent = 'Status: ' + "
         "(window.deleted ? 'draft deleted' : 'draft kept') + ', nickname ' + (window.nick || 'none'); }</script>");
  });

  // An origin is scheme, host and port together, so the rating frame is foreign only while this
  // page is opened under a host name other than localhost, such as 127.0.0.1.
  srv.Get("/site/hard/frames", [](const httplib::Request& req, httplib::Response& res) {
    // The same server under another host name is another origin.
    std::string host = req.get_header_value("Host");
    std::string port = host.substr(host.rfind(':') + 1);
    send(res, "Partner Page", "",
         "<p>Our newsletter and a rating widget from a partner.</p>"
         "<iframe id=\"news\" src=\"/site/hard/frame-news\" width=\"480\" height=\"140\"></iframe><br>"
         "<iframe id=\"rate\" src=\"http://localhost:" + port +
             "/site/hard/frame-rate\" width=\"480\" height=\"120\"></iframe>");
  });
  // Loaded through a relative address, so it shares the origin of the page around it. The button
  // sits outside any form: it sends no request and only writes the address into nl-out, inside the
  // frame.
  srv.Get("/site/hard/frame-news", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Newsletter", "",
         "<label for=\"nl-email\">Newsletter email</label> <input id=\"nl-email\" type=\"email\"> "
         "<button onclick=\"document.getElementById('nl-out').textContent = 'Subscribed: ' + "
         "document.getElementById('nl-email').value\">Subscribe</button><p id=\"nl-out\"></p>");
  });
  srv.Get("/site/hard/frame-rate", [](const httplib::Request&, httplib::Response& res) {
    std::string stars;
    // The number fills both placeholders, the message and the label: for 3 the button reads "3
    // stars" and writes "Thanks for rating us 3 of 5" into the frame's own paragraph.
    for (int i = 1; i <= 5; ++i)
      stars += fmt::format("<button onclick=\"document.getElementById('r-out').textContent = 'Thanks for rating us {} "
                           "of 5'\">{} stars</button> ",
                           i, i);
    send(res, "Rate Us", "", stars + "<p id=\"r-out\"></p>");
  });

  // The ids c and msg exist only inside the shadow root, so the script finds them through r, while
  // the total belongs to the outer page and is found through document. The code is trimmed but
  // compared with its case: " SAVE10 " is accepted, "save10" is not. Both totals are fixed text,
  // so applying the coupon twice still shows 36.00.
  srv.Get("/site/hard/shadow", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Checkout", "",
         "<p>Have a coupon? Enter it below.</p><coupon-box></coupon-box><p id=\"total\">Total: 40.00</p>"
         "<script>customElements.define('coupon-box', class extends HTMLElement {"
         " constructor() { super(); const r = this.attachShadow({mode: 'open'});"
         " r.innerHTML = '<label for=c>Coupon code</label> <input id=c> <button>Apply coupon</button>"
         "<span id=msg></span>';"
         " r.querySelector('button').addEventListener('click', () => {"
         "  const code = r.getElementById('c').value.trim();"
         "  r.getElementById('msg').textContent = code === 'SAVE10' ? ' Coupon applied' : ' Unknown coupon';"
         "  if (code === 'SAVE10') document.getElementById('total').textContent = 'Total: 36.00'; }); } });</script>");
  });

  // The colour list reacts to mousedown and not to click, so a script that merely calls click()
  // neither opens it nor picks a colour. The open class and aria-expanded are changed together to
  // keep them in step. The order is read from the visible texts, so with nothing chosen it says
  // "Ordered: Pick a size, Choose a colour".
  srv.Get("/site/hard/select", [](const httplib::Request&, httplib::Response& res) {
    send(res, "T-Shirt Order",
         "<style>#colour-list{display:none;list-style:none;margin:0;padding:4px;border:1px solid #888;width:160px}"
         "#colour-list.open{display:block}#colour-list li{padding:4px;cursor:pointer}"
         "#colour{display:inline-block;border:1px solid #888;padding:4px;width:150px;cursor:pointer}</style>",
         "<label for=\"size\">Size</label> <select id=\"size\"><option value=\"\">Pick a size</option>"
         "<option value=\"s\">Small</option><option value=\"m\">Medium</option><option value=\"l\">Large</option></select>"
         "<p>Colour: <span id=\"colour\" role=\"combobox\" aria-haspopup=\"listbox\" aria-expanded=\"false\" "
         "tabindex=\"0\">Choose a colour</span></p>"
         "<ul id=\"colour-list\" role=\"listbox\"><li role=\"option\">Red</li><li role=\"option\">Green</li>"
         "<li role=\"option\">Blue</li></ul>"
         "<button id=\"order\">Place order</button><p id=\"out\"></p>"
         "<script>const c = document.getElementById('colour'), l = document.getElementById('colour-list');"
         "c.addEventListener('mousedown', () => { l.classList.toggle('open');"
         " c.setAttribute('aria-expanded', l.classList.contains('open')); });"
         "l.querySelectorAll('li').forEach(li => li.addEventListener('mousedown', () => {"
         " c.textContent = li.textContent; l.classList.remove('open'); c.setAttribute('aria-expanded', 'false'); }));"
         "document.getElementById('order').onclick = () => { const s = document.getElementById('size');"
         " document.getElementById('out').textContent = 'Ordered: ' + s.options[s.selectedIndex].text + ', ' +"
         " c.textContent; };</script>");
  });

  // The multipart encoding is what makes the browser send the file's content and not just its
  // name. The field name cv must match the one the POST handler looks up.
  srv.Get("/site/hard/upload", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Job Application", "",
         "<form method=\"post\" action=\"/site/hard/upload\" enctype=\"multipart/form-data\">"
         "<label>Attach your CV <input type=\"file\" name=\"cv\"></label> "
         "<button type=\"submit\">Send application</button></form>");
  });
  srv.Post("/site/hard/upload", [&sim](const httplib::Request& req, httplib::Response& res) {
    // A browser that submits the form with no file chosen still sends a cv part, with an empty
    // file name, so the presence of the part alone does not prove an upload.
    if (!req.has_file("cv") || req.get_file_value("cv").filename.empty()) {
      send(res, "Job Application", "", "<p id=\"out\">No file was attached.</p>");
      return;
    }
    const auto file = req.get_file_value("cv");
    sim.with_data([&](Json& data) {
      // The first upload finds no "site_uploads" entry; push_back turns the new null value into an
      // array. Name and content are both kept, so a test can compare what arrived.
      data["site_uploads"].push_back({{"filename", file.filename}, {"content", file.content}});
      return 0;
    });
    // The file name comes from the request and send() does not escape, so it is escaped here. A
    // 12-byte cv.txt gives "We received cv.txt (12 bytes)."
    send(res, "Application Received", "",
         fmt::format("<p id=\"out\">We received {} ({} bytes).</p>", escape_html(file.filename), file.content.size()));
  });

  // Products come in batches of 15 up to 120, eight batches in all. The observer reports changes
  // of visibility, so the sentinel must leave the view before it can trigger again; the fixed 28px
  // height makes a batch add at least 420px and push it down. Each button keeps its own number in
  // m, because n is shared and would give them all the latest count.
  srv.Get("/site/hard/lazy", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Product Catalogue", "<style>li{height:28px}</style>",
         "<ul id=\"list\"></ul><p id=\"sentinel\">Loading more…</p><p id=\"out\"></p>"
         "<script>let n = 0; const list = document.getElementById('list');"
         "function more() { for (let k = 0; k < 15 && n < 120; k++) { n++; const li = document.createElement('li');"
         " const b = document.createElement('button'); b.textContent = 'Product ' + n; const m = n;"
         " b.onclick = () => { document.getElementById('out').textContent = 'You picked product ' + m; };"
         " li.appendChild(b); list.appendChild(li); } }"
         "more(); new IntersectionObserver(es => { if (es.some(e => e.isIntersecting)) setTimeout(more, 150); })"
         ".observe(document.getElementById('sentinel'));</script>");
  });

  // The banner is fixed over the whole window, so a real mouse click aimed at the offer button
  // lands on the banner until it is removed. Both answers do the same, and no cookie is set, so
  // the banner returns on each load.
  srv.Get("/site/hard/cookies", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Daily Deals",
         "<style>#banner{position:fixed;inset:0;background:rgba(0,0,0,.6);display:flex;align-items:flex-end}"
         "#banner div{background:#fff;width:100%;padding:20px}</style>",
         "<p>Fresh deals every day.</p><button id=\"offer\">Show today's offer</button><p id=\"out\"></p>"
         "<div id=\"banner\"><div><p>We use cookies to improve your visit.</p>"
         "<button id=\"accept\">Accept all cookies</button> <button id=\"reject\">Reject</button></div></div>"
         "<script>document.getElementById('accept').onclick = () => document.getElementById('banner').remove();"
         "document.getElementById('reject').onclick = () => document.getElementById('banner').remove();"
         "document.getElementById('offer').onclick = () => { document.getElementById('out').textContent ="
         " 'Today: two lamps for the price of one'; };</script>");
  });

  // The 1200 ms run from the moment the script executes in the browser. Until then the button is
  // disabled and a click on it does nothing; afterwards it only writes a text, and no file is
  // sent.
  srv.Get("/site/hard/delayed", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Download",
         "", "<p>Your file is being prepared.</p><button id=\"go\" disabled>Download file</button><p id=\"out\"></p>"
         "<script>setTimeout(() => { document.getElementById('go').disabled = false; }, 1200);"
         "document.getElementById('go').onclick = () => { document.getElementById('out').textContent ="
         " 'Download started'; };</script>");
  });

  // novalidate turns off the browser's own checks, leaving the decision to the script. The pattern
  // is anchored at both ends and wants 5 to 15 digits: "12345" is posted, while "1234" and "12345
  // 678" are stopped by preventDefault and show the error. The name is not checked.
  srv.Get("/site/hard/validate", [](const httplib::Request&, httplib::Response& res) {
    send(res, "Sign Up", "<style>.error{color:#c00}</style>",
         "<form id=\"f\" method=\"post\" action=\"/site/submit\" novalidate>"
         "<div><label for=\"name\">Name</label> <input id=\"name\" name=\"name\"></div>"
         "<div><label for=\"phone\">Phone</label> <input id=\"phone\" name=\"phone\"> "
         "<span class=\"error\" id=\"phone-error\"></span></div>"
         "<button type=\"submit\">Sign up</button></form>"
         "<script>document.getElementById('f').addEventListener('submit', e => {"
         " const p = document.getElementById('phone').value;"
         " if (!/^[0-9]{5,15}$/.test(p)) { e.preventDefault();"
         "  document.getElementById('phone-error').textContent = 'Phone number: digits only, no spaces'; } });"
         "</script>");
  });
}

}  // namespace vt::sim
