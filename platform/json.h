#pragma once
// The one JSON type of the system. An object keeps its members in the order
// they were written or inserted, as the peers' dictionaries do, so every text
// built from a value (answers, notes, prompts, printed lines) lists them as a
// peer would. Two consequences of keeping members in one sequence:
//   - equality of two objects depends on the order of their members;
//   - a reference or iterator to a member is lost when its object gains or
//     loses a member: take it after the last insertion, or look it up again.
//
// Parse text from outside the process with vt::parse_json
// (platform/json_parse.h), never with Json::parse: it bounds the nesting and
// keeps a document with many members linear to read.
#include <nlohmann/json.hpp>

#include "platform/json_fwd.h"
