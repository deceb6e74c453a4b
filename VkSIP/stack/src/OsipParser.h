#pragma once
// oSIP's reading of a message: every received message must be one oSIP can parse (its
// transaction machines work on oSIP's form), and our typed headers are read from the same text.
#include <string_view>

namespace sipstack::osip {

// Initialises oSIP's parser once per process (thread-safe) and routes its trace to Log.
void ensureParserInitialised();

// True when oSIP parses `wire` (a whole message, or a start line and headers for a fragment).
bool accepts(std::string_view wire, bool sipfrag);

}  // namespace sipstack::osip
