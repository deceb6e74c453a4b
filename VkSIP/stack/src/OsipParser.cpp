#include "OsipParser.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <mutex>

#include "sipstack/Log.h"

namespace sipstack::osip {

void ensureParserInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    Log::setLevel(Log::level());  // installs the trace hook before oSIP's first line
    parser_init();
  });
}

bool accepts(std::string_view wire, bool sipfrag) {
  ensureParserInitialised();
  osip_message_t* message = nullptr;
  if (osip_message_init(&message) != 0) return false;
  int rc = sipfrag ? osip_message_parse_sipfrag(message, wire.data(), wire.size())
                   : osip_message_parse(message, wire.data(), wire.size());
  osip_message_free(message);
  return rc == 0;
}

}  // namespace sipstack::osip
