// The script user's settings in the configuration store: redirections, voicemail, the PIN, the
// user's data folder, remote inquiry, parallel calls and mobile numbers. Reads take the cached user;
// writes go to the store, then to the cached copy, with one re-read and retry when another writer
// changed the user meanwhile.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "PBXControl/PBXCall.h"
#include "ScriptServerInternal.h"
#include "VkTCL/InfoMessage.h"
#include "config/CDSManager.h"
#include "service_base/ResourceTexts.h"
#include "velklib/File.h"
#include "velklib/Path.h"
#include "velklib/Ref.h"
#include "velklib/Utf8.h"

namespace PBXCtl {

using SConfigStore::STarvoServer::CMUserEntry;

// ---- the frame of every user request ----------------------------------------------------------------

int SScriptServer::UserRequest(const char* name, bool needUser, int exceptionLevel,
                               const std::function<int(CDS::SCDSManager&, int)>& work) {
  // The guard lives until the function returns, so `work` runs entirely under the call lock,
  // including the store access and the Confirm calls inside it. The lock comes before the callHub
  // test because a hub that is going away may already have lost its mutex; the guard is then empty
  // and the null test ends the request.
  SScriptLock lock(ScriptLockStore());
  if (!callHub) return 1;
  const int user = callHub->ScrUserId();
  // User id 0 counts as no user. A caller that passes needUser as false gets its `work` run with 0
  // and has to cope with that itself.
  if (needUser && user == 0) {
    SCR_TRACE(Tools::TraceError, name, "() failed, no user");
    return 1;
  }
  CDS::SCDSManager* store = PBXServices().configCache;
  try {
    // Throwing here sends a missing store down the same path as a failing one: the catch below
    // traces it at the caller's exceptionLevel and the request returns 1.
    if (!store) throw SConfigStore::CMException(L"no configuration store");
    // The value of `work` becomes the result of the request. The handlers in this file return 0
    // once they have confirmed, even when the confirmation reports a failed write; 1 means the
    // request broke off, and unless `work` had confirmed before that, the script gets no
    // confirmation.
    return work(*store, user);
  } catch (const SConfigStore::CMException& x) {
    VK_TRACE(exceptionLevel, ScriptTraceModule(), this, ScriptTraceId(), name, "() " << x.get_Message());
    return 1;
  } catch (const std::exception& x) {
    // Nothing a store access throws may reach the script's thread.
    SCR_TRACE(Tools::TraceError, name, "() " << x.what());
    return 1;
  }
}

// Returns 0 when the entry was written and 2 when it collided twice; other exceptions pass through
// to the caller. `set` runs on the entry to be written and then on the cached copy, and again for
// both after a collision, so up to four times. It must therefore give the same result however
// often it is called, and must not count up or append on its own.
int SScriptServer::WriteUser(CDS::SCDSManager& store, int user, bool refresh,
                             const std::function<void(CMUserEntry&)>& set) {
  // At most two rounds: the first uses the caller's `refresh`, and a collision sets it to true so
  // that the second does not start from the same outdated entry. Without `retried`, a user who is
  // changed constantly would keep this loop running under the call lock.
  for (bool retried = false;; retried = true) {
    try {
      CMUserEntry entry = store.GetUsrEntryForUpd(user, refresh);
      set(entry);
      // Update comes before the cached copy is touched. If it throws, the cache still shows the
      // old value, so reads do not report a setting that was not stored.
      entry.Update(true);
      CMUserEntry cached = store.GetCachedUserEntry(entry.get_UserID());
      // The user need not be in the cache. In that case there is nothing to bring up to date and
      // the write still counts as done.
      if (!cached.IsNull()) set(cached);
      return 0;
    } catch (const SConfigStore::CMSDBConcurrencyException&) {
      if (retried) return 2;  // changed again: the script hears of the failure
      refresh = true;
    }
  }
}

// ---- redirection and voicemail: reads ------------------------------------------------------------

#define SCR_READ(Req, Conf, Item, Type, Convert, Default, Warning)                                              \
  int SScriptServer::Req() {                                                                                    \
    constexpr const char* name = "SScrServer::" #Req;                                                           \
    return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {                   \
      CMUserEntry entry = store.GetUsrID(user, false);                                                          \
      Type value = Default;                                                                                     \
      if (entry.get_Is##Item##Null()) {                                                                         \
        SCR_TRACE(Tools::TraceWarning, name, Warning);                                                          \
      } else {                                                                                                  \
        value = Convert(entry.get_##Item());                                                                    \
      }                                                                                                         \
      Confirm([&](SScriptHostItf& h) { return h.Conf(value); });                                                \
      SCR_TRACE(Tools::TraceInfo, name, "() returning " << value);                                              \
      return 0;                                                                                                 \
    });                                                                                                         \
  }

namespace {
// Turns numeric settings into flags: 0 and negative numbers give false, and a length such as 180
// gives true.
bool Positive(int v) { return v > 0; }
// Stands in as the Convert argument of SCR_READ where the stored value goes to the script
// unchanged.
template <class T>
T Same(const T& v) {
  return v;
}
}  // namespace

// Each use defines one complete read handler. The Null test comes before the getter, so a setting
// without a value leaves the default in place, traces a warning, and is still confirmed with that
// default and a result of 0. For example, a null FwdOnNoAnswerTimeout confirms 30000.
// MaxVoiceMailRecLen is read twice: VMailRecordingReq sees it as a flag, VoicemailRecTOReq as a
// length, so a stored 180 gives true in one and 180 in the other.
SCR_READ(UncondRedirReq, UncondRedirConf, DefaultFwd, bool, Positive, false, "() failed DefaultFwd not defined.")
SCR_READ(UncondRedirNumReq, UncondRedirNumConf, DefaultFwdNum, std::wstring, Same, std::wstring(),
         "() failed DefaultFwdNum not defined.")
SCR_READ(BusyRedirReq, BusyRedirConf, FwdOnBusy, bool, Positive, false, "() failed FwdOnBusy not defined.")
SCR_READ(BusyRedirNumReq, BusyRedirNumConf, FwdOnBusyNumber, std::wstring, Same, std::wstring(),
         "() failed FwdOnBusyNumber not defined.")
SCR_READ(DelayedRedirectReq, DelayedRedirectConf, FwdOnNoAnswer, bool, Positive, false,
         "() failed FwdOnNoAnswer not defined.")
SCR_READ(DelayedRedirNumReq, DelayedRedirNumConf, FwdOnNoAnswerNumber, std::wstring, Same, std::wstring(),
         "() failed FwdOnNoAnswerNumber not defined.")
SCR_READ(DelayedRedirTOReq, DelayedRedirTOConf, FwdOnNoAnswerTimeout, int, Same, 30000,
         "() failed FwdOnNoAnswerTimeout not defined, using 30000.")
SCR_READ(VMailWelcomeMsgReq, VMailWelcomeMsgConf, VoiceMailFile, std::wstring, Same, std::wstring(),
         "() failed VoiceMailFile not defined.")
SCR_READ(VMailRecordingReq, VMailRecordingConf, MaxVoiceMailRecLen, bool, Positive, false,
         "() failed MaxVoiceMailFileLen not defined.")
SCR_READ(VoicemailRecTOReq, VoicemailRecTOConf, MaxVoiceMailRecLen, int, Same, 0,
         "() failed MaxVoiceMailFileLen not defined.")
SCR_READ(VMailEMailAddrReq, VMailEMailAddrConf, EMailAddr, std::wstring, Same, std::wstring(),
         "() failed EMailAddr not defined.")

#undef SCR_READ

int SScriptServer::NumOfNewVMailsReq() {
  constexpr const char* name = "SScrServer::NumOfNewVMailsReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    CMUserEntry entry = store.GetUsrID(user, false);
    // A count that was never set reads as 0 here, without the warning the generic reads give.
    // SetNumOfNewVMailsReq treats the same null as -1 instead, because there it must stay below
    // every positive count.
    const int count = entry.get_IsNewVoicemailNull() ? 0 : entry.get_NewVoicemail();
    const std::wstring userName = entry.get_IsNameNull() ? std::wstring() : entry.get_Name();
    // The result of Confirm is ignored. When there is no current host it returns 1 without calling
    // anything, and the request itself still ends with 0.
    Confirm([&](SScriptHostItf& h) { return h.NumOfNewVMailsConf(count); });
    SCR_TRACE(Tools::TraceInfo3, name, "(" << userName << ") get number of new and unread voicemails= " << count);
    return 0;
  });
}

