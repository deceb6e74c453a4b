// The objects a routing script sees (PBXCall, PBXUser, PBXScript and what they hand out) as stand-ins
// that answer as a demo call would: bob (202) calls alice (201), whose phones ring out, so that the
// script takes its voicemail path. Members, argument counts and constants come from the server's own
// script objects, so a script that runs here names only what the server offers. Each call is written
// to standard output as "PBXCall.ConnectTo("201", 20) = 2".
#pragma once

#include <cstdint>

#include "vbscript/Engine.h"

namespace RoutingCheck {

// The interruption PBXScript.EndScript causes: the script ended as it asked, no error.
inline constexpr int32_t kEndScriptScode = static_cast<int32_t>(0x800A0000u | 0xC0DF);

// Adds the named items and the constants of the routing script objects to the engine.
void AddRoutingObjects(Vbs::SEngine& engine);

}  // namespace RoutingCheck
