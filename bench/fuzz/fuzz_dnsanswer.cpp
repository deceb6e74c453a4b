// libFuzzer target: the walk over a DNS answer message (question skip, NAPTR, SRV and CNAME
// entries); every read must stay inside the message.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DnsAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<sipstack::dns::AnswerEntry> entries;
  sipstack::dns::walkAnswer(data, int(size > 65535 ? 65535 : size), entries);
  // Each entry came from at least its 10 fixed bytes and a one-byte name.
  if (entries.size() * 11 > size) abort();
  return 0;
}