int SScriptServer::UserPinReq() {
  constexpr const char* name = "SScrServer::UserPinReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    CMUserEntry entry = store.GetUsrID(user, false);
    std::wstring pin;
    // Written out by hand rather than with SCR_READ because that macro traces the value it
    // returns. A user without a PIN gets an empty text confirmed, after the warning.
    if (entry.get_IsZanduPinNull())
      SCR_TRACE(Tools::TraceWarning, name, "() failed ZanduPin not defined.");
    else
      pin = entry.get_ZanduPinDecrypted();
    Confirm([&](SScriptHostItf& h) { return h.UserPinConf(pin); });
    SCR_TRACE(Tools::TraceInfo, name, "() returning ***");
    return 0;
  });
}

// ---- redirection and voicemail: writes -------------------------------------------------------------

namespace {

// SCR_WRITE and SCR_RI_READ pick the overload by the type of the value. A flag or a number never
// gives an empty text, so the empty check in SCR_WRITE can only refuse wide texts.
std::string ValueText(bool v) { return v ? "1" : "0"; }
std::string ValueText(int v) { return std::to_string(v); }
std::string ValueText(const std::wstring& v) { return Tools::WideToUtf8(v); }

}  // namespace

// The generic write: `check` names why an empty text is refused (null: no check).
#define SCR_WRITE(Req, ArgType, Conf, Refresh, Check, SetExpr)                                                   \
  int SScriptServer::Req(ArgType value) {                                                                        \
    constexpr const char* name = "SScrServer::" #Req;                                                            \
    return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {                    \
      const char* check = Check;                                                                                 \
      if (check && ValueText(value).empty()) {                                                                   \
        SCR_TRACE(Tools::TraceError, name, check);                                                               \
        return 1;                                                                                                \
      }                                                                                                          \
      const bool written = WriteUser(store, user, Refresh, [&](CMUserEntry& e) { SetExpr; }) == 0;                \
      Confirm([&](SScriptHostItf& h) { return h.Conf(written); });                                               \
      if (written) SCR_TRACE(Tools::TraceInfo, name, "() set to " << ValueText(value));                          \
      return 0;                                                                                                  \
    });                                                                                                          \
  }

