/*
 * Writes templates to a temporary folder, then checks rendered pages and failure messages through
 * get.
 */
#include "web_templates.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "tests/test_support.h"

namespace vt {
namespace {
TEST(WebTemplates, RendersValuesThroughNestedPartialsAndEscapesText) {
  testing::TempDir dir;
  dir.write("page.html", "{{> head.html}}|{{#items}}[{{.}}]{{/items}}|{{name}}|{{{raw}}}|{{#on}}on{{/on}}{{^off}}off{{/off}}|{{none}}.");
  dir.write("head.html", "<h>{{> title.html}}</h>");
  dir.write("title.html", "{{count}} for {{name}}");
  TemplateCache cache(dir.path());
  auto page = cache.get("page.html");
  ASSERT_TRUE(page.ok()) << page.error();
  // The page names head.html and only head.html names title.html, yet both end up in the one map.
  EXPECT_EQ(page->partials.size(), 2u);
  Json values = {{"items", {1, "two"}}, {"name", "<b>&"}, {"raw", "<i>"}, {"on", true},
                 {"off", false},        {"count", 3},     {"none", nullptr}};
  // The items 1 and "two" give [1][two], triple braces leave <i> unescaped, the inverted section
  // prints for the false value, and null leaves just the final dot.
  EXPECT_EQ(page->render(values), "<h>3 for &lt;b&gt;&amp;</h>|[1][two]|&lt;b&gt;&amp;|<i>|onoff|.");
}

TEST(WebTemplates, AMissingTemplateOrPartialIsNamedInTheFailure) {
  testing::TempDir dir;
  dir.write("page.html", "a {{> head.html}}");
  dir.write("head.html", "b {{> gone.html}}");
  TemplateCache cache(dir.path());
  EXPECT_EQ(cache.get("nope.html").error(), "Template not found: nope.html");
  // head.html can be read, so the failure names the nested file.
  EXPECT_EQ(cache.get("page.html").error(), "Template not found: gone.html");
  dir.write("gone.html", "c");
  // The same cache finds the new file, because a failed stat returns before any entry is made.
  auto page = cache.get("page.html");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->render(Json::object()), "a b c");
}

}  // namespace
}  // namespace vt
