/*
 * Takes in SIP REGISTER requests, answers some directly and hands the others to a binding, and
 * keeps the list of bindings. FwrdReqToBinding is the way in: it answers queries and removals,
 * checks digest answers without keeping state, finds or makes the binding and queues the request
 * to it through the relay. The map by address-of-record owns one reference per binding, while the
 * indexes by user id and internal id hold bare pointers to the same objects. One lock covers the
 * three maps and the count. Lookups return bindings with a reference added, which the caller must
 * give back.
 */
#include "VkSIP/VkSIPRegistrar.h"

#include <algorithm>
#include <optional>

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPDigestCheck.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPExtHeader.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "VkSIPRequestChecks.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/Types.h"
#include "sipstack/Helper.h"
#include "velklib/Admission.h"
#include "velklib/Check.h"
#include "velklib/Home.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Expands to a use of `this`, so it works in member functions and in lambdas that capture `this`,
// but not in the free functions of this namespace.
#define R_TRACE(level, name, text) VK_TRACE(level, VkSIPRegTraceModule(), this, 0, name, text)

namespace {
std::string N(const std::wstring& text) { return Tools::ToNarrowString(text); }

// The port counts as well as the host: two phones behind one host, at ports 5060 and 5062, are two
// different bindings of the same user.
bool SameAddressAndPort(const Tools::SIpAddress& a, const Tools::SIpAddress& b) {
  return a.GetRawAddress() == b.GetRawAddress() && a.GetPort() == b.GetPort();
}
}  // namespace

// Gives back the references that the GetAll... lookups took for the entries. Entries without a
// binding are skipped, and the list is emptied so that a second call cannot release the same
// reference twice.
void ReleaseBindingList(VkSIPBindingList& list) {
  for (auto& entry : list)
    if (entry.second) VK_DECREF(entry.second);
  list.clear();
}

VkSIPRegistrar::VkSIPRegistrar(VkSIPEndpoint* endpoint) : endpoint(endpoint) {
  R_TRACE(Tools::TraceInfo3, "VkSIPRegistrar::VkSIPRegistrar", "()");
  // The addresses from which users answered right outlive a restart: the user-wide lock-out of
  // wrong passwords spares them.
  const std::string folder = Tools::Plat::DataFolder("sip");
  if (Tools::Plat::MakePrivateFolders(folder)) authGuard.KeepOwnAddressesIn(folder + "/own-addresses");
  else R_TRACE(Tools::TraceError, "VkSIPRegistrar::VkSIPRegistrar", "() Cannot make " << folder << ": users' own addresses kept in memory only");
}

VkSIPRegistrar::~VkSIPRegistrar() {
  // The relay is the way in which events reach the bindings, so it is stopped before
  // ClearBindingsList lets them go.
  relay.Stop();
  ClearBindingsList();
  R_TRACE(Tools::TraceInfo3, "VkSIPRegistrar::~VkSIPRegistrar", "()");
}

// ---- REGISTER --------------------------------------------------------------------------------------

bool VkSIPRegistrar::FwrdReqToBinding(VkSIPMessage* message, int method) {
  // The result says whether the request was dealt with, not whether it was accepted: a 404, a 400
  // or a challenge that could be sent gives true. False is left for requests that got neither an
  // answer nor a place in a binding's queue.
  static constexpr const char* kName = "VkSIPRegistrar::FwrdReqToBinding";
  sipstack::SipMessage* request = Checks::SipOf(message, VkSIPRegTraceModule(), this, kName);
  if (!request) return false;
  if (!request->exists(sipstack::h_To)) {
    R_TRACE(Tools::TraceError, kName, "() SIP request does not include To header!");
    return false;
  }
  auto answer404 = [&]() {
    if (endpoint->SendSipResponse(*request, 404, "")) return true;
    R_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(404) << " response!");
    return false;
  };
  sipstack::Data narrowAor;
  // A To header that cannot be parsed throws here. It is turned into an empty address-of-record,
  // so that it takes the same 404 path as one that is really empty.
  try {
    narrowAor = request->header(sipstack::h_To).uri().getAor();
  } catch (const sipstack::BaseException&) {
    narrowAor.clear();
  }
  // Lower case is the form of the keys in the list, so 'Anna' and 'anna' reach the same bindings.
  // The conversion can come out empty although the header was not, which is why both strings are
  // tested.
  const std::wstring aor = Tools::ToLowerW(VkSIPEndpoint::ConvEscToWideStr(narrowAor));
  if (narrowAor.empty() || aor.empty()) {
    R_TRACE(Tools::TraceError, kName, "() Address-of-record from the To header is empty or could not be converted!");
    return answer404();
  }
  R_TRACE(Tools::TraceInfo3, kName, "() AOR: " << N(aor));
  // Address and port from the request are the second half of a binding's identity, beside the
  // address-of-record. Without them no binding could be looked up, so the request ends with a 404.
  Tools::SIpAddress address(0u);
  if (!endpoint->GetIpAddress(*request, address)) {
    R_TRACE(Tools::TraceError, kName, "() Could not get IP address out of SIP message!");
    return answer404();
  }
  const bool isRegister = method == sipstack::REGISTER;
  auto send200 = [&](const std::wstring& a, const Tools::SIpAddress& d) {
    if (Send200Ok(*request, false, a, d)) return true;
    R_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK!");
    return false;
  };
  // Every REGISTER of a user who logs in with a password is answered only once its digest answer
  // proved that password: a query, a removal and a refresh alike. Nothing is kept for one that did
  // not, so a stranger learns nothing and costs no more than the challenge.
  int32_t checkedType = 0, checkedId = 0;
  // Fills checkedType and checkedId through the references. They stay 0 when the request may go on
  // without a password, so `checkedId != 0` further down means that a password was proved for this
  // very request.
  auto authenticate = [&] { return AuthenticateStatelessly(*request, checkedType, checkedId); };
  if (isRegister) {
    if (!Checks::HasContacts(*request)) {
      R_TRACE(Tools::TraceInfo, kName,
              "() Received SIP Register without Contact header (or Contact header is empty) -> query of the bindings");
      const Gate gate = authenticate();
      // Answered means that a response has already gone out, so no 200 may follow it; Failed means
      // that the response could not be sent. The same test follows the other checks in this
      // function.
      if (gate != Gate::Proceed) return gate == Gate::Answered;
      return send200(aor, address);
    }
    if (Checks::FirstContactIsStar(*request)) {
      // The star stands for all of the user's contacts, so it makes sense only as a removal and
      // alone. 'Contact: *' with 'Expires: 3600' gets a 400, and so does a star followed by a
      // second Contact with 'Expires: 0'.
      if (!Checks::ExpiresHeaderIsZero(*request) || request->header(sipstack::h_Contacts).size() > 1) {
        R_TRACE(Tools::TraceError, kName, "() 'Contact: *' without 'Expires: 0' or beside other Contacts -> 400");
        return SendRegisterRefusal(endpoint, *request, 400, "Contact * needs Expires 0 and no other Contact", this,
                                   kName, "() SEND SIP 400 BadRequest");
      }
      const Gate gate = authenticate();
      if (gate != Gate::Proceed) return gate == Gate::Answered;
      R_TRACE(Tools::TraceInfo, kName,
              "() Received SIP Register with 'Contact: *' and 'Expires: 0' -> remove the user's bindings and send 200 OK");
      // Authenticated as the user: all of the user's bindings go. A user who logs in without a
      // password proves nothing, so only the bindings of the sender's host go then.
      ForceRmvOfBndngsByAOR(aor, address, checkedId != 0);
      // The removals have only been queued so far and the bindings may still be in the list. The
      // empty address-of-record makes Send200Ok skip the lookup, so the answer does not name
      // contacts that are about to go.
      return send200(std::wstring(), Tools::SIpAddress(0u));
    }
  }
  // Comes after the queries and the 'Contact: *' removals, which are therefore still answered in
  // standby. What is turned away is whatever would need a binding; the phone is told to come back
  // after 10 seconds.
  if (endpoint->IsPassive()) {
    R_TRACE(Tools::TraceInfo, kName, "() Server is in passive standby mode -> send 503 response!");
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(*request, 503);
    if (!response) return false;
    response->header(sipstack::h_RetryAfter).value() = 10;
    response->header(sipstack::h_RetryAfter).comment() = "Server in passive standby mode";
    if (endpoint->SendSipMessage(*response)) {
      R_TRACE(Tools::TraceInfo, kName, "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(503));
      return true;
    }
    R_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(503) << " response!");
    return false;
  }

  // GetBindingByAOR has already added a reference for its caller. Adopt takes that one over
  // without adding another, and it keeps the binding alive to the end of this function even if
  // EraseBinding takes it off the list meanwhile.
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(GetBindingByAOR(aor, address), VK_HERE);
  // The check for a binding that exists already. For a new one AdmitNewBinding does it, at a point
  // that depends on the request, so a request passes through the digest check once and not twice.
  if (binding && isRegister) {
    const Gate gate = authenticate();
    if (gate != Gate::Proceed) return gate == Gate::Answered;
  }
  if (!binding) {
    if (const std::optional<bool> answered =
            AdmitNewBinding(*request, isRegister, aor, address, checkedType, checkedId, binding))
      return *answered;
  }
  if (method != sipstack::REGISTER) {
    R_TRACE(Tools::TraceError, kName, "() Could not map method to event!");
    return false;
  }
  auto* event = new VkSIPBindingSipMsgEvent(VkSIPBinding::evtRegister, "evtRegister", message);
  // Passes the proved identity on with the event. A user who logs in without a password leaves
  // checkedId at 0, and then the event carries no such mark.
  if (checkedId != 0) event->SetAuthenticated(checkedType, checkedId);
  // The evtUnregister events of ForceRmvOfBndngsByAOR take the same relay. An event that went
  // round it could overtake one that was sent earlier.
  const bool queued = relay.Relay(binding.Get(), event);
  if (!queued) R_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of binding object!");
  return queued;
}

