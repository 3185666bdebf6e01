#pragma once
// Scripted answers for the service simulator from JSON, so a test or a person
// can set it up from a file or the command line:
//
//   {"token": "acct-token",                      (optional: other bearer tokens get 401)
//    "answers": {
//      "auth_me": {"status": 200, "body": {...}},   an object: the answer to every request
//      "ice_candidate_get": [ {...}, {...} ]        a list: one per request in order, the last one stays
//    }}
//
// An answer: "status" (200), "body" (any JSON, sent compact) or "body_text"
// (sent as it is), "content_type", "headers" (object), "delay_ms",
// "kind" ("normal", "drop", "hang", "truncate") and "truncate_at".
#include <string>

#include "sim/service/service_sim.h"

namespace tw::sim {

// Reads one answer object; false with `error` when it is not one.
bool answer_from_json(const std::string& json_text, Answer& answer, std::string& error);

// Applies a whole script to the simulator (routes by name); false with `error`
// for a malformed script or an endpoint the simulator has no route for.
bool apply_script(ServiceSim& sim, const std::string& json_text, std::string& error);

}  // namespace tw::sim
