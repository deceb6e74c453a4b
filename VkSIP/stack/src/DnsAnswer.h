// The walk over a DNS answer message (RFC 1035 section 4): the question entries skipped, each
// answer entry read with its name, type and the fields of the record types the ENUM resolver
// uses. Every length and offset is checked against the message, so a truncated or hostile answer
// ends the walk instead of reading past it.
#pragma once

#include <string>
#include <vector>

namespace sipstack::dns {

enum : int { TypeA = 1, TypeCname = 5, TypeSrv = 33, TypeNaptr = 35 };

struct AnswerEntry {
  std::string owner;  // the entry's name
  int type = 0;
  // NAPTR
  int order = 0;
  int preference = 0;
  std::string flags, services, regexp, replacement;  // replacement empty for the root name
  // SRV (priority, weight, port, target) and CNAME (target)
  int priority = 0;
  int weight = 0;
  int port = 0;
  std::string target;
};

// Reads the answer section. Entries of types other than NAPTR, SRV and CNAME are kept with their
// owner and type only. False when the message ends inside an entry or a field does not fit (the
// entries read before it are kept).
bool walkAnswer(const unsigned char* message, int length, std::vector<AnswerEntry>& entries);

}  // namespace sipstack::dns