// Each use defines one write handler, and SetExpr becomes the body of the `set` function for
// WriteUser, where `e` is the entry and `value` the request's argument. A refused empty text
// returns 1 without a confirmation; a write lost to two collisions is confirmed with false and
// returns 0. SetVMailRecReq and SetVMailRecTOReq share MaxVoiceMailRecLen, so switching recording
// on replaces a length set before: after 60, a true stores 180, and a false stores 0, which reads
// back as "off".
SCR_WRITE(SetUncondRedirReq, bool, SetUncondRedirConf, false, nullptr, e.set_DefaultFwd(value ? 1 : 0))
SCR_WRITE(SetUncRedirNumReq, const std::wstring&, SetUncRedirNumConf, false, "() failed, no number given",
          e.set_DefaultFwdNum(value))
SCR_WRITE(SetBusyRedirReq, bool, SetBusyRedirConf, false, nullptr, e.set_FwdOnBusy(value ? 1 : 0))
SCR_WRITE(SetBusyRedirNumRq, const std::wstring&, SetBusyRedirNumConf, true, "() failed, no number given",
          e.set_FwdOnBusyNumber(value))
SCR_WRITE(SetDelayedRedirReq, bool, SetDelayedRedirConf, true, nullptr, e.set_FwdOnNoAnswer(value ? 1 : 0))
SCR_WRITE(SetDelayedRedirNumRq, const std::wstring&, SetDelayedRedirNumConf, true, "() failed, no number given",
          e.set_FwdOnNoAnswerNumber(value))
SCR_WRITE(SetDelayedRedTORq, int, SetDelayedRedTOConf, true, nullptr, e.set_FwdOnNoAnswerTimeout(value))
SCR_WRITE(SetVMailRecReq, bool, SetVMailRecConf, true, nullptr, e.set_MaxVoiceMailRecLen(value ? 180 : 0))
SCR_WRITE(SetVMailRecTOReq, int, SetVMailRecTOConf, true, nullptr, e.set_MaxVoiceMailRecLen(value))
SCR_WRITE(SetVMailEMailReq, const std::wstring&, SetVMailEMailConf, true, "() failed, no email address given",
          e.set_EMailAddr(value))