// A request for which no binding exists yet: answered here (a removal of nothing, a keep-alive, a
// refusal for load or password), or given a new binding in `binding`, and then nothing is returned.
std::optional<bool> VkSIPRegistrar::AdmitNewBinding(sipstack::SipMessage& request, bool isRegister,
                                                    const std::wstring& aor, const Tools::SIpAddress& address,
                                                    int32_t& checkedType, int32_t& checkedId,
                                                    Tools::SRef<VkSIPBinding>& binding) {
  // A returned value is final and FwrdReqToBinding passes it straight on. The empty optional comes
  // only from the last line, after `binding` has been filled, so the caller may use the binding
  // without testing it again.
  static constexpr const char* kName = "VkSIPRegistrar::FwrdReqToBinding";  // a step of that one
  if (isRegister && Checks::ExpiresHeaderIsZero(request)) {
    // The password is asked for although there is nothing to remove: a plain 200 would tell any
    // sender that the user has no binding at this address.
    const Gate gate = AuthenticateStatelessly(request, checkedType, checkedId);
    if (gate != Gate::Proceed) return gate == Gate::Answered;
    R_TRACE(Tools::TraceInfo, kName, "() Received SIP Register with Expires=0, but no binding found - send 200 OK");
    if (Send200Ok(request, false, std::wstring(), Tools::SIpAddress(0u))) return true;
    R_TRACE(Tools::TraceError, kName, "() Could not send SIP 200 OK!");
    return false;
  }
  VkSIPExtHeader ext(request);
  const VkSIPExtHeader::VkSIPExtHeaderField keepAlive = ext.GetExtHeaderField(ExtHeader::IsKeepAlive);
  // A keep-alive only refreshes a binding that exists and cannot found one. With the value 1 and
  // no binding the phone gets a 404 and has to register in full; with 0, or without the header,
  // the request goes on as an ordinary one.
  if (keepAlive.Exists() && keepAlive.GetIntValue() >= 1) {
    R_TRACE(Tools::TraceInfo, kName,
            "() It's a keep alive registration but no binding was found -> rejecting registration with '404 New "
            "full registration required'");
    if (endpoint->SendSipResponse(request, 404, "New full registration required")) return true;
    R_TRACE(Tools::TraceError, kName, "() Could not send SIP 404 response!");
    return false;
  }
  // An answer to a challenge is checked before the load guards: only a new binding needs the
  // thread pool, so a wrong password gets its refusal whatever the load, and a right one meets the
  // guards below. A first REGISTER without credentials meets them at once.
  const bool answersChallenge = isRegister && Checks::HasAuthorization(request);
  if (answersChallenge) {
    const Gate gate = AuthenticateStatelessly(request, checkedType, checkedId);
    if (gate == Gate::Answered) return true;
    if (gate == Gate::Failed) return false;
  }
  // The checks run from left to right and stop at the first that says no, so SAdmission is asked
  // only when both endpoint guards have let the request pass.
  if (std::string overload; !endpoint->CanUseThreadPoolForReg() || !endpoint->CanAddRegistration(GetBindingCount()) ||
                            !Tools::SAdmission::AdmitNewRegistration(overload))
    return Send503Overload(request, aor);
  // The other half of the split above: it runs just when the earlier check did not. For a user
  // with a password it sends the first challenge; a user without one passes with checkedId still
  // 0.
  if (isRegister && !answersChallenge) {
    const Gate gate = AuthenticateStatelessly(request, checkedType, checkedId);
    if (gate == Gate::Answered) return true;
    if (gate == Gate::Failed) return false;
  }
  bool dialerMode = false;
  try {
    // The mark counts in either place, as a parameter of the URI inside the Contact or as a
    // parameter of the Contact itself. Only the first Contact is looked at, and one that cannot be
    // parsed counts as not supporting the mode.
    if (isRegister && Checks::HasContacts(request)) {
      const sipstack::NameAddr& first = request.header(sipstack::h_Contacts).front();
      dialerMode = first.uri().exists("x-tarvo-dm-supported") || first.exists("x-tarvo-dm-supported");
    }
  } catch (const sipstack::BaseException&) {
    dialerMode = false;
  }
  R_TRACE(Tools::TraceInfo, kName, "() Dialer mode supported: " << (dialerMode ? "yes" : "no"));
  // AddBinding returns the binding with a reference that belongs to the caller. ResetAdopt takes
  // it over as it is, so it is given back when the caller's SRef goes.
  binding.ResetAdopt(AddBinding(aor, address, dialerMode), VK_HERE);
  if (!binding) {
    R_TRACE(Tools::TraceError, kName, "() Error adding new binding object!");
    return false;
  }
  return std::nullopt;
}

