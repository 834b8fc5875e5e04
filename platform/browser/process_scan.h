#pragma once
// Finding processes by what they carry, to prove that a browser run left
// nothing running (tests, benchmark). Linux /proc only; empty elsewhere.
#include <string>
#include <vector>

namespace vt::browser {

// PIDs (other than ours) whose environment or command line contains `text`.
std::vector<int> processes_mentioning(const std::string& text);

}  // namespace vt::browser