// ---- remote inquiry, parallel calls, mobile extensions ------------------------------------------------

SCR_WRITE(UserSetRIEnabledReq, bool, UserSetRIEnabledConf, true, nullptr, e.set_RIEnabled(value))
SCR_WRITE(UserSetRIServernameReq, const std::wstring&, UserSetRIServernameConf, true, nullptr,
          e.set_RIServername(value))
SCR_WRITE(UserSetRIUsernameReq, const std::wstring&, UserSetRIUsernameConf, true, nullptr, e.set_RIUsername(value))
SCR_WRITE(UserSetRIFolderReq, const std::wstring&, UserSetRIFolderConf, true, nullptr, e.set_RIFolder(value))
SCR_WRITE(UserSetRIUseSSLReq, bool, UserSetRIUseSSLConf, true, nullptr, e.set_RIUseSSL(value))
SCR_WRITE(UserSetRIUsePINReq, bool, UserSetRIUsePINConf, true, nullptr, e.set_RIUsePIN(value))
SCR_WRITE(UserSetRIUseFromAddrReq, bool, UserSetRIUseFromAddrConf, true, nullptr, e.set_RIUseFromAddress(value))
SCR_WRITE(UserSetEnablePCallReq, bool, UserSetEnablePCallConf, true, nullptr, e.set_EnableParallelCalls(value))

#undef SCR_WRITE

int SScriptServer::UserSetRIPINReq(const std::wstring& pin) {
  // Not built with SCR_WRITE, since that macro puts the new value into its success trace. Unlike
  // SetUserSetPinReq, this request takes any text, an empty one included.
  constexpr const char* name = "SScrSrv::UserSetRIPINReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    const bool written = WriteUser(store, user, true, [&](CMUserEntry& e) { e.set_RIPINDecrypted(pin); }) == 0;
    Confirm([&](SScriptHostItf& h) { return h.UserSetRIPINConf(written); });
    if (written) SCR_TRACE(Tools::TraceInfo, name, "() set to ***");  // a PIN never goes into a trace
    return 0;
  });
}

// Compared with SCR_READ there is no Null test and no default: whatever Expr yields is confirmed
// as it is. Masked is an ordinary `if`, so both branches are compiled in every use, and ValueText
// needs an overload that fits the type of Expr even where the value is masked. Store exceptions
// are traced at TraceInfo3 here, not as errors.
#define SCR_RI_READ(Req, Conf, Expr, Masked)                                                                   \
  int SScriptServer::Req() {                                                                                   \
    constexpr const char* name = "SScrSrv::" #Req;                                                            \
    return UserRequest(name, true, Tools::TraceInfo3, [&](CDS::SCDSManager& store, int user) {                 \
      CMUserEntry entry = store.GetUsrID(user, false);                                                         \
      const auto value = Expr;                                                                                 \
      Confirm([&](SScriptHostItf& h) { return h.Conf(value); });                                               \
      if (Masked)                                                                                              \
        SCR_TRACE(Tools::TraceInfo3, name, "() returning ***");                                                \
      else                                                                                                     \
        SCR_TRACE(Tools::TraceInfo3, name, "() returning " << ValueText(value));                               \
      return 0;                                                                                                \
    });                                                                                                        \
  }

