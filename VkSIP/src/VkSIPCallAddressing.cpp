// Who an outgoing INVITE goes to and whom it claims to come from, by the kind of device the leg talks
// to: a registered device, a SIP link, or a public SIP link that calls SIP addresses and ENUM numbers.
#include <algorithm>
#include <cwctype>
#include <list>

#include "VkSIPCallInternal.h"
#include "VkTCL/Device.h"
#include "sipstack/SDnsQuery.h"
#include "velklib/Utf8.h"

namespace VkSIP {

using CallDetail::Narrow;

namespace {

// Every user part and most hosts written below go through this or through Narrow. The mode is
// handed on unchanged, and the callers differ on purpose: registered users and the users of a SIP
// link take mode 1, other numbers and hosts mostly mode 0. Changing a mode at one place changes
// what the peer sees as the user.
std::string Esc(const std::wstring& text, int mode) { return VkSIPEndpoint::ConvWideToEscStr(text, mode); }

// A display name as the stack keeps it: it quotes and escapes on its own when it writes the header.
sipstack::Data Display(const std::wstring& text) { return VkSIPEndpoint::ConvWideToQuotStr(text, false); }

// Lets manufacturer names be compared without regard to case, so the literals they are compared
// with must be written in lower case. Each wchar_t is converted by itself, following the C locale
// of the process.
std::wstring Lower(const std::wstring& text) {
  std::wstring lower = text;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lower;
}

// Fills in a scheme only where there is none, so an address that already carries another one, such
// as sips, keeps it. The branches below set only user and host on such an address and would
// otherwise leave the URI without a scheme.
void EnsureSip(sipstack::NameAddr& address) {
  if (address.uri().scheme().empty()) address.uri().scheme() = "sip";
}

// user;user=phone
void SetPhoneUser(sipstack::Uri& uri, const std::string& user) {
  // The parameter marks the user part as a telephone number, as in sip:4930123@host;user=phone.
  // The host is not touched, so the caller of this helper has to set it.
  uri.user() = user;
  uri.param(sipstack::p_user) = "phone";
}

// Counterpart of SetPhoneUser. The address may be a member that still holds user=phone from an
// earlier use; without the removal a user ID would be sent marked as a telephone number.
void SetPlainUser(sipstack::Uri& uri, const std::string& user) {
  uri.user() = user;
  uri.remove(sipstack::p_user);
}

// Replaces the whole URI first, so that no user, host, port or parameter of the real caller stays
// behind under the new values. The name and the invalid host are the customary form of an
// anonymous SIP From.
void Anonymous(sipstack::NameAddr& from) {
  from.uri() = sipstack::Uri();
  from.uri().scheme() = "sip";
  from.uri().user() = "anonymous";
  from.uri().host() = "anonymous.invalid";
  from.displayName() = "Anonymous";
}

}  // namespace

// Builds the ENUM names for one number: the digits reversed with a dot after each, then each
// suffix. The number +4930123 with the suffix e164.arpa gives 3.2.1.0.3.9.4.e164.arpa. Suffixes
// must therefore come without a leading dot. The plus sign, blanks and other characters are
// skipped, and the result keeps the order of the suffixes.
std::vector<std::string> VkSIPCall::EnumQueryNames(const std::vector<std::string>& suffixes, const std::wstring& number) {
  std::string reversed;
  for (auto it = number.rbegin(); it != number.rend(); ++it)
    if (*it >= L'0' && *it <= L'9') {
      reversed += static_cast<char>(*it);
      reversed += '.';
    }
  std::vector<std::string> names;
  // Without a digit the suffix alone would be queried, which names no subscriber;
  // ApplyEnumResolution takes the empty list as failure.
  if (reversed.empty()) return names;
  for (const std::string& suffix : suffixes) names.push_back(reversed + suffix);
  return names;
}

// Blocks until WaitForManyQueries comes back, so it must not run where a wait is not acceptable.
// It works on its arguments alone and returns true only when a DNS answer gave a SIP URI, which is
// then in uri.
bool VkSIPCall::ApplyEnumResolution(const std::vector<std::string>& suffixes, const std::wstring& number,
                                    std::wstring& uri, const void* traceObject) {
  static constexpr const char* kName = "VkSIPCall::ApplyEnumResolution";
  const std::vector<std::string> names = EnumQueryNames(suffixes, number);
  if (names.empty()) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), traceObject, 0, kName,
             "() no digits in called party number:" << Narrow(number));
    return false;
  }
  // One query per suffix, all waited for together, so further suffixes do not each add a wait of
  // their own.
  std::list<sipstack::SDnsQuery*> queries;
  for (const std::string& name : names) {
    VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), traceObject, 0, kName, "() Query DNS ENUM name " << name);
    queries.push_back(new sipstack::SDnsQuery(Tools::ToWideString(name), true, false, false));
  }
  // The pointer returned is used only for reading and is not deleted by itself: the queries stay
  // owned by the list, which is freed below.
  sipstack::SDnsQuery* answered = sipstack::SDnsQuery::WaitForManyQueries(queries, Tools::STimeInterval(8000), traceObject);
  bool found = false;
  if (!answered) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), traceObject, 0, kName, "() DNS request failed (" << names.back() << ")");
  } else if (answered->GetSipUri(number, uri)) {
    VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), traceObject, 0, kName, "() sip uri=" << Narrow(uri));
    found = true;
  } else {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), traceObject, 0, kName,
             "() no SIP uri information found in DNS response (" << names.back() << ")");
  }
  // Has to come after GetSipUri, since the answered query is read there. Both the failing and the
  // successful paths run through here.
  for (sipstack::SDnsQuery* query : queries) delete query;
  return found;
}