VkSIPRegistrar::Gate VkSIPRegistrar::AuthenticateStatelessly(const sipstack::SipMessage& request, int32_t& entityType,
                                                             int32_t& entityId) {
  static constexpr const char* kName = "VkSIPRegistrar::AuthenticateStatelessly";
  // Cleared before anything can return, and set again only after a valid digest. A caller that
  // gets Proceed with entityId 0 thus knows that the request may go on but proved nothing.
  entityType = entityId = 0;
  VkTCL::SGatekeeper* gatekeeper = endpoint->GetGatekeeper();
  if (!gatekeeper) return Gate::Proceed;
  std::wstring userId, agent;
  try {
    userId = Tools::ToLowerW(VkSIPEndpoint::ConvEscToWideStr(request.header(sipstack::h_To).uri().user()));
    if (request.exists(sipstack::h_UserAgent)) agent = Tools::ToWideString(request.header(sipstack::h_UserAgent).value());
  } catch (const sipstack::BaseException&) {
    return Gate::Proceed;  // the binding answers what it cannot read
  }
  if (userId.empty()) return Gate::Proceed;
  auto refuse = [&](int code, const std::string& warning, const char* sent) {
    return SendRegisterRefusal(endpoint, request, code, warning, this, kName, sent) ? Gate::Answered : Gate::Failed;
  };
  int type = 0, id = 0;
  // The sender of the packet is taken here, not the address that FwrdReqToBinding got from
  // GetIpAddress and uses to find the binding.
  const Tools::SIpAddress source(request.getSource().getAddress());  // the sender, for the event log
  // The result splits three ways. Success means that no password is needed, and the request
  // proceeds with the ids at 0. AuthenticationRequired goes on to the digest check with the `type`
  // and `id` filled in here. Any other result is answered as if the password had been wrong.
  const int login = gatekeeper->CheckSIPLogin(userId, VkSIPBinding::LoginDeviceType(agent), agent, source, type, id);
  if (login == VkTCL::RegisterResults::Success) return Gate::Proceed;
  if (login != VkTCL::RegisterResults::AuthenticationRequired) {
    // An unknown name or a login that is not allowed: nothing is made for it, and it is answered
    // as a known name with a wrong password would be, so that the answers tell no one which names
    // exist. Its answers count as wrong passwords of that name and address.
    R_TRACE(Tools::TraceInfo, kName,
            "() SIP login of '" << N(userId) << "' refused: " << N(VkTCL::RegisterResultName(login))
                                << " -> answered as a wrong password, without a binding");
    return RefuseAsWrongPassword(request, userId);
  }

  // Until the answer is checked, nothing is kept: the challenge's nonce proves itself.
  if (!Checks::HasAuthorization(request)) {
    R_TRACE(Tools::TraceInfo, kName, "() User '" << N(userId) << "' must authenticate -> challenge without a binding");
    return SendRegisterChallenge(endpoint, nonces, request, VkSIPRegTraceModule(), this, kName) ? Gate::Answered
                                                                                                : Gate::Failed;
  }
  auto challenge = [&] {
    return SendRegisterChallenge(endpoint, nonces, request, VkSIPRegTraceModule(), this, kName) ? Gate::Answered
                                                                                                : Gate::Failed;
  };
  sipstack::Auth auth;
  try {
    // Only the first Authorization header is used; further ones are not tried. One that cannot be
    // parsed ends in a 400 instead of a new challenge.
    auth = request.header(sipstack::h_Authorizations).front();
  } catch (const sipstack::BaseException&) {
    return refuse(400, "Missing parameter in Authorization header", "() SEND SIP 400 BadRequest");
  }
  // Credentials of another scheme answer nothing we asked (RFC 4475 3.3.14): challenged as if absent.
  if (!auth.scheme().isEqualNoCase("Digest")) return challenge();
  const VkSIPDigestCredentials given = VkSIPDigestCredentials::FromAuth(auth);
  // Incomplete credentials pass this test on purpose, since their uri may be the part that is
  // missing. CheckDigestOf reports them below as DigestMissingParameter, and they get the 400 that
  // names the real reason.
  if (given.complete && !given.NamesRequestUri(request)) {
    R_TRACE(Tools::TraceError, kName, "() Digest uri '" << given.uri << "' differs from the Request-URI!");
    return refuse(400, "Digest uri differs from the Request-URI", "() SEND SIP 400 BadRequest");
  }
  VkSIPUserSecrets secrets;
  if (!VkSIPBinding::ReadSecrets(endpoint, type, id, secrets)) {
    R_TRACE(Tools::TraceError, kName, "() Could not get user name and password!");
    return refuse(403, "", "() SEND SIP 403 Forbidden");
  }
  // DigestValid alone may leave this switch, because the code after it accepts the login. A result
  // added to the enum needs a case here that returns; without one it would fall out of the switch
  // and count as a valid password.
  switch (VkSIPBinding::CheckDigestOf(endpoint, secrets, userId, auth, request.getSource(), this, kName)) {
    case VkSIPBinding::DigestValid: break;
    case VkSIPBinding::DigestMissingParameter:
      R_TRACE(Tools::TraceError, kName, "() Missing parameter in header 'Authorization'!");
      return refuse(400, "Missing parameter in Authorization header", "() SEND SIP 400 BadRequest");
    case VkSIPBinding::DigestNoUserData:
    case VkSIPBinding::DigestLockedOut: return refuse(403, "", "() SEND SIP 403 Forbidden");
    // Another user name in the answer is refused as a wrong password: a 403 here would tell which
    // names exist, since an unknown name's answers are challenged again.
    case VkSIPBinding::DigestUnknownUser:
    case VkSIPBinding::DigestTarvoNotAllowed:
    case VkSIPBinding::DigestWrongResponse:
      R_TRACE(Tools::TraceInfo, kName, "() Authentication response NOT OK!");
      return challenge();
    case VkSIPBinding::DigestWrongRealm:
    case VkSIPBinding::DigestNonceRefused: return challenge();
    // The password was right and only the nonce too old. With stale=true the phone can repeat its
    // answer with the new nonce and need not ask its user for the password again.
    case VkSIPBinding::DigestStale:
      R_TRACE(Tools::TraceInfo, kName, "() Right answer to a stale nonce -> challenge with stale=true");
      return SendRegisterChallenge(endpoint, nonces, request, VkSIPRegTraceModule(), this, kName, true)
                 ? Gate::Answered
                 : Gate::Failed;
  }
  R_TRACE(Tools::TraceInfo, kName, "() Authentication response OK!");
  // The one place where an identity is reported. Every refusal above returns earlier and leaves
  // both values at 0.
  entityType = type;
  entityId = id;
  return Gate::Proceed;
}