// The last argument must be true for every secret, as it is for the password and the PIN below;
// with false the decrypted text would be written to the trace.
SCR_RI_READ(UserGetRIEnabledReq, UserGetRIEnabledConf, entry.get_RIEnabled(), false)
SCR_RI_READ(UserGetRIServernameReq, UserGetRIServernameConf, entry.get_RIServername(), false)
SCR_RI_READ(UserGetRIUsernameReq, UserGetRIUsernameConf, entry.get_RIUsername(), false)
SCR_RI_READ(UserGetRIPasswordReq, UserGetRIPasswordConf, entry.get_RIPasswordDecrypted(), true)
SCR_RI_READ(UserGetRIFolderReq, UserGetRIFolderConf, entry.get_RIFolder(), false)
SCR_RI_READ(UserGetRIUseSSLReq, UserGetRIUseSSLConf, entry.get_RIUseSSL(), false)
SCR_RI_READ(UserGetRIUsePINReq, UserGetRIUsePINConf, entry.get_RIUsePIN(), false)
SCR_RI_READ(UserGetRIPINReq, UserGetRIPINConf, entry.get_RIPINDecrypted(), true)
SCR_RI_READ(UserGetRIUseFromAddrReq, UserGetRIUseFromAddrConf, entry.get_RIUseFromAddress(), false)
SCR_RI_READ(UserGetEnablePCallReq, UserGetEnablePCallConf, entry.get_EnableParallelCalls(), false)
SCR_RI_READ(UserGetMobilePhoneNumberReq, UserGetMobilePhoneNumberConf, entry.get_NumberMobilePhone(), false)
SCR_RI_READ(UserGetEnableMobileExtensionsReq, UserGetEnableMobileExtensionsConf, entry.get_MobileExtensionEnabled(),
            false)

#undef SCR_RI_READ

int SScriptServer::UserGetPCallNumbersReq() {
  constexpr const char* name = "SScrSrv::UserGetPCallNumbersReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    auto numbers = store.GetUsrID(user, false).get_ParallelCallEntryCollection();
    std::wstring text;
    // The separator goes before each number except the first, so two entries give "11;12", a
    // single one gives "11", and an empty collection confirms an empty text.
    for (int i = 0; i < numbers.get_Count(); ++i) text += (i ? L";" : L"") + numbers.get_Item(i).get_Number();
    Confirm([&](SScriptHostItf& h) { return h.UserGetPCallNumbersConf(text); });
    SCR_TRACE(Tools::TraceInfo, name, "() returning " << text);
    return 0;
  });
}

int SScriptServer::UserGetMobileIdentificationNumbersReq() {
  constexpr const char* name = "SScriptServer::UserGetMobileIdentificationNumbersReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    auto numbers = store.GetUsrID(user, false).get_MobileIdentificationNumberEntryCollection();
    std::wstring text;
    // Same list format as UserGetPCallNumbersReq: entries joined by ";" with none at the end.
    for (int i = 0; i < numbers.get_Count(); ++i) text += (i ? L";" : L"") + numbers.get_Item(i).get_MIN();
    Confirm([&](SScriptHostItf& h) { return h.UserGetMobileIdentificationNumbersConf(text); });
    SCR_TRACE(Tools::TraceInfo, name, "() returning " << text);
    return 0;
  });
}

// ---- new voicemails, the PIN ---------------------------------------------------------------------

int SScriptServer::SetNumOfNewVMailsReq(int count) {
  constexpr const char* name = "SScrServer::SetNumOfNewVMailsReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    bool written = false;
    // This inner try keeps a store exception away from UserRequest, whose handler would return 1
    // and skip the confirmation at the end. `written` is still false when WriteUser throws, so the
    // script then hears a failure and the request returns 0.
    try {
      int newCount = count;
      std::wstring userName;
      bool decided = false;
      written = WriteUser(store, user, false, [&](CMUserEntry& e) {
                  // WriteUser calls this function for the stored entry first and for the cached
                  // copy after it. Without the flag the copy would be counted from its own old
                  // value and could end up with a different number than the store.
                  if (!decided) {
                    // The entry written decides; the cached copy takes the same value.
                    const int stored = e.get_IsNewVoicemailNull() ? -1 : e.get_NewVoicemail();
                    // A positive count that is not above the stored one is taken as one more
                    // message. With 3 stored, a count of 2 or 3 gives 4, while a count of 5 gives
                    // 5. With nothing stored, the -1 lets the count through unchanged, and a count
                    // of 0 resets to 0 whatever is stored.
                    newCount = count > 0 && stored >= count ? stored + 1 : count;
                    userName = e.get_Name();
                    decided = true;
                  }
                  e.set_NewVoicemail(newCount);
                }) == 0;
      // The voicemail message goes to the hub only after the store has taken the number, and it
      // carries newCount, which can differ from the count the script passed.
      if (written) {
        SCR_TRACE(Tools::TraceInfo3, name,
                  "(" << userName << ") set number of new and unread voicemails to " << newCount);
        auto* info = new VkTCL::SVoicemailInfoMessage(nullptr, std::wstring(), Tools::SIpAddress(0u), userName,
                                                      Tools::SIpAddress(0u), static_cast<uint32_t>(newCount));
        // Holds a reference to the message until the end of this block, so it stays alive for both
        // the trace and the call to the hub.
        Tools::SRef<VkTCL::SVoicemailInfoMessage> infoRef(info, VK_HERE);
        SCR_TRACE(Tools::TraceInfo, name, "()" << info->Print());
        callHub->ScrInfoMessage(info);
      }
    } catch (const SConfigStore::CMException& x) {
      SCR_TRACE(Tools::TraceError, name, "() " << x.get_Message());
    }
    // The script hears the outcome, a store failure included.
    Confirm([&](SScriptHostItf& h) { return h.SetNumOfNewVMailsConf(written); });
    return 0;
  });
}

