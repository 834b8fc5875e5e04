#pragma once

#include <string>

namespace vt::sim {

class PlatformSim;
// Text made safe to put into HTML (sim_site.cc).
std::string escape_html(const std::string& in);
// The test site's hard pages, under /site/hard (registered with the site).
void register_hard_pages(PlatformSim& sim);

}  // namespace vt::sim
