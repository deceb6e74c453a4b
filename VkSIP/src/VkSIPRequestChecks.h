// Small reads of a received request that never throw: a header the phone wrote badly counts as
// absent, so a malformed REGISTER or SUBSCRIBE is answered instead of lost.
#pragma once

#include <string>

#include "VkSIP/VkSIPMessage.h"
#include "sipstack/BaseException.h"
#include "sipstack/SipMessage.h"
#include "velklib/Trace.h"

namespace VkSIP::Checks {

// The SIP message a routing operation was handed, or null with a trace line under the caller's
// module and name.
inline sipstack::SipMessage* SipOf(VkSIPMessage* message, unsigned module, const void* object, const char* name) {
  if (!message) {
    VK_TRACE(Tools::TraceError, module, object, 0, name, "() Invalid pointer to VkSIP message!");
    return nullptr;
  }
  if (!message->GetSipMessage()) VK_TRACE(Tools::TraceError, module, object, 0, name, "() Invalid pointer to SIP message!");
  return message->GetSipMessage();
}

inline bool HasContacts(const sipstack::SipMessage& m) {
  try {
    return m.exists(sipstack::h_Contacts) && !m.header(sipstack::h_Contacts).empty();
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

inline bool FirstContactIsStar(const sipstack::SipMessage& m) {
  try {
    return HasContacts(m) && m.header(sipstack::h_Contacts).front().isAllContacts();
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

// An Expires header that reads as the number 0.
inline bool ExpiresHeaderIsZero(const sipstack::SipMessage& m) {
  try {
    return m.exists(sipstack::h_Expires) && m.header(sipstack::h_Expires).value() == 0;
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

// The first Contact's "expires" parameter reads as 0 (only the first Contact counts).
inline bool FirstContactExpiresZero(const sipstack::SipMessage& m) {
  try {
    if (!HasContacts(m)) return false;
    const sipstack::NameAddr& first = m.header(sipstack::h_Contacts).front();
    if (first.isAllContacts() || !first.exists(sipstack::p_expires)) return false;
    const sipstack::Data& value = first.param(sipstack::p_expires);
    return !value.empty() && value.find_first_not_of("0 \t") == std::string::npos;
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

inline sipstack::Data CallIdOf(const sipstack::SipMessage& m) {
  try {
    return m.exists(sipstack::h_CallId) ? m.header(sipstack::h_CallId).value() : sipstack::Data();
  } catch (const sipstack::BaseException&) {
    return sipstack::Data();
  }
}

inline bool HasAuthorization(const sipstack::SipMessage& m) {
  try {
    return m.exists(sipstack::h_Authorizations) && !m.header(sipstack::h_Authorizations).empty();
  } catch (const sipstack::BaseException&) {
    return false;
  }
}

}  // namespace VkSIP::Checks