int SScriptServer::SetUserSetPinReq(const std::wstring& pin) {
  constexpr const char* name = "SScrServer::SetUserSetPinReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    // Only the digits 0 to 9 are accepted: "12a4" is refused because of its third character. An
    // empty text has no offending character, so it passes this test and goes on to clear the PIN.
    if (pin.find_first_not_of(L"0123456789") != std::wstring::npos) {
      // Refused PINs are not traced either: one typo away from the real one.
      SCR_TRACE(Tools::TraceError, name, "() failed, invalid pin: ***");
      Confirm([](SScriptHostItf& h) { return h.SetUserSetPinConf(true); });
      return 0;
    }
    const bool written = WriteUser(store, user, true, [&](CMUserEntry& e) {
                           // An empty PIN is stored as null, not as an empty text. UserPinReq then
                           // finds no PIN defined, warns and confirms an empty one.
                           if (pin.empty())
                             e.set_ZanduPinNull();
                           else
                             e.set_ZanduPin(pin);
                         }) == 0;
    if (written) SCR_TRACE(Tools::TraceInfo, name, "() set to ***");
    Confirm([&](SScriptHostItf& h) { return h.SetUserSetPinConf(written); });
    return 0;
  });
}

// ---- the user's data folder ----------------------------------------------------------------------

std::wstring SScriptServer::UserDataFolderFor(const std::wstring& baseName) {
  std::wstring clean;
  // Works on the last path component only, so folders in front of the name are gone before any
  // character is looked at. For example, `a/b?c` becomes `bc`.
  for (wchar_t c : Tools::GetFileNameW(baseName)) {
    // Characters a path cannot hold, separators, wildcards and drive colons are dropped.
    if (c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|' || c == L'\\' || c == L'/' || c == L'*' ||
        c == L'?' || c == L':')
      continue;
    clean += c;
  }
  // "." and ".." would name the folder of all users, or the one above it.
  if (clean.empty() || clean == L"." || clean == L"..") clean = L"_";
  // The result has no separator at its end, because UsersDataRoot already supplies the one in
  // front of the name. Callers that need a closing separator add it themselves.
  return UsersDataRoot() + clean;
}

std::wstring SScriptServer::UsersDataRoot() {
  // Each folder name comes from the resource texts, with a built-in name when the text is empty.
  // ReadAllowedFile builds its server folder from the same share name and the same fallback, so
  // the two must be changed together.
  const std::wstring share = Srv::Res::DataShareName.empty() ? std::wstring(L"TarvoData") : Srv::Res::DataShareName;
  const std::wstring users =
      Srv::Res::UserDataFolderName.empty() ? std::wstring(L"Users") : Srv::Res::UserDataFolderName;
  return Tools::Utf8ToWide(Tools::GetSpecialFolder(Tools::CSIDL_COMMON_APPDATA)) + L"/" + share + L"/" + users + L"/";
}

