#pragma once
// Running the peer scripts of tests/peers/ (official npm clients under Node).
#include <string>
#include <vector>

#include "platform/json.h"

namespace vt::testing {

// Why a peer cannot run here (Node or one of the npm packages missing), or
// "" when it can.
std::string peer_missing(const std::vector<std::string>& npm_packages);

// Runs tests/peers/<script> with `input` on its standard input and gives its
// JSON answer; on failure, adds a test failure and gives null.
Json run_node_peer(const std::string& script, const Json& input);

}  // namespace vt::testing