// Does the ENUM step ahead of SetInviteAddresses, which expects the finished URI as enumUri. There
// are three outcomes: true with resolved false when the called address is not a canonical number
// and needs no lookup; true with resolved true when uri holds the result; false when the lookup
// failed, in which case the control layer has already been told of the disconnect and the caller
// need not signal it again.
bool VkSIPCall::ResolvePublicTarget(sipstack::Uri& uri, bool& resolved) {
  static constexpr const char* kName = "VkSIPCall::ResolvePublicTarget";
  resolved = false;
  VkTCL::SAddressParams called;
  GetCalledAddress(called);
  if (called.GetAddressType() != VkTCL::AddressType::Canonical) return true;
  if (!LookupEnumUri(called.GetAddress(), uri)) {
    CALL_TRACE(Tools::TraceError, kName, "() ENUM resolution failed for number:" << Narrow(called.GetAddress()));
    SignalDisconnectToTcl(VkTCL::ResultUnreachable, kName);
    return false;
  }
  resolved = true;
  return true;
}

// Fills remoteTarget, toAddress and fromAddress, and for some device types the identity and
// privacy in Extras(). The three addresses are members and are changed step by step, so after a
// false return they may be half written and must not be used for a request. enumUri matters only
// for a public link that calls a canonical number and may be null otherwise.
bool VkSIPCall::SetInviteAddresses(int type, const VkTCL::SAddressParams& calling, const VkTCL::SSIPSettings& settings,
                                   bool swap, const sipstack::Uri* enumUri) {
  static constexpr const char* kName = "VkSIPCall::SendInvite";
  // Turns the exception of the URI parser into a return value. The assignment happens only after
  // parsing has succeeded, so a bad text leaves the destination as it was.
  auto parse = [&](const std::wstring& text, sipstack::Uri& into) {
    try {
      into = sipstack::Uri(Narrow(text));
      return true;
    } catch (const sipstack::BaseException& e) {
      CALL_TRACE(Tools::TraceError, kName, "() Address is no SIP URI: " << Narrow(text) << " " << e.what());
      return false;
    }
  };
  // A called address already stored in the call has precedence; the control layer is asked only if
  // there is none. The public link branch does not use this but asks directly, as
  // ResolvePublicTarget does, so that the number and enumUri belong together.
  auto calledParty = [&] {
    VkTCL::SAddressParams called = calledAddress;
    if (called.IsEmpty()) GetCalledAddress(called);
    return called;
  };
  const bool restricted = calling.IsPresRestricted();
  std::wstring realm;
  endpoint->GetRealm(realm);

  if (IsRegisteredDeviceType(type)) {
    SBindingInfo binding;
    if (!ReadBinding(binding)) {
      CALL_TRACE(Tools::TraceError, kName, "() could not get binding!");
      return false;
    }
    // The registered user becomes the user part of the request target, so without it the device
    // could not be addressed.
    const std::string userId = Esc(binding.registeredUser, 1);
    if (userId.empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() No user ID found!");
      return false;
    }
    const std::wstring manufacturer = Lower(binding.manufacturer);
    EnsureSip(remoteTarget);
    EnsureSip(toAddress);
    EnsureSip(fromAddress);
    // The request goes to the address and port the device is known at, while the To header names
    // the domain it registered with. The two hosts usually differ and must not be merged.
    remoteTarget.uri().host() = CallDetail::HostText(device->GetIPAddress());
    remoteTarget.uri().port() = device->GetIPAddress().GetPort();
    remoteTarget.uri().user() = userId;
    // A phone or client is itself the called party, so To names its registered user. A gateway
    // passes the call on, so its To must carry the number or URI that was called.
    if (type != VkTCL::DeviceType::SIPGateway) {
      toAddress.uri().host() = Narrow(binding.registeredDomain);
      toAddress.uri().user() = userId;
      toAddress.displayName() = Display(calledAddress.GetName());
    } else {
      const VkTCL::SAddressParams called = calledParty();
      toAddress.uri().host() = Narrow(binding.registeredDomain);
      // Gateways of these two makers get the called number in the request target as well, in place
      // of the registered user, and their own IP address as To host. The match is on a part of the
      // name, so additions such as a model do not matter. A called URI still replaces the To host
      // just below.
      if (manufacturer.find(L"voiceblue") != std::wstring::npos || manufacturer.find(L"quescom") != std::wstring::npos) {
        toAddress.uri().host() = CallDetail::HostText(device->GetIPAddress());
        remoteTarget.uri().user() = Esc(called.GetAddress(), 0);
      }
      if (called.GetAddressType() == VkTCL::AddressType::URI) {
        if (!parse(called.GetAddress(), toAddress.uri())) return false;
      } else {
        SetPhoneUser(toAddress.uri(), Esc(called.GetAddress(), 0));
      }
    }
    // All registered types but the plain SIP client get the caller in a separate identity address,
    // with From naming the device's own registration. The plain client gets the caller in From
    // itself.
    if (type != VkTCL::DeviceType::SIPClient) {
      // The privacy value id asks that the asserted identity be withheld from the party shown the
      // call. The identity is still filled in, because the next hop may need it.
      if (restricted) Extras().privacy = sipstack::Token("id");
      sipstack::NameAddr& identity = Extras().identityAddress;
      EnsureSip(identity);
      if (calling.GetAddressType() == VkTCL::AddressType::URI) {
        if (!parse(calling.GetAddress(), identity.uri())) return false;
      } else {
        SetPhoneUser(identity.uri(), Esc(calling.GetAddress(), 0));
        identity.uri().host() = Esc(realm, 0);
      }
      identity.displayName() = Display(calling.GetName());
      fromAddress.uri().host() = Esc(binding.registeredDomain, 1);
      SetPlainUser(fromAddress.uri(), userId);
    } else if (restricted || calling.GetAddress().empty()) {
      Anonymous(fromAddress);
    } else if (calling.GetAddressType() == VkTCL::AddressType::URI) {
      if (!parse(calling.GetAddress(), fromAddress.uri())) return false;
      fromAddress.displayName() = Display(calling.GetName());
    } else {
      // The caller's number is placed in the server's realm, except for one maker whose phones get
      // the domain they registered with. Here the name has to match in full, unlike the partial
      // match used for gateways.
      fromAddress.uri().host() = manufacturer == L"thomson" ? Esc(binding.registeredDomain, 1) : Narrow(realm);
      SetPhoneUser(fromAddress.uri(), Esc(calling.GetAddress(), 0));
      fromAddress.displayName() = Display(calling.GetName());
    }
  } else if (type == VkTCL::DeviceType::SIPLink || type == VkTCL::DeviceType::SIPLinkNoReg ||
             type == VkTCL::DeviceType::SIPLineMgr) {
    if (!entityConfig) {
      CALL_TRACE(Tools::TraceError, kName, "() no entity config data available");
      return false;
    }
    const VkTCL::SAddressParams called = calledParty();
    EnsureSip(remoteTarget);
    EnsureSip(toAddress);
    EnsureSip(fromAddress);
    if (called.GetAddressType() == VkTCL::AddressType::URI) {
      if (!parse(called.GetAddress(), toAddress.uri())) return false;
      // The user part taken from the URI may already be escaped. It is decoded first and then
      // escaped once, since escaping it directly would turn %23 into %2523. The target below gets
      // the same user as To.
      toAddress.uri().user() = Esc(VkSIPEndpoint::ConvEscToWideStr(toAddress.uri().user()), 1);
      toAddress.displayName() = Display(called.GetName());
      remoteTarget.uri().user() = toAddress.uri().user();
    } else {
      // 5060 is the default SIP port, so the port is written out only when the proxy listens
      // elsewhere.
      if (settings.proxyPort != 5060) remoteTarget.uri().port() = settings.proxyPort;
      remoteTarget.uri().user() = Esc(called.GetAddress(), 1);
      toAddress.uri().host() = Narrow(settings.sipDomain);
      SetPhoneUser(toAddress.uri(), Esc(called.GetAddress(), 1));
    }
    // Applies to numbers and URIs alike: the request always goes to the link's proxy, while To
    // keeps the domain that was called.
    remoteTarget.uri().host() = Esc(settings.proxyHost, 0);
    // How the caller is shown depends on clipMode. With 1 the calling number is the From user;
    // with 2 the link's user ID stays there and the number becomes the display name; with 3 the
    // user ID stays and the caller goes into the identity address. An empty number in mode 1 falls
    // back to the user ID, because From needs a user.
    if (calling.GetAddressType() != VkTCL::AddressType::URI) {
      if (settings.clipMode == 1 && !calling.GetAddress().empty())
        SetPhoneUser(fromAddress.uri(), Esc(calling.GetAddress(), 1));
      else
        SetPlainUser(fromAddress.uri(), Esc(settings.linkUserId, 1));
      fromAddress.uri().host() = Esc(settings.sipDomain, 0);
      if (settings.clipMode == 3) {
        sipstack::NameAddr& identity = Extras().identityAddress;
        EnsureSip(identity);
        SetPhoneUser(identity.uri(), Esc(calling.GetAddress(), 0));
        identity.uri().host() = Esc(settings.sipDomain, 0);
        identity.displayName() = Display(calling.GetName());
        if (restricted) Extras().privacy = sipstack::Token("id");
      }
      fromAddress.displayName() = Display(settings.clipMode == 2 ? calling.GetAddress() : calling.GetName());
    } else if (settings.clipMode == 3) {
      if (!parse(calling.GetAddress(), fromAddress.uri())) return false;
      fromAddress.displayName() = Display(calling.GetName());
    }
    // These two lines must stay last in the branch and in this order: the first overrides the name
    // chosen above, and a link set to show no names then drops that text as well.
    if (restricted) fromAddress.displayName() = "Anonymous";
    if (settings.showDisplayName == 0) fromAddress.displayName().clear();
  } else if (type == VkTCL::DeviceType::SIPLinkPub) {
    VkTCL::SAddressParams called;
    GetCalledAddress(called);
    // Collected in a local first, so target and To are written only once a usable URI exists. Both
    // then get the same value, as there is no proxy in between.
    sipstack::Uri target;
    if (called.GetAddressType() == VkTCL::AddressType::Canonical) {
      if (!enumUri) return false;  // the lookup before the lock has failed and said so
      target = *enumUri;
    } else if (called.GetAddressType() == VkTCL::AddressType::URI) {
      if (!parse(called.GetAddress(), target)) return false;
    } else {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid addresstype:" << called.GetAddressType());
      return false;
    }
    remoteTarget.uri() = target;
    toAddress.uri() = target;
    EnsureSip(fromAddress);
    if (restricted || calling.GetAddress().empty()) {
      Anonymous(fromAddress);
    } else if (calling.GetAddressType() == VkTCL::AddressType::URI) {
      if (!parse(calling.GetAddress(), fromAddress.uri())) return false;
      fromAddress.displayName() = Display(calling.GetName());
    } else {
      SetPlainUser(fromAddress.uri(), Esc(calling.GetAddress(), 0));
      Tools::SInAddr stunAddress;
      unsigned short stunPort = 0;
      // Picks a From host that can be reached from outside: the configured domain first, then the
      // external address found by STUN, and the local address last. The port follows the same
      // choice; with a domain it is 5060 while STUN is in use, otherwise the listener's own port.
      if (!settings.sipDomain.empty()) {
        fromAddress.uri().host() = Narrow(settings.sipDomain);
        fromAddress.uri().port() = endpoint->IsStunInUse() ? 5060 : endpoint->GetSipListenerPort();
      } else if (endpoint->GetStunExternalAddress(stunAddress, stunPort)) {
        fromAddress.uri().host() = stunAddress.AsString();
        fromAddress.uri().port() = stunPort;
      } else {
        fromAddress.uri().host() = endpoint->GetLocalIpAddress().AsString();
        fromAddress.uri().port() = endpoint->GetSipListenerPort();
      }
      fromAddress.displayName() = Display(calling.GetName().empty() ? calling.GetAddress() : calling.GetName());
    }
  } else {
    CALL_TRACE(Tools::TraceError, kName, "() wrong device type here");
  }

  // For a request against the direction of the last INVITE. That INVITE came from the peer, so its
  // From is now our To and its To our From. This runs last because it overrides what the device
  // branch has set.
  if (swap) {
    const sipstack::SipMessage* last = GetLastInvite();
    if (!last) {
      CALL_TRACE(Tools::TraceError, kName, "() Invalid pointer to last INVITE message!");
      return false;
    }
    if (!last->exists(sipstack::h_To) || !last->exists(sipstack::h_From)) {
      CALL_TRACE(Tools::TraceError, kName, "() Missing header in last INVITE message!");
      return false;
    }
    // The Contact is where the peer wants further requests of the dialog, so there is no target
    // without it. The checks all come before the first assignment.
    if (!last->exists(sipstack::h_Contacts) || last->header(sipstack::h_Contacts).empty()) {
      CALL_TRACE(Tools::TraceError, kName, "() Missing or empty Contact header in last INVITE message!");
      return false;
    }
    toAddress = last->header(sipstack::h_From);
    fromAddress = last->header(sipstack::h_To);
    // The tags are the leg's own; the headers carry them when the request is made.
    toAddress.remove(sipstack::p_tag);
    fromAddress.remove(sipstack::p_tag);
    // Only the first Contact is used, and only its URI; a display name in it is not carried over.
    remoteTarget.uri() = last->header(sipstack::h_Contacts).front().uri();
  }
  return true;
}

}  // namespace VkSIP
