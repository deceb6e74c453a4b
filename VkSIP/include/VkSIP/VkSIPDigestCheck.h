// The check of a phone's answer to one of our digest challenges, the same for every request we
// challenge. In this order: the realm must be ours; a user locked out at the sender's address is not
// checked at all; the nonce must be one of ours, made for that address, fresh and not answered
// before with that count; only then does the response count. A right answer with qop may be followed
// by others with higher counts; a wrong one uses the nonce up, and only a wrong response to a valid
// nonce counts towards the lock-out. A right response to a nonce of ours that is too old, whose
// count was used or whose answer is no longer tracked is Stale: the phone is challenged afresh with
// stale=true.
#pragma once

#include <string>
#include <vector>

#include "VkSIP/VkSIPDigest.h"
#include "sipstack/Tuple.h"

namespace VkSIP {

class VkSIPAuthGuard;

class VkSIPDigestCheck {
public:
  enum Result { Valid, WrongRealm, LockedOut, NonceRefused, WrongResponse, Stale };

  // `realm`: ours (empty: none configured, refused as another realm); `who`: the user failures count
  // against; `method`: the challenged request's; `passwords`: each that may have made the answer, in
  // the order they are tried. Trace lines go out under the caller's `module`, `object` and `name`.
  static Result Run(VkSIPAuthGuard& guard, VkSIPNonceStore& nonces, const std::string& realm,
                    const VkSIPDigestCredentials& answer, const sipstack::Data& method, const std::string& who,
                    const std::vector<std::wstring>& passwords, const sipstack::Tuple& from, unsigned module,
                    const void* object, const char* name);
};

}  // namespace VkSIP