int SScriptServer::UserDataFolderReq() {
  constexpr const char* name = "SScrServer::UserDataFolderReq";
  {
    // The braces end this lock before UserRequest takes its own. A folder that is already known is
    // answered from the member, without the store, without a user check and without creating the
    // folder again.
    SScriptLock lock(ScriptLockStore());
    if (!callHub) return 1;
    if (!userDataFolder.empty()) {
      Confirm([&](SScriptHostItf& h) { return h.UserDataFolderConf(userDataFolder); });
      return 0;
    }
  }
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    CMUserEntry entry = store.GetUsrID(user, false);
    // ScriptPath wins when it is set and not empty; otherwise the user's name becomes the folder
    // name. Either way UserDataFolderFor reduces it to a single path component.
    const std::wstring base =
        !entry.get_IsScriptPathNull() && !entry.get_ScriptPath().empty() ? entry.get_ScriptPath() : entry.get_Name();
    // The member does more than save later lookups: ReadAllowedFile accepts files below it. While
    // it is empty, that root is skipped there.
    userDataFolder = UserDataFolderFor(base);
    Tools::CreatePathFolder(userDataFolder + L"/");
    Confirm([&](SScriptHostItf& h) { return h.UserDataFolderConf(userDataFolder); });
    SCR_TRACE(Tools::TraceInfo, name, "() returning " << userDataFolder);
    return 0;
  });
}

// ---- the welcome message ---------------------------------------------------------------------------

namespace {

// The name with `n` before its last "." (appended when it has none).
std::wstring Numbered(const std::wstring& file, int n) {
  // Only the last dot counts: `hello.v2.wav` with 1 becomes `hello.v21.wav`, and `hello` becomes
  // `hello1`.
  const size_t dot = file.rfind(L'.');
  if (dot == std::wstring::npos) return file + std::to_wstring(n);
  return file.substr(0, dot) + std::to_wstring(n) + file.substr(dot);
}

}  // namespace

int SScriptServer::SetVMailWelcMsgReq(const std::wstring& file) {
  constexpr const char* name = "SScrServer::SetVMailWelcMsgReq";
  return UserRequest(name, true, Tools::TraceError, [&](CDS::SCDSManager& store, int user) {
    // The path is split by hand so that both separators work. `C:\Msg\Hello.WAV` gives the name
    // `hello.wav` and the folder `c:\msg`; a bare name leaves the folder empty.
    const size_t sep = file.find_last_of(L"\\/");
    std::wstring fileName = Tools::ToLowerW(sep == std::wstring::npos ? file : file.substr(sep + 1));
    const std::wstring folder = sep == std::wstring::npos ? std::wstring() : Tools::ToLowerW(file.substr(0, sep));
    // Absolute means a network path, a drive letter or a leading slash. The size test comes first
    // because `folder[1]` needs two characters. Anything else, such as `sub\hello.wav`, is treated
    // as an announcement the system already has, and only `hello.wav` is looked up.
    const bool absolute = folder.size() >= 2 && (folder.rfind(L"\\\\", 0) == 0 || folder[1] == L':' || folder[0] == L'/');
    auto confirmDone = [&] { Confirm([](SScriptHostItf& h) { return h.SetVMailWelcMsgConf(true); }); };
    if (!absolute) {
      std::wstring path;
      // Used only to learn whether the announcement exists; the path found is not needed, since
      // the setting holds just the file name.
      if (!FindFile(fileName, CDS::GetAnnouncementCategories(), path)) {
        SCR_TRACE(Tools::TraceError, name, "() failed, file not found");
        confirmDone();
        return 0;
      }
    } else {
      std::vector<unsigned char> content;
      // Gets the path as the script wrote it, not the lowercased parts, because a file system that
      // distinguishes case would not find those.
      if (!ReadAllowedFile(file, content)) {
        SCR_TRACE(Tools::TraceError, name, "() failed, cannot copy");
        confirmDone();
        return 0;
      }
      // Declared outside the try so that the catch can give the facade back too. It is still null
      // there if GetFilesFacade itself threw, hence the IsNull test before FreeForReuse.
      SConfigStore::SFiles::CMFilesFacade files;
      try {
        files = store.GetLibManager().GetFilesFacade();
        std::wstring candidate = fileName;
        // Counts the names already taken. Each new candidate is built from fileName, not from the
        // previous candidate, so the numbers do not pile up: `hello.wav`, `hello1.wav`,
        // `hello2.wav`. The plain name and the numbers 1 to 98 are tried; if all of them exist, n
        // reaches 99 and the request gives up.
        int n = 0;
        while (files.GetFileList(candidate, 1, user, true).get_Count() > 0 && ++n < 99) candidate = Numbered(fileName, n);
        if (n >= 99) {
          SCR_TRACE(Tools::TraceError, name, "() failed, dest exists");
          files.FreeForReuse();
          confirmDone();
          return 0;
        }
        const std::wstring description = Srv::Res::WelcomeMessageCategory.empty()
                                              ? std::wstring(L"Voicemail welcome message")
                                              : Srv::Res::WelcomeMessageCategory;
        files.AddTarvoFile(candidate, 1, L"Announcements", user, description, content, false);
        files.FreeForReuse();
        // The file may have been stored under a numbered name, and the user's setting written
        // below must point to that one.
        fileName = candidate;
      } catch (const SConfigStore::CMException& x) {
        SCR_TRACE(Tools::TraceError, name, "() " << x.get_Message());
        SCR_TRACE(Tools::TraceError, name, "() failed, cannot copy");
        if (!files.IsNull()) files.FreeForReuse();
        confirmDone();
        return 0;
      }
    }
    const bool written = WriteUser(store, user, true, [&](CMUserEntry& e) { e.set_VoiceMailFile(fileName); }) == 0;
    Confirm([&](SScriptHostItf& h) { return h.SetVMailWelcMsgConf(written); });
    if (written) SCR_TRACE(Tools::TraceInfo, name, "() set to " << fileName);
    return 0;
  });
}