// Repeats the steps that AuthenticateStatelessly takes for a known user, in the same order and
// with the same texts: challenge, 400 for a broken header, challenge for another scheme, 400 for
// missing parts or a foreign uri. A change to one has to be made in the other too, or the answers
// would differ and show which names exist. It returns Answered or Failed and never Proceed.
VkSIPRegistrar::Gate VkSIPRegistrar::RefuseAsWrongPassword(const sipstack::SipMessage& request,
                                                            const std::wstring& userId) {
  static constexpr const char* kName = "VkSIPRegistrar::AuthenticateStatelessly";
  auto answered = [](bool sent) { return sent ? Gate::Answered : Gate::Failed; };
  auto challenge = [&](bool stale) {
    return answered(SendRegisterChallenge(endpoint, nonces, request, VkSIPRegTraceModule(), this, kName, stale));
  };
  if (!Checks::HasAuthorization(request)) return challenge(false);
  sipstack::Auth auth;
  try {
    auth = request.header(sipstack::h_Authorizations).front();
  } catch (const sipstack::BaseException&) {
    return answered(SendRegisterRefusal(endpoint, request, 400, "Missing parameter in Authorization header", this,
                                        kName, "() SEND SIP 400 BadRequest"));
  }
  if (!auth.scheme().isEqualNoCase("Digest")) return challenge(false);
  const VkSIPDigestCredentials given = VkSIPDigestCredentials::FromAuth(auth);
  // Tested before the uri here, while AuthenticateStatelessly leaves it to CheckDigestOf. The
  // sender sees the same 400 with the same text either way.
  if (!given.complete)
    return answered(SendRegisterRefusal(endpoint, request, 400, "Missing parameter in Authorization header", this,
                                        kName, "() SEND SIP 400 BadRequest"));
  if (!given.NamesRequestUri(request))
    return answered(SendRegisterRefusal(endpoint, request, 400, "Digest uri differs from the Request-URI", this, kName,
                                        "() SEND SIP 400 BadRequest"));
  std::wstring wideRealm;
  const std::string realm = Tools::ToNarrowString(endpoint->GetRealm(wideRealm));
  // No password can make the answer right: the check runs all the same, for the same lock-outs.
  switch (VkSIPDigestCheck::Run(authGuard, nonces, realm, given, "REGISTER", N(userId), {}, request.getSource(),
                                VkSIPRegTraceModule(), this, kName)) {
    case VkSIPDigestCheck::LockedOut:
      return answered(SendRegisterRefusal(endpoint, request, 403, "", this, kName, "() SEND SIP 403 Forbidden"));
    case VkSIPDigestCheck::Stale: return challenge(true);
    // Takes every other result, even one that reported a match, so no outcome of the check lets
    // the login through.
    default: return challenge(false);
  }
}

// Answers a new registration that the load guards turned away. It returns true when the 503 went
// out, and FwrdReqToBinding hands that on as its own result.
bool VkSIPRegistrar::Send503Overload(const sipstack::SipMessage& request, const std::wstring& aor) {
  static constexpr const char* kName = "VkSIPRegistrar::FwrdReqToBinding";
  // The part before the '@' is the user: 'anna@home' gives 'anna'. Without an '@' find returns
  // npos, and substr then takes the whole text.
  const std::wstring user = aor.substr(0, aor.find(L'@'));
  // The gatekeeper drops a pending login of the user only when this packet comes from a host the user
  // is registered from: anyone else could otherwise cancel a user's login by naming it.
  bool knownHost = false;
  {
    // The lock is held only for this search and is free again before the gatekeeper is called.
    Tools::SWaitAndSignal guard(lock);
    auto it = bindings.find(aor);
    // Only the host is compared, not the port: the request came here because no binding matched
    // its address and port, so a comparison with the port would tell little.
    if (it != bindings.end())
      for (VkSIPBinding* b : it->second) knownHost = knownHost || b->GetSourceIp() == request.getSource().getAddress();
  }
  if (knownHost) {
    if (VkTCL::SGatekeeper* gatekeeper = endpoint->GetGatekeeper()) gatekeeper->AbortSIPReg(user);
  }
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 503);
  if (!response) return false;
  const int retryAfter = endpoint->GetRetryAfterReg();
  response->header(sipstack::h_RetryAfter).value() = static_cast<uint32_t>(retryAfter);
  response->header(sipstack::h_RetryAfter).comment() = "Server busy";
  if (endpoint->SendSipMessage(*response)) {
    R_TRACE(Tools::TraceInfo, kName,
            "() SEND SIP " << VkSIPEndpoint::GetStatusCodeText(503) << " (on Register, Retry-After=" << retryAfter << ")");
    return true;
  }
  R_TRACE(Tools::TraceError, kName, "() Could not send SIP " << VkSIPEndpoint::GetStatusCodeText(503) << " response!");
  return false;
}

