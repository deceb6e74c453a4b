// New calls refused where datagrams are read, before a message is parsed in full or waits for the
// stack loop. Under overload most of what arrives is INVITEs the server will not take and the ACKs of
// their refusals; each costs here a scan of its header lines, a look-up and (for an INVITE) one
// datagram out, and nothing is made for it: no message object, no transaction, no work for the loop
// or the application.
//
// An INVITE without a To tag while the door is closed gets 503 with Retry-After, its To tag made from
// the request itself, so that a copy of the INVITE gets the very same answer; an ACK with such a tag
// (the refusal's acknowledgement) is dropped. A copy of an INVITE that was let through (the call may
// have been admitted) is let through again whatever the door says, and a copy of a refused one is
// refused again even when the door opened meanwhile, for as long as the client may send copies
// (64*T1). Anything the scan is not sure of goes on to the full parse, where the stack loop asks the
// door again.
//
// One instance per transport; `screen` runs on the transport's reading thread only.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ExpiringTable.h"
#include "velklib/Admission.h"

namespace sipstack {

class EarlyRefusal {
public:
  // Whether a new call from `from` is admitted now, its place at the door (when the door gives one) in
  // `place`; called from the reading thread. A gate that refuses may set the refusal's Retry-After
  // (seconds; the screen's own when left alone).
  using Gate =
      std::function<bool(Tools::SAdmission::STicket& place, unsigned& retryAfterS, const sockaddr_in& from)>;
  enum class Verdict {
    Pass,    // for the full parse and the stack loop (a new call with its place, when it took one)
    Answer,  // refused: `answer` goes to `to`
    Drop,    // the ACK of a refusal made here: nothing more to do
  };

  // `refusals` (may be null) counts the INVITEs refused; `rememberMs`: how long copies of an INVITE
  // are recognised; `bound`: INVITEs remembered at most, let through and refused each.
  EarlyRefusal(Gate gate, unsigned retryAfterS, std::atomic<uint64_t>* refusals, int64_t rememberMs = 32000,
               size_t bound = 65536);

  Verdict screen(std::string_view datagram, const sockaddr_in& from, int64_t nowMs, std::string& answer,
                 sockaddr_in& to, Tools::SAdmission::STicket& place);

  // Forgets the INVITEs whose time is up. `screen` does it for each INVITE; the reading thread calls
  // this when no INVITE came for a while, so that what a flood left goes without another call.
  void sweep(int64_t nowMs);
  // INVITEs remembered now, let through and refused.
  size_t remembered() const { return passed.size() + refused.size(); }

  // Whether a To tag is one a refusal here made.
  static bool isRefusalTag(std::string_view tag);

private:
  Gate gate;
  const unsigned retryAfterS;
  std::atomic<uint64_t>* const refusals;
  const int64_t rememberMs;
  // Hashes of INVITEs seen lately, let through and refused (with the refusal's Retry-After, which
  // its copies get too), each until its time is up.
  ExpiringTable<bool, uint64_t> passed;
  ExpiringTable<unsigned, uint64_t> refused;
};

}  // namespace sipstack
