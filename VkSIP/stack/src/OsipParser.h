#pragma once
// The oSIP side of reading a message: one-time parser set-up and the walk over oSIP's parsed
// message that yields the start line and every header value as text.
#include <functional>
#include <string_view>

#include "sipstack/Data.h"

namespace sipstack::osip {

// Initialises oSIP's parser once per process (thread-safe); later calls return at once.
void ensureParserInitialised();

struct StartLine {
  bool request = false;
  Data method;
  Data uri;
  Data version;
  int code = 0;
  Data reason;
};

// Parses `wire` with oSIP. On success fills `start` and calls `header` for each value (name as
// oSIP reports it, value as oSIP writes it back) and returns true; false when oSIP refuses.
bool parseMessage(std::string_view wire, bool sipfrag, StartLine& start,
                  const std::function<void(std::string_view name, std::string_view value)>& header);

}  // namespace sipstack::osip