// ---- the list ----------------------------------------------------------------------------------------

VkSIPBinding* VkSIPRegistrar::AddBinding(const std::wstring& aorIn, const Tools::SIpAddress& address,
                                         bool dialerModeSupported) {
  // Folded here and in each lookup by address-of-record, so callers need not care about case. The
  // binding is built with the folded text too, and SetBindingUserId relies on GetAor giving back
  // the key of the map.
  const std::wstring aor = Tools::ToLowerW(aorIn);
  Tools::SWaitAndSignal guard(lock);
  // Does not look for an existing binding with the same address; FwrdReqToBinding does that before
  // it comes here. The new binding is in neither index yet and gets there through SetBindingUserId
  // and SetBindingInternalId.
  auto* binding = new (std::nothrow) VkSIPBinding(endpoint, aor, address, dialerModeSupported);
  if (!binding) return nullptr;
  bindings[aor].push_back(binding);
  ++bindingCount;
  R_TRACE(Tools::TraceInfo, "VkSIPRegistrar::AddBinding",
          "() Added binding '" << N(aor) << "' (" << address.AddressAsString() << ":" << address.GetPort()
                               << ") to list of bindings!");
  VK_INCREF(binding);  // the list's: given back when the binding leaves the list
  VK_INCREF(binding);  // the caller's: it owes the DecRef
  return binding;
}

// Takes the pointer out of one index and drops a bucket that became empty, so the map does not
// grow with users who have gone. No reference is released, since the indexes own none.
void VkSIPRegistrar::EraseFrom(std::unordered_map<std::wstring, Bucket>& map, const std::wstring& key,
                               VkSIPBinding* binding) {
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& bucket = it->second;
  bucket.erase(std::remove(bucket.begin(), bucket.end(), binding), bucket.end());
  if (bucket.empty()) map.erase(it);
}

// Needs the lock, and the binding must still be alive and hold the ids under which it was indexed,
// for they are the keys. EraseBinding therefore calls it before it gives back the list's
// reference.
void VkSIPRegistrar::Unindex(VkSIPBinding* binding) {
  if (!binding->userId.empty()) EraseFrom(byUserId, binding->userId, binding);
  // The same condition under which SetBindingInternalId adds an entry: an id of 0 or less was
  // never indexed.
  if (binding->internalUserId > 0) {
    auto it = byInternalId.find(InternalKey(binding->internalUserId, binding->entityType));
    if (it != byInternalId.end()) {
      auto& bucket = it->second;
      bucket.erase(std::remove(bucket.begin(), bucket.end(), binding), bucket.end());
      if (bucket.empty()) byInternalId.erase(it);
    }
  }
}

// Changes the user id and its index entry in one step under the lock, so no lookup sees the one
// without the other. The id is stored as given while the lookups search in lower case, so it has
// to be passed in lower case to be found.
void VkSIPRegistrar::SetBindingUserId(VkSIPBinding* binding, const std::wstring& id) {
  Tools::SWaitAndSignal guard(lock);
  auto listedIt = bindings.find(binding->GetAor());
  // A binding may already have left the list when it reports its id. Its field is still set then,
  // but it is not indexed: the indexes hold no reference, and an entry without the list's
  // reference behind it would soon point to a deleted object.
  const bool listed = listedIt != bindings.end() &&
                      std::find(listedIt->second.begin(), listedIt->second.end(), binding) != listedIt->second.end();
  if (listed && !binding->userId.empty()) EraseFrom(byUserId, binding->userId, binding);
  binding->userId = id;
  if (listed && !id.empty()) byUserId[id].push_back(binding);
}

// Works as SetBindingUserId does, for the pair of internal id and entity type. Passing 0 as the id
// takes the binding out of the index and adds nothing.
void VkSIPRegistrar::SetBindingInternalId(VkSIPBinding* binding, int32_t internalUserId, int32_t entityType) {
  Tools::SWaitAndSignal guard(lock);
  auto listedIt = bindings.find(binding->GetAor());
  const bool listed = listedIt != bindings.end() &&
                      std::find(listedIt->second.begin(), listedIt->second.end(), binding) != listedIt->second.end();
  if (listed && binding->internalUserId > 0) {
    auto it = byInternalId.find(InternalKey(binding->internalUserId, binding->entityType));
    if (it != byInternalId.end()) {
      auto& bucket = it->second;
      bucket.erase(std::remove(bucket.begin(), bucket.end(), binding), bucket.end());
      if (bucket.empty()) byInternalId.erase(it);
    }
  }
  // Written only after the old entry is gone, because the old pair is the key under which that
  // entry was found.
  binding->internalUserId = internalUserId;
  binding->entityType = entityType;
  if (listed && internalUserId > 0) byInternalId[InternalKey(internalUserId, entityType)].push_back(binding);
}

// Takes one binding off the list and out of both indexes. It returns false when none matches,
// which is traced but is no error. Callers that hold references of their own can go on using the
// binding; only the list's is given back.
bool VkSIPRegistrar::EraseBinding(const std::wstring& aorIn, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPRegistrar::EraseBinding";
  const std::wstring aor = Tools::ToLowerW(aorIn);
  R_TRACE(Tools::TraceInfo, kName,
          "() Search for binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString() << " port "
                                             << address.GetPort());
  VkSIPBinding* erased = nullptr;
  {
    Tools::SWaitAndSignal guard(lock);
    PrintBindings();
    auto it = bindings.find(aor);
    if (it != bindings.end()) {
      auto& bucket = it->second;
      for (auto b = bucket.begin(); b != bucket.end(); ++b) {
        if (!SameAddressAndPort((*b)->GetDeviceAddress(), address)) continue;
        erased = *b;
        bucket.erase(b);
        VK_CHECK(bindingCount > 0);  // the count covers every binding in the buckets
        --bindingCount;
        // Erasing the map entry destroys the bucket, so `bucket`, `b` and `it` must not be used
        // after this. Unindex works from the binding alone, and the break leaves the loop before
        // the iterator is advanced.
        if (bucket.empty()) bindings.erase(it);
        Unindex(erased);
        break;
      }
    }
  }
  if (!erased) {
    R_TRACE(Tools::TraceInfo, kName,
            "() Could not find binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString()
                                                   << " port " << address.GetPort() << " in list of bindings.");
    return false;
  }
  R_TRACE(Tools::TraceInfo, kName,
          "() Erased binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString() << " port "
                                         << address.GetPort() << " from list of bindings.");
  VK_DECREF(erased);  // the list's reference, taken out of the map above
  return true;
}

