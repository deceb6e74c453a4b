#include "VkSIP/VkSIPDigestCheck.h"

#include <atomic>

#include "VkSIP/VkSIPAuthGuard.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkTCL/PerfObjects.h"
#include "sipstack/Helper.h"
#include "velklib/Trace.h"

namespace VkSIP {

#define D_TRACE(level, text) VK_TRACE(level, module, object, 0, name, text)

VkSIPDigestCheck::Result VkSIPDigestCheck::Run(VkSIPAuthGuard& guard, VkSIPNonceStore& nonces,
                                               const std::string& realm, const VkSIPDigestCredentials& answer,
                                               const sipstack::Data& method, const std::string& who,
                                               const std::vector<std::wstring>& passwords,
                                               const sipstack::Tuple& from, unsigned module, const void* object,
                                               const char* name) {
  // The response is computed over the realm the client names: only ours proves the password here.
  if (realm.empty() || answer.realm != realm) {
    D_TRACE(Tools::TraceInfo, "() Realm '" << answer.realm << "' of the Authorization header is not ours ('" << realm << "')");
    return WrongRealm;
  }
  // Wrong passwords are counted per user (the address of record) and source address.
  const std::string address = from.presentationFormat();
  const uint64_t now = VkSIPNonceStore::NowSeconds();
  if (const uint64_t left = guard.LockedFor(who, from.getAddress(), now)) {
    D_TRACE(Tools::TraceInfo, "() User '" << who << "' from " << address << " is locked out for " << left
                                          << " s more after wrong passwords: answer not checked");
    return LockedOut;
  }
  // An answer to a nonce that is not ours for this address proves nothing and counts for nothing:
  // a sender that forges its source address cannot lock the real owner of that address out.
  const VkSIPNonceStore::Verdict fresh = nonces.Check(answer.nonce, realm, from.getAddress(), answer.count);
  if (fresh == VkSIPNonceStore::Foreign) {
    D_TRACE(Tools::TraceInfo, "() Nonce of the Authorization header refused: " << VkSIPNonceStore::VerdictText(fresh));
    return NonceRefused;
  }

  D_TRACE(Tools::TraceInfo3, "() Authorization response: " << answer.response);
  // The expected response is never traced: with it, a trace reader could answer the challenge.
  bool match = false;
  for (size_t i = 0; i < passwords.size() && !match; ++i) {
    if (i > 0)
      D_TRACE(Tools::TraceInfo,
              "() Authentication response not ok, but SIP username is equal to Orvel username -> try authentication "
              "again with Orvel password (Tarvo login allowed)");
    match = ConstantTimeEqual(answer.Expected(VkSIPEndpoint::ConvWideToQuotStr(passwords[i], true), method),
                              answer.response);
  }
  // Our own nonce, but too old or its count used: the right password earns a stale challenge, a
  // wrong one counts for nothing.
  if (fresh != VkSIPNonceStore::Accepted) {
    D_TRACE(Tools::TraceInfo, "() Nonce of the Authorization header refused: " << VkSIPNonceStore::VerdictText(fresh));
    return match ? Stale : NonceRefused;
  }
  // A wrong answer uses the nonce up: one nonce gives one guess.
  const VkSIPNonceStore::Verdict used = nonces.Consume(answer.nonce, realm, from.getAddress(), answer.count, !match);
  if (used != VkSIPNonceStore::Accepted) {
    // Answered meanwhile by another request with the same nonce and count.
    D_TRACE(Tools::TraceInfo, "() Nonce of the Authorization header refused: " << VkSIPNonceStore::VerdictText(used));
    return match ? Stale : NonceRefused;
  }
  if (!match) {
    const VkSIPAuthGuard::Failure failure = guard.Failed(who, from.getAddress(), now, VkSIPAuthGuard::ReadSettings());
    auto report = [&](const std::string& where, const VkSIPAuthGuard::Failure& what) {
      if (std::atomic<uint32_t>* counter = VkGk::GlobalPerfCounter(VkGk::TarvoSrvPerfMgr::SipAuthLockouts))
        counter->fetch_add(1);
      if (!VkSIPAuthGuard::ReportLockout(who, where, what))
        D_TRACE(Tools::TraceError, "() event log not available, lock-out of '" << who << "' not written");
    };
    if (failure.userLockedNow) {
      D_TRACE(Tools::TraceWarning, "() User '" << who << "' locked out at every address but his own for "
                                               << failure.userLockSeconds << " s after " << failure.userFailures
                                               << " wrong passwords from any address");
      VkSIPAuthGuard::Failure across;
      across.failures = failure.userFailures;
      across.lockSeconds = failure.userLockSeconds;
      report("any address but the user's own", across);
    }
    if (failure.lockedNow) {
      D_TRACE(Tools::TraceWarning, "() User '" << who << "' from " << address << " locked out for "
                                               << failure.lockSeconds << " s after " << failure.failures
                                               << " wrong passwords");
      report(address, failure);
    }
    return failure.lockedNow || failure.userLockedNow ? LockedOut : WrongResponse;
  }
  guard.Succeeded(who, from.getAddress());
  return Valid;
}

}  // namespace VkSIP