// ---- files a script may copy into the store ----------------------------------------------------------

bool SScriptServer::ReadAllowedFile(const std::wstring& path, std::vector<unsigned char>& content) {
  constexpr const char* name = "SScrServer::ReadAllowedFile";
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolves links and ".." and fails if the file does not exist, so the folder test below judges
  // where the file really is and not how the script spelled it. The error_code form reports a
  // failure through `ec` instead of throwing.
  const fs::path real = fs::canonical(fs::path(Tools::WideToUtf8(path)), ec);
  if (ec || !fs::is_regular_file(real, ec)) {
    SCR_TRACE(Tools::TraceError, name, "(" << path << ") refused: no regular file");
    return false;
  }
  // A script copies recordings, messages and its own files; never what else the service can read
  // (the store, its key, the settings). Other users' data folders are not its own either.
  const std::wstring share = Srv::Res::DataShareName.empty() ? std::wstring(L"TarvoData") : Srv::Res::DataShareName;
  const std::wstring server = Srv::Res::ServerFolderName.empty() ? std::wstring(L"Server") : Srv::Res::ServerFolderName;
  std::wstring dataFolder;
  DataFolder(dataFolder);
  const std::wstring roots[] = {
      Tools::GetTempDir(),
      Tools::Utf8ToWide(Tools::GetSpecialFolder(Tools::CSIDL_COMMON_APPDATA)) + L"/" + share + L"/" + server,
      dataFolder, userDataFolder};
  bool allowed = false;
  for (const std::wstring& root : roots) {
    if (root.empty()) continue;
    // The weak form also accepts a root that has not been created yet, where canonical would fail.
    // The root must be resolved like the file, since the comparison that follows looks at the path
    // text alone.
    const fs::path base = fs::weakly_canonical(fs::path(Tools::WideToUtf8(root)), ec);
    if (ec) continue;
    // Compares whole path components, not characters. For the root `/d/Server`, the file
    // `/d/Server/rec/a.wav` gives `rec/a.wav` and is accepted, while `/d/Server2/a.wav` gives
    // `../Server2/a.wav` and is not, although it begins with the same letters. An empty result
    // means the two paths have no relation, for instance different drives.
    const fs::path rel = real.lexically_relative(base);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") allowed = true;
  }
  if (!allowed) {
    SCR_TRACE(Tools::TraceError, name, "(" << path << ") refused: outside the server's recording and data folders");
    return false;
  }
  // Opens the resolved path that was tested above, not the text the script passed.
  std::ifstream in(real, std::ios::binary);
  if (!in) {
    SCR_TRACE(Tools::TraceError, name, "(" << path << ") refused: cannot be read");
    return false;
  }
  // Replaces whatever `content` held; on every refusal above it stays untouched. An empty file
  // succeeds with empty content.
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace PBXCtl