// Asks the user's bindings to unregister but takes nothing off the list itself. Finding no binding
// counts as success, because there is nothing left to remove. False means that an event could not
// be allocated, and events queued before that stay queued.
bool VkSIPRegistrar::ForceRmvOfBndngsByAOR(const std::wstring& aorIn, const Tools::SIpAddress& address, bool all) {
  static constexpr const char* kName = "VkSIPRegistrar::ForceRmvOfBndngsByAOR";
  const std::wstring aor = Tools::ToLowerW(aorIn);
  R_TRACE(Tools::TraceInfo, kName,
          "() Search for all binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString());
  Tools::SWaitAndSignal guard(lock);
  PrintBindings();
  auto it = bindings.find(aor);
  if (it == bindings.end()) return true;
  for (VkSIPBinding* b : it->second) {
    // Without `all` the host decides and the port does not: a request from port 5060 also removes
    // the binding of the same host at port 5062, while those of other hosts stay.
    if (!all && b->GetDeviceAddress().GetRawAddress() != address.GetRawAddress()) continue;
    R_TRACE(Tools::TraceInfo, kName,
            "() Found binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString() << " (port "
                                          << address.GetPort() << ") in list of bindings.");
    auto* event = new (std::nothrow) VkSIPBindingEvent(VkSIPBinding::evtUnregister, "evtUnregister");
    if (!event) return false;
    // Behind the binding's REGISTERs still on their way, not before them.
    if (!relay.Relay(b, event))
      R_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of binding object!");
  }
  return true;
}

// Empties the list in two steps: the pointers are moved out and all maps cleared under the lock,
// then each binding is shut down without it. Once the lock is free no lookup can find these
// bindings, though a caller may still hold a reference to one.
void VkSIPRegistrar::ClearBindingsList() {
  static constexpr const char* kName = "VkSIPRegistrar::ClearBindingsList";
  std::vector<VkSIPBinding*> all;
  {
    Tools::SWaitAndSignal guard(lock);
    R_TRACE(Tools::TraceInfo, kName, "() Clear list of bindings...");
    PrintBindings();
    // Copies bare pointers without adding references. The references that the map owned now belong
    // to `all`, so the loop below has to release each of them exactly once.
    for (auto& [aor, bucket] : bindings) all.insert(all.end(), bucket.begin(), bucket.end());
    bindings.clear();
    bindingCount = 0;
    byUserId.clear();
    byInternalId.clear();
  }
  // Outside the lock: stopping a timer waits for a running callback, which may take the lock.
  for (VkSIPBinding* binding : all) {
    binding->StopTimer();
    binding->ClearQueue();
    // A binding need not have a device. If it has one, the link from the device is undone and the
    // device reference let go while the binding is still held.
    auto device = Tools::SRef<VkTCL::SDevice>::Adopt(binding->GetDeviceRef(), VK_HERE);
    if (device) {
      endpoint->ReleaseBindingFromDevice(device.Get());
      device.Reset(VK_HERE);
    }
    VK_DECREF(binding);  // the list's reference, taken over from the cleared map
  }
}

// Finds the binding through the device and not through the list, so neither the address nor the
// user is needed. True means that the logoff was queued, not that it is done.
bool VkSIPRegistrar::OnForcedUsrLogoff(VkTCL::SDevice* device) {
  static constexpr const char* kName = "VkSIPRegistrar::OnForcedUsrLogoff";
  auto binding = Tools::SRef<VkSIPBinding>::Adopt(endpoint->GetBindingByDevice(device), VK_HERE);
  if (!binding) {
    R_TRACE(Tools::TraceInfo, kName, "() Could not find binding object!");
    return false;
  }
  const bool queued = binding->QueueEvent(new VkSIPBindingEvent(VkSIPBinding::evtForceUserLogoff, "evtForceUserLogoff"));
  if (!queued) R_TRACE(Tools::TraceError, kName, "() Error adding event to event queue of binding object!");
  return queued;
}

// ---- lookups ---------------------------------------------------------------------------------------

VkSIPBinding* VkSIPRegistrar::GetBindngByUserId(const std::wstring& idIn, const Tools::SIpAddress& address) {
  // Matches on user id, address and port together. The binding comes back with a reference that
  // the caller must release; nullptr means that none matched.
  static constexpr const char* kName = "VkSIPRegistrar::GetBindngByUserId";
  const std::wstring id = Tools::ToLowerW(idIn);
  R_TRACE(Tools::TraceInfo, kName,
          "() Search for binding by User ID '" << N(id) << "' and IP address " << address.AddressAsString() << " port "
                                               << address.GetPort());
  Tools::SWaitAndSignal guard(lock);
  PrintBindings();
  auto it = byUserId.find(id);
  if (it != byUserId.end())
    for (VkSIPBinding* b : it->second) {
      if (!SameAddressAndPort(b->GetDeviceAddress(), address)) continue;
      R_TRACE(Tools::TraceInfo3, kName,
              "() Found binding with AOR '" << N(b->GetAor()) << "' (IP address: " << address.AddressAsString()
                                            << " port: " << address.GetPort() << ") by user ID: '" << N(id) << "'");
      // Added while the lock is still held. After it is released EraseBinding could drop the
      // list's reference on another thread, and the pointer might then be dead before the caller
      // could add its own.
      VK_INCREF(b);
      return b;
    }
  R_TRACE(Tools::TraceInfo, kName,
          "() Could not find binding with user ID '" << N(id) << "' and IP address " << address.AddressAsString()
                                                     << " port " << address.GetPort() << " in list of bindings.");
  return nullptr;
}

// The lookup behind FwrdReqToBinding and Send200Ok: address-of-record, host and port must all
// match. The caller owns the returned reference and usually wraps it with SRef::Adopt.
VkSIPBinding* VkSIPRegistrar::GetBindingByAOR(const std::wstring& aorIn, const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPRegistrar::GetBindingByAOR";
  const std::wstring aor = Tools::ToLowerW(aorIn);
  R_TRACE(Tools::TraceInfo, kName,
          "() Search for binding by AOR '" << N(aor) << "' and IP address " << address.AddressAsString() << " port "
                                           << address.GetPort());
  Tools::SWaitAndSignal guard(lock);
  PrintBindings();
  auto it = bindings.find(aor);
  if (it != bindings.end())
    for (VkSIPBinding* b : it->second) {
      if (!SameAddressAndPort(b->GetDeviceAddress(), address)) continue;
      R_TRACE(Tools::TraceInfo, kName,
              "() Found binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString() << " port "
                                            << address.GetPort() << " in list of bindings.");
      VK_INCREF(b);
      return b;
    }
  R_TRACE(Tools::TraceInfo, kName,
          "() Could not find binding with AOR '" << N(aor) << "' and IP address " << address.AddressAsString()
                                                 << " port " << address.GetPort() << " in list of bindings.");
  return nullptr;
}

// Reads ids that SetBindingUserId and SetBindingInternalId change under the lock, so the caller
// has to hold it. lowerSipUserId only chooses between two spellings of a label in the trace line.
void VkSIPRegistrar::TraceFound(const char* name, const std::wstring& aor, VkSIPBinding* b, bool lowerSipUserId) {
  R_TRACE(Tools::TraceInfo3, name,
          "() Found binding: " << N(aor) << ", pointer: " << static_cast<const void*>(b)
                               << ", IP address: " << b->GetDeviceAddress().AsString() << ", User ID: "
                               << b->internalUserId << (lowerSipUserId ? ", sip user ID: '" : ", SIP user ID: '")
                               << N(b->userId) << "', Entity type: '" << N(VkTCL::EntityTypeName(b->entityType))
                               << "', Dialer Mode supported: " << (b->IsDialerModeSupported() ? "yes" : "no"));
}

// Returns false only for an empty address-of-record; a search that finds nothing returns true and
// leaves the list as it was. Each entry carries a reference, to be given back with
// ReleaseBindingList.
bool VkSIPRegistrar::GetAllBindingsByAOR(const std::wstring& aorIn, VkSIPBindingList& list) {
  static constexpr const char* kName = "VkSIPRegistrar::GetAllBindingsByAOR";
  if (aorIn.empty()) {
    R_TRACE(Tools::TraceWarning, kName, "() AOR is empty -> cannot search for bindings by AOR");
    return false;
  }
  const std::wstring aor = Tools::ToLowerW(aorIn);
  R_TRACE(Tools::TraceInfo, kName, "() Search for all bindings with AOR '" << N(aor) << "'");
  Tools::SWaitAndSignal guard(lock);
  auto it = bindings.find(aor);
  if (it != bindings.end())
    for (VkSIPBinding* b : it->second) {
      TraceFound(kName, aor, b, false);
      VK_INCREF(b);
      list.emplace_back(aor, b);
    }
  // The list is appended to and not cleared first, so this number is right only when the caller
  // passed in an empty one.
  R_TRACE(Tools::TraceInfo, kName, "() Found " << list.size() << " binding(s) with AOR '" << N(aor) << "'");
  return true;
}

bool VkSIPRegistrar::GetAllBindgsBySIPUserId(const std::wstring& idIn, VkSIPBindingList& list) {
  static constexpr const char* kName = "VkSIPRegistrar::GetAllBindgsBySIPUserId";
  if (idIn.empty()) {
    R_TRACE(Tools::TraceWarning, kName, "() SIP user ID is empty -> cannot search for bindings by SIP user ID");
    return false;
  }
  const std::wstring id = Tools::ToLowerW(idIn);
  R_TRACE(Tools::TraceInfo, kName, "() Search for all bindings with SIP user ID '" << N(id) << "'");
  Tools::SWaitAndSignal guard(lock);
  // Searches the index by user id, so a binding is found only after SetBindingUserId has given it
  // one. The entries are listed under their own address-of-record, which can differ from the id
  // searched for.
  auto it = byUserId.find(id);
  if (it != byUserId.end())
    for (VkSIPBinding* b : it->second) {
      TraceFound(kName, b->GetAor(), b, true);
      VK_INCREF(b);
      list.emplace_back(b->GetAor(), b);
    }
  R_TRACE(Tools::TraceInfo, kName, "() Found " << list.size() << " binding(s) with SIP user ID '" << N(id) << "'");
  return true;
}

bool VkSIPRegistrar::GetAllBindingsByUserId(int32_t internalUserId, int32_t entityType, VkSIPBindingList& list) {
  static constexpr const char* kName = "VkSIPRegistrar::GetAllBindingsByUserId";
  // Ids of 0 or less are never indexed, so such a search could find nothing. It returns false to
  // set a bad argument apart from a user without bindings, for whom the result is true.
  if (internalUserId <= 0) {
    R_TRACE(Tools::TraceWarning, kName, "() User ID is <= 0 -> cannot search for bindings by internal user ID");
    return false;
  }
  if (entityType != VkTCL::EntityTypes::Client && entityType != VkTCL::EntityTypes::Trunk) {
    R_TRACE(Tools::TraceWarning, kName, "() Invalid entity type " << N(VkTCL::EntityTypeName(entityType)));
    return false;
  }
  const std::string typeName = N(VkTCL::EntityTypeName(entityType));
  R_TRACE(Tools::TraceInfo, kName,
          "() Search for all bindings with internal user ID " << internalUserId << " and entity type '" << typeName << "'");
  Tools::SWaitAndSignal guard(lock);
  // The id is looked up together with its entity type, so a client and a trunk with the same
  // number are searched for separately.
  auto it = byInternalId.find(InternalKey(internalUserId, entityType));
  if (it != byInternalId.end())
    for (VkSIPBinding* b : it->second) {
      TraceFound(kName, b->GetAor(), b, false);
      VK_INCREF(b);
      list.emplace_back(b->GetAor(), b);
    }
  R_TRACE(Tools::TraceInfo, kName,
          "() Found " << list.size() << " binding(s) with internal user ID " << internalUserId << " and entity type '"
                      << typeName << "'");
  return true;
}

// Works without the lock: the references in the list keep the bindings alive while their contacts
// are read. The contacts are appended to what the caller already has.
void VkSIPRegistrar::AppendContacts(const VkSIPBindingList& list, std::vector<sipstack::NameAddr>& contacts) {
  for (const auto& entry : list) {
    VkSIPBinding* b = entry.second;
    // Each phone's Contact as it sent it: a phone recognises its registration by it.
    std::vector<sipstack::NameAddr> own = b->GetContacts();
    // A binding without stored contacts still gets a line in the answer, put together from its
    // user id and the address and port of its device.
    if (own.empty()) {
      sipstack::Uri uri;
      uri.scheme() = "sip";
      uri.user() = VkSIPEndpoint::ConvWideToEscStr(b->GetUserIdText(), 1);
      uri.host() = b->GetDeviceAddress().AddressAsString();
      uri.port() = b->GetDeviceAddress().GetPort();
      sipstack::NameAddr synthesized(uri);
      own.push_back(synthesized);
    }
    for (sipstack::NameAddr& contact : own) {
      // The star is a command to remove all contacts and not an address, so it has no place in a
      // list of them.
      if (contact.isAllContacts()) continue;
      // `own` is a local vector, so neither this nor the flag below changes what the binding
      // keeps. The lifetime belongs to the REGISTER that brought the contact and is not repeated
      // in the answer.
      contact.remove(sipstack::p_expires);
      if (b->IsDialerModeSupported() && !contact.uri().exists("x-tarvo-dm-supported"))
        contact.uri().setFlag("x-tarvo-dm-supported");
      contacts.push_back(contact);
    }
  }
}

bool VkSIPRegistrar::GetAllContacts(const std::wstring& aor, std::vector<sipstack::NameAddr>& contacts) {
  R_TRACE(Tools::TraceInfo, "VkSIPRegistrar::GetAllContacts", "(" << N(aor) << ")");
  std::wstring user, realm;
  VkSIPEndpoint::GetUserIdAndRealmFromAOR(aor, user, realm);
  VkSIPBindingList list;
  // The realm taken from the address is not used: the search goes by the user part alone. On false
  // the list is still empty, since the search gives up before it adds anything, so there is
  // nothing to release.
  if (!GetAllBindgsBySIPUserId(user, list)) return false;
  AppendContacts(list, contacts);
  ReleaseBindingList(list);
  return true;
}

bool VkSIPRegistrar::GetAllContacts(int32_t internalUserId, int32_t entityType,
                                    std::vector<sipstack::NameAddr>& contacts) {
  R_TRACE(Tools::TraceInfo, "VkSIPRegistrar::GetAllContacts",
          "(" << internalUserId << ", " << N(VkTCL::EntityTypeName(entityType)) << ")");
  VkSIPBindingList list;
  // Fails for an id of 0 or less or for another entity type, before anything is added to the list,
  // so the early return owes no references.
  if (!GetAllBindingsByUserId(internalUserId, entityType, list)) return false;
  AppendContacts(list, contacts);
  ReleaseBindingList(list);
  return true;
}

// Builds the 200 and fills its Contact list. With an address-of-record it names the phones of that
// user; with an empty one, or when no contact is found, it names this server. The result tells
// whether the response could be sent.
bool VkSIPRegistrar::Send200Ok(const sipstack::SipMessage& request, bool withExpiry, const std::wstring& aor,
                               const Tools::SIpAddress& address) {
  static constexpr const char* kName = "VkSIPRegistrar::Send200Ok";
  std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, 200);
  if (!response) {
    R_TRACE(Tools::TraceError, kName, "() Could not make new SIP response!");
    return false;
  }
  // Contacts that the new response may already carry are dropped, so the answer holds only those
  // added below.
  response->remove(sipstack::h_Contacts);
  if (!aor.empty()) {
    std::vector<sipstack::NameAddr> collected;
    bool ok;
    // A null address cannot name a binding, so the lookup is skipped and the search by
    // address-of-record used instead. SRef accepts the nullptr and then tests as false.
    auto binding =
        Tools::SRef<VkSIPBinding>::Adopt(address.IsNull() ? nullptr : GetBindingByAOR(aor, address), VK_HERE);
    if (binding) {
      // The binding leads to the user's internal id and thereby to all of that user's phones, not
      // just to the one that asked. A binding without an internal id yet makes this return false,
      // and the server's own Contact is sent.
      ok = GetAllContacts(binding->GetInternalUserId(), binding->GetEntityType(), collected);
      binding.Reset(VK_HERE);
    } else {
      ok = GetAllContacts(aor, collected);
    }
    if (ok)
      for (const sipstack::NameAddr& c : collected) response->header(sipstack::h_Contacts).push_back(c);
  }
  // Covers the removals, which pass no address-of-record, as well as users without any binding:
  // the answer then carries this server's own address and port as its one Contact.
  if (!response->exists(sipstack::h_Contacts) || response->header(sipstack::h_Contacts).empty()) {
    sipstack::Uri uri;
    uri.scheme() = "sip";
    uri.host() = endpoint->GetLocalIpAddress().AsString();
    uri.port() = endpoint->GetSipListenerPort();
    response->header(sipstack::h_Contacts).push_back(sipstack::NameAddr(uri));
  }
  if (withExpiry) response->header(sipstack::h_Expires).value() = endpoint->GetRegisterExpires();
  response->header(sipstack::h_Allows).push_back(endpoint->GetAllowToken());
  response->header(sipstack::h_UserAgent).value() = endpoint->GetUserAgent();
  if (!endpoint->SendSipMessage(*response)) {
    R_TRACE(Tools::TraceError, kName, "() Error sending SIP message!");
    return false;
  }
  R_TRACE(Tools::TraceInfo, kName, "() SEND SIP 200 OK");
  return true;
}

// Returns before it touches the list unless the most detailed trace is on, because the lookups
// call it each time and would otherwise walk through all bindings.
void VkSIPRegistrar::PrintBindings() {
  if (Tools::TraceGetModuleLevel(VkSIPRegTraceModule()) < Tools::TraceInfo3) return;
  // Callers such as GetBindingByAOR already hold this lock when they come here, so it has to be
  // one that the same thread can take again. With a plain mutex they would block themselves as
  // soon as this trace level is on.
  Tools::SWaitAndSignal guard(lock);
  for (auto& [aor, bucket] : bindings)
    for (VkSIPBinding* b : bucket) {
      if (!b) {
        R_TRACE(Tools::TraceInfo3, "VkSIPRegistrar::PrintBindings", "() Binding: " << N(aor) << ", invalid pointer: 0");
        continue;
      }
      R_TRACE(Tools::TraceInfo3, "VkSIPRegistrar::PrintBindings",
              "() Binding: " << N(aor) << ", pointer: " << static_cast<const void*>(b)
                             << ", IP address: " << b->GetDeviceAddress().AsString() << ", User ID: "
                             << b->internalUserId << ", SIP user ID: '" << N(b->userId) << "', Entity type: '"
                             << N(VkTCL::EntityTypeName(b->entityType))
                             << "', Dialer Mode supported: " << (b->IsDialerModeSupported() ? "yes" : "no"));
    }
}

// The count is kept beside the map, so the load check need not add up the buckets. AddBinding,
// EraseBinding and ClearBindingsList change it under the same lock as the map itself. The number
// can be out of date as soon as the lock is released.
size_t VkSIPRegistrar::GetBindingCount() {
  Tools::SWaitAndSignal guard(lock);
  return bindingCount;
}

}  // namespace VkSIP
