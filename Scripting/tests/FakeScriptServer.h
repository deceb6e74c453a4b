// A script server for the host's tests: it logs every request as "Name(arguments)" and answers it
// the way the test asks: at once through the host's confirmation (the default, with the value the
// test set for the request, else a plain one), later (deferred: the test confirms), or not at all
// (refused with a code). Its reference count only counts; it is never deleted by a release.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PBXControl/script/ScriptHostItf.h"
#include "PBXControl/script/ScriptServerItf.h"
#include "velklib/Utf8.h"

namespace ScriptTest {

// A request usually takes one path: Args turns its arguments into text, and Handle looks its name
// up in refuse, then in defer, and otherwise runs a lambda that answers through host with a value
// from results or texts, or with the request's own default. Entries are logged under a mutex and
// announced on a condition variable, so a test can wait in WaitFor while a script's engine thread
// makes requests. The settings are read without that mutex, so they belong in place before the
// script starts. Some requests bypass Handle and return a fixed code, fill an output argument or,
// like CallSleepReq, block the caller.
inline std::string ArgText(const std::wstring& s) { return Tools::WideToUtf8(s); }
inline std::string ArgText(const char* s) { return s; }
inline std::string ArgText(bool b) { return b ? "1" : "0"; }
// Takes what the overloads above do not, such as int and unsigned. For an int this is an exact
// match, so it is chosen over the bool overload and 7 is logged as "7", not "1".
template <class T>
std::string ArgText(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
// Joins the values from left to right. The separator depends on whether text has been written yet,
// not on the position: "202", 30, true, "", "", 0 becomes "202, 30, 1, , , 0", but an empty first
// text followed by 5 becomes just "5".
template <class... A>
std::string Args(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + ArgText(a)), ...);
  return out;
}

// Must outlive the host that points to it: ScriptRun sets host when it creates one, and at its end
// clears it and waits until refs is back to 0.
class FakeScriptServer : public PBXCtl::SScriptServerItf {
public:
  int IncRef(const char*, int) override { return ++refs; }
  int DecRef(const char*, int) override { return --refs; }

  // ---- what the test sets ----
  PBXCtl::SScriptHostItf* host = nullptr;
  // The presence of the key decides, not its value: a request entered with 0 is still logged as
  // refused and gets no confirmation.
  std::map<std::string, int> refuse;         // request name -> its refusal code
  // Looked up after refuse, so a request named in both is refused.
  std::set<std::string> defer;               // requests the test confirms itself (Confirm)
  // Keyed by the method's name. Without an entry the request uses the default written at its own
  // call of Result; for a bool answer any value but 0 means true.
  std::map<std::string, int> results;        // the int/bool answer of a request
  std::map<std::string, std::wstring> texts; // the text answer of a request
  PBXCtl::SScriptInfo info;
  std::vector<PBXCtl::SScriptInfo> previous;
  std::vector<int> vanityIds;
  PBXCtl::SPhoneCallInfo phoneCall;
  std::wstring dataFolder = L"/data/alice/";
  int audioLength = 0;

  // ---- what the test reads ----
  std::atomic<int> refs{0};

  // Returns a copy made under the lock, so the caller can walk through it while the engine thread
  // adds entries.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }
  // The log entries that begin with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) {
    // The match is a plain prefix match, so end the name with its bracket: "CallGLastRecMsg" also
    // finds "CallGLastRecMsgLen()", while "CallGLastRecMsg(" does not.
    std::vector<std::string> out;
    for (const std::string& e : Log())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Counts over the whole log, not from the moment of the call: an entry already there satisfies
  // it at once, and waiting for a second one needs `times` = 2. Gives false when the time runs out
  // first.
  bool WaitFor(const std::string& prefix, size_t times = 1, int seconds = 20) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
      size_t n = 0;
      for (const std::string& e : log) n += e.rfind(prefix, 0) == 0;
      return n >= times;
    });
  }
  // Confirms the deferred request (false when none waits).
  bool Confirm() {
    // The answer is taken out under the lock but called after its release. The host may make its
    // next request from within the confirmation, and that request locks the same non-recursive
    // mutex to log itself. `host` must still be set at this point, since the null check in Handle
    // covers immediate answers only.
    std::function<void()> answer;
    {
      std::lock_guard<std::mutex> guard(lock);
      answer = std::move(pending);
      // A moved-from std::function has no specified content; clearing it is what makes a second
      // Confirm return false.
      pending = nullptr;
    }
    if (!answer) return false;
    answer();
    return true;
  }
  // The release is remembered: if no sleep is running, the next CallSleepReq returns at once. One
  // release ends one sleep, because the sleeper resets the flag.
  void ReleaseSleep() {
    std::lock_guard<std::mutex> guard(lock);
    sleepReleased = true;
    changed.notify_all();
  }

  // ---- the requests ----
  int CCallProceedingReq() override { return Handle("CCallProceedingReq", "", [&] { host->CallResultConf(Result("CCallProceedingReq", 22)); }); }
  // Shares CallResultConf with its neighbours but looks its value up under its own name, so each
  // can be given a different result.
  int CallAlertingReq() override { return Handle("CallAlertingReq", "", [&] { host->CallResultConf(Result("CallAlertingReq", 0)); }); }
  int CallSkipAlertingReq() override { return Handle("CallSkipAlertingReq", "", [&] { host->CallResultConf(Result("CallSkipAlertingReq", 0)); }); }
  int CallTerminateReq(int cause) override { return Handle("CallTerminateReq", Args(cause), [&] { host->CallTerminateConf(Result("CallTerminateReq", 0)); }); }
  int CallDisconnectReq(int cause) override { return Handle("CallDisconnectReq", Args(cause), [&] { host->CallDisconnectConf(Result("CallDisconnectReq", 0)); }); }
  int CallWaitForDiscReq(int t) override { return Handle("CallWaitForDiscReq", Args(t), [&] { host->CallWaitForDiscConf(Result("CallWaitForDiscReq", 0)); }); }
  int CallConnectToReq(const std::wstring& to, int t, bool proceed, const std::wstring& tone, const std::wstring& abort,
                       unsigned types) override {
    return Handle("CallConnectToReq", Args(to, t, proceed, tone, abort, types),
                  [&] { host->CallConnectToConf(Text("CallConnectToReq", L""), Result("CallConnectToReq", 0)); });
  }
  int CallPlayMessageReq(const std::wstring& file, int skip, bool repeat, int ownerId, const std::wstring& owner) override {
    return Handle("CallPlayMessageReq", Args(file, skip, repeat, ownerId, owner),
                  [&] { host->CallPlayMessageConf(Result("CallPlayMessageReq", 0)); });
  }
  int CallRecMessageReq(int ms, int silence, const std::wstring& mask) override {
    return Handle("CallRecMessageReq", Args(ms, silence, mask),
                  [&] { host->CallRecMessageConf(Text("CallRecMessageReq", L""), Result("CallRecMessageReq", 0)); });
  }
  int CallSendEMailReq(const std::wstring& a, const std::wstring& s, const std::wstring& b, bool attach) override {
    return Handle("CallSendEMailReq", Args(a, s, b, attach), [&] { host->CallSendEMailConf(Result("CallSendEMailReq", 0)); });
  }
  int GetDtmfInputReq(const std::wstring& prompt, int skip, int reps, int interval, const std::wstring& mask, int t,
                      bool repeat, int ownerId, const std::wstring& owner) override {
    return Handle("GetDtmfInputReq", Args(prompt, skip, reps, interval, mask, t, repeat, ownerId, owner),
                  [&] { host->GetDtmfInputConf(Text("GetDtmfInputReq", L""), Result("GetDtmfInputReq", 0)); });
  }
  int CallHoldReq(const std::wstring& file) override { return Handle("CallHoldReq", Args(file), [&] { host->CallHoldConf(Result("CallHoldReq", 0)); }); }
  int CallActivateReq() override { return Handle("CallActivateReq", "", [&] { host->CallActivateConf(Result("CallActivateReq", 0)); }); }
  int CallIsOnHoldReq() override { return Handle("CallIsOnHoldReq", "", [&] { host->CallIsOnHoldConf(Result("CallIsOnHoldReq", 0)); }); }
  int GetCallingNumReq() override { return Handle("GetCallingNumReq", "", [&] { host->GetCallingNumConf(Text("GetCallingNumReq", L"201")); }); }
  // Scripts run by RunMain report their values through this request. Reports cuts the value out by
  // position: "SetCallingNumReq(5)" has 19 characters, and substr(17, 1) leaves "5". A change to
  // the name or the entry format must be made there too.
  int SetCallingNumReq(const std::wstring& n) override { return Handle("SetCallingNumReq", Args(n), [&] { host->SetCallingNumConf(); }); }
  int SetCLIMode(int mode) override { return Handle("SetCLIMode", Args(mode), [&] { host->SetCLIModeConf(); }); }
  int CallGetCalledNumReq(bool canonical) override {
    // `canonical` is captured by value because a deferred confirmation runs after this method has
    // returned, when a reference to the parameter would dangle. The canonical number is fixed; an
    // entry in texts changes only the other form.
    return Handle("CallGetCalledNumReq", Args(canonical),
                  [&, canonical] { host->CallGetCalledNumConf(canonical ? L"+4989123450202" : Text("CallGetCalledNumReq", L"202")); });
  }
  int CallIsInternalReq() override { return Handle("CallIsInternalReq", "", [&] { host->CallIsInternalConf(Result("CallIsInternalReq", 1)); }); }
  int CallGetCallingNameReq() override { return Handle("CallGetCallingNameReq", "", [&] { host->GetCallingNameConf(Text("CallGetCallingNameReq", L"Alice")); }); }
  int SetCallingName(const std::wstring& n) override { return Handle("SetCallingName", Args(n), [&] { host->SetCallingNameConf(); }); }
  int CallGLastRecMsg() override { return Handle("CallGLastRecMsg", "", [&] { host->CallGLastRecMsgConf(Text("CallGLastRecMsg", L"")); }); }
  int CallGLastRecMsgLen() override { return Handle("CallGLastRecMsgLen", "", [&] { host->CallGLastRecMsgLenConf(Result("CallGLastRecMsgLen", 0)); }); }
  int GetCallIdReq() override { return Handle("GetCallIdReq", "", [&] { host->GetCallIdConf(Result("GetCallIdReq", 4711)); }); }
  int CallGetConnNumReq() override { return Handle("CallGetConnNumReq", "", [&] { host->CallGetConnNumConf(Text("CallGetConnNumReq", L"")); }); }
  int CallGetConnNameReq() override { return Handle("CallGetConnNameReq", "", [&] { host->CallGetConnNameConf(Text("CallGetConnNameReq", L"")); }); }
  int CallGetPCEReq() override { return Handle("CallGetPCEReq", "", [&] { host->CallGetPCEConf(phoneCall); }); }
  int CallSetPCEReq(const PBXCtl::SPhoneCallInfo& entry) override {
    // `entry` is copied for the same reason: a deferred confirmation outlives the argument.
    // phoneCall changes only when the confirmation runs, so after a refused request CallGetPCEReq
    // still answers with the old entry.
    return Handle("CallSetPCEReq", Args(entry.name, entry.state, entry.cbState), [&, entry] {
      phoneCall = entry;
      host->CallSetPCEConf();
    });
  }
  int CallDelPCEReq() override { return Handle("CallDelPCEReq", "", [&] { host->CallDelPCEConf(Result("CallDelPCEReq", 0)); }); }
  int GetPrevScriptsReq() override { return Handle("GetPrevScriptsReq", "", [&] { host->GetPrevScriptsConf(previous); }); }
  // Fixed answer: an entry in texts has no effect here, though refuse and defer still work.
  int CallGetCallingDTReq() override { return Handle("CallGetCallingDTReq", "", [&] { host->CallGetCallingDTConf(L"SIP"); }); }
  int CallGetCallTypeReq() override { return Handle("CallGetCallTypeReq", "", [&] { host->CallGetCallTypeConf(L"Internal"); }); }
  int CallSetCallTypeReq(const std::wstring& t) override { return Handle("CallSetCallTypeReq", Args(t), [&] { host->CallSetCallTypeConf(0); }); }
  int CallIsOrigDiscRq() override { return Handle("CallIsOrigDiscRq", "", [&] { host->CallIsOrigDiscConf(Result("CallIsOrigDiscRq", 0)); }); }
  int CallGetDialedNumReq() override { return Handle("CallGetDialedNumReq", "", [&] { host->CallGetDialedNumConf(L"202"); }); }
  int SetPostDialingDigits(const std::wstring& d) override { return Handle("SetPostDialingDigits", Args(d), [&] { host->SetPostDialingDigitsConf(); }); }
  int CallPostDialDigitsReq() override { return Handle("CallPostDialDigitsReq", "", [&] { host->CallPostDialDigitsConf(L""); }); }
  int CallGetDeflAdrReq() override { return Handle("CallGetDeflAdrReq", "", [&] { host->CallGetDeflAdrConf(L""); }); }
  int CallGetCallingDNReq() override { return Handle("CallGetCallingDNReq", "", [&] { host->CallGetCallingDNConf(L"alice-phone"); }); }
  // Blocks the calling thread instead of confirming, so defer does not apply. A refusal returns
  // its code, but the entry lacks the " refused" ending that Handle adds.
  int CallSleepReq(int ms) override {
    // Logged before the wait, so a test can wait for this entry and then call ReleaseSleep while
    // the script sleeps. Record takes the lock itself and must come before the guard below.
    Record("CallSleepReq(" + Args(ms) + ")");
    if (refuse.count("CallSleepReq")) return refuse["CallSleepReq"];
    std::unique_lock<std::mutex> guard(lock);
    // Other log entries notify the same condition variable; the predicate keeps them from ending
    // the sleep early.
    changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return sleepReleased; });
    // Uses up the release, or every later sleep would end at once.
    sleepReleased = false;
    return 0;
  }
  int UserIsLoggedInReq() override { return Handle("UserIsLoggedInReq", "", [&] { host->UserIsLoggedInConf(Result("UserIsLoggedInReq", 1)); }); }
  int UserIsBusyReq() override { return Handle("UserIsBusyReq", "", [&] { host->UserIsBusyConf(Result("UserIsBusyReq", 0)); }); }
  int IsMatchingSit(int s) override {
    // Only logged and answered with a fixed code: no confirmation follows, and neither refuse nor
    // defer is looked at.
    Record("IsMatchingSit(" + Args(s) + ")");
    return 5;
  }
// #Req turns the method name into the text used for the log and for the refuse, defer and results
// lookups, so the keys cannot drift from the method names.
#define FAKE_GET_BOOL(Req, Conf) \
  int Req() override { return Handle(#Req, "", [&] { host->Conf(Result(#Req, 0) != 0); }); }
#define FAKE_GET_TEXT(Req, Conf) \
  int Req() override { return Handle(#Req, "", [&] { host->Conf(Text(#Req, L"")); }); }
#define FAKE_GET_INT(Req, Conf) \
  int Req() override { return Handle(#Req, "", [&] { host->Conf(Result(#Req, 0)); }); }
// The default of 1 confirms with true; results["SetBusyRedirReq"] = 0 makes that setter confirm
// with false.
#define FAKE_SET(Req, Type, Conf) \
  int Req(Type v) override { return Handle(#Req, Args(v), [&] { host->Conf(Result(#Req, 1) != 0); }); }
  // Setters and getters are not connected: after SetUncondRedirReq(true), UncondRedirReq still
  // answers from results, false by default. A test that needs the new value read back must set it
  // there.
  FAKE_GET_BOOL(UncondRedirReq, UncondRedirConf)
  FAKE_GET_TEXT(UncondRedirNumReq, UncondRedirNumConf)
  FAKE_GET_BOOL(BusyRedirReq, BusyRedirConf)
  FAKE_GET_TEXT(BusyRedirNumReq, BusyRedirNumConf)
  FAKE_GET_BOOL(DelayedRedirectReq, DelayedRedirectConf)
  FAKE_GET_TEXT(DelayedRedirNumReq, DelayedRedirNumConf)
  FAKE_GET_INT(DelayedRedirTOReq, DelayedRedirTOConf)
  FAKE_GET_TEXT(VMailWelcomeMsgReq, VMailWelcomeMsgConf)
  FAKE_GET_BOOL(VMailRecordingReq, VMailRecordingConf)
  FAKE_GET_INT(VoicemailRecTOReq, VoicemailRecTOConf)
  FAKE_GET_TEXT(VMailEMailAddrReq, VMailEMailAddrConf)
  FAKE_GET_INT(NumOfNewVMailsReq, NumOfNewVMailsConf)
  FAKE_GET_TEXT(UserPinReq, UserPinConf)
  FAKE_GET_TEXT(UserDataFolderReq, UserDataFolderConf)
  FAKE_SET(SetUncondRedirReq, bool, SetUncondRedirConf)
  FAKE_SET(SetUncRedirNumReq, const std::wstring&, SetUncRedirNumConf)
  FAKE_SET(SetBusyRedirReq, bool, SetBusyRedirConf)
  FAKE_SET(SetBusyRedirNumRq, const std::wstring&, SetBusyRedirNumConf)
  FAKE_SET(SetDelayedRedirReq, bool, SetDelayedRedirConf)
  FAKE_SET(SetDelayedRedirNumRq, const std::wstring&, SetDelayedRedirNumConf)
  FAKE_SET(SetDelayedRedTORq, int, SetDelayedRedTOConf)
  FAKE_SET(SetVMailWelcMsgReq, const std::wstring&, SetVMailWelcMsgConf)
  FAKE_SET(SetVMailRecReq, bool, SetVMailRecConf)
  FAKE_SET(SetVMailRecTOReq, int, SetVMailRecTOConf)
  FAKE_SET(SetVMailEMailReq, const std::wstring&, SetVMailEMailConf)
  FAKE_SET(SetNumOfNewVMailsReq, int, SetNumOfNewVMailsConf)
  FAKE_SET(SetUserSetPinReq, const std::wstring&, SetUserSetPinConf)
  void DataFolder(std::wstring& folder) override {
    // The folder goes straight into the output argument, without a confirmation, so refuse and
    // defer have no effect.
    Record("DataFolder()");
    folder = dataFolder;
  }
  void GetAudioFileLength(const std::wstring& file, int& length) override {
    Record("GetAudioFileLength(" + Args(file) + ")");
    length = audioLength;
  }
  // Hands out a reference to the member, so a later change to `info` shows through it.
  const PBXCtl::SScriptInfo& GetScriptInfo() override { return info; }
  FAKE_GET_BOOL(IsConfUserReq, IsConfUserConf)
  int GetUNByVanityNum(const std::wstring& v) override { return Handle("GetUNByVanityNum", Args(v), [&] { host->GetUNByVanityNumConf(vanityIds); }); }
  FAKE_GET_INT(UserGetUsrIDRq, UserGetUsrIDConf)
  FAKE_GET_TEXT(UserGetNameRq, UserGetNameConf)
  FAKE_GET_INT(UserGetUTCBias, UserGetUTCBiasConf)
  int IsUserOrGrpBusyReq(const std::wstring& n) override {
    return Handle("IsUserOrGrpBusyReq", Args(n), [&] { host->IsUserOrGrpBusyConf(Result("IsUserOrGrpBusyReq", 0)); });
  }
  int SendEmailReqEx(const PBXCtl::SEMailRequest& m) override {
    return Handle("SendEmailReqEx", Args(m.sender, m.recipients, m.subject, m.attachmentMimeType, m.voicemail, m.attachRecording),
                  [&] { host->SendEmailExConf(Result("SendEmailReqEx", 0)); });
  }
  FAKE_GET_BOOL(UserGetRIEnabledReq, UserGetRIEnabledConf)
  FAKE_SET(UserSetRIEnabledReq, bool, UserSetRIEnabledConf)
  FAKE_GET_TEXT(UserGetRIServernameReq, UserGetRIServernameConf)
  FAKE_SET(UserSetRIServernameReq, const std::wstring&, UserSetRIServernameConf)
  FAKE_GET_TEXT(UserGetRIUsernameReq, UserGetRIUsernameConf)
  FAKE_SET(UserSetRIUsernameReq, const std::wstring&, UserSetRIUsernameConf)
  FAKE_GET_TEXT(UserGetRIPasswordReq, UserGetRIPasswordConf)
  int UserSetRIPasswordReq(const std::wstring&) override {
    // The value is masked, so the password does not reach the log or a test's failure output.
    Record("UserSetRIPasswordReq(***)");
    return 5;
  }
  FAKE_GET_TEXT(UserGetRIFolderReq, UserGetRIFolderConf)
  FAKE_SET(UserSetRIFolderReq, const std::wstring&, UserSetRIFolderConf)
  FAKE_GET_BOOL(UserGetRIUseSSLReq, UserGetRIUseSSLConf)
  FAKE_SET(UserSetRIUseSSLReq, bool, UserSetRIUseSSLConf)
  FAKE_GET_BOOL(UserGetRIUsePINReq, UserGetRIUsePINConf)
  FAKE_SET(UserSetRIUsePINReq, bool, UserSetRIUsePINConf)
  FAKE_GET_TEXT(UserGetRIPINReq, UserGetRIPINConf)
  FAKE_SET(UserSetRIPINReq, const std::wstring&, UserSetRIPINConf)
  FAKE_GET_BOOL(UserGetRIUseFromAddrReq, UserGetRIUseFromAddrConf)
  FAKE_SET(UserSetRIUseFromAddrReq, bool, UserSetRIUseFromAddrConf)
  FAKE_GET_BOOL(UserGetEnablePCallReq, UserGetEnablePCallConf)
  FAKE_SET(UserSetEnablePCallReq, bool, UserSetEnablePCallConf)
  FAKE_GET_TEXT(UserGetPCallNumbersReq, UserGetPCallNumbersConf)
  int UserSetPCallNumbersReq(const std::wstring& n) override {
    Record("UserSetPCallNumbersReq(" + Args(n) + ")");
    return 5;
  }
  FAKE_GET_TEXT(UserGetMobilePhoneNumberReq, UserGetMobilePhoneNumberConf)
  int UserSetMobilePhoneNumberReq(const std::wstring&) override { return 5; }
  FAKE_GET_BOOL(UserGetEnableMobileExtensionsReq, UserGetEnableMobileExtensionsConf)
  int UserSetEnableMobileExtensionsReq(bool) override { return 5; }
  FAKE_GET_TEXT(UserGetMobileIdentificationNumbersReq, UserGetMobileIdentificationNumbersConf)
  int UserSetMobileIdentificationNumbersReq(const std::wstring&) override { return 5; }
#undef FAKE_GET_BOOL
#undef FAKE_GET_TEXT
#undef FAKE_GET_INT
#undef FAKE_SET
  // ScriptRun::StartAndWait waits for this entry as the sign that the script has ended; under
  // another name it would run into its time-out and return false.
  int OnScriptFinished(PBXCtl::SScriptHostItf*) override {
    Record("OnScriptFinished()");
    return 0;
  }
  int SetScriptError(const PBXCtl::SScriptErrorInfo& e) override {
    std::ostringstream code;
    code << std::hex << e.code;
    Record("SetScriptError(" + code.str() + ", " + Args(e.line, e.column, e.sourceLine) + ")");
    return 0;
  }
  // Returns 1 and leaves the argument untouched, as does GetFirstScriptInfo; `previous` is handed
  // out through GetPrevScriptsReq only.
  int GetPreviousScriptInfo(PBXCtl::SScriptInfo&) override { return 1; }
  int GetFirstScriptInfo(PBXCtl::SScriptInfo&) override { return 1; }
  int ConvertToCanonical(std::wstring& number) override {
    // Logged before the change, so the entry shows the number as the host passed it: "202" is
    // logged and "+4989202" handed back. The prefix goes in front of whatever comes in.
    Record("ConvertToCanonical(" + Args(number) + ")");
    number = L"+4989" + number;
    return 0;
  }
  // Compares nothing: the outcome is the test's entry in results, or 0.
  int CompareNumReq(const std::wstring& n, const std::wstring& l) override {
    return Handle("CompareNumReq", Args(n, l), [&] { host->CompareNumConf(Result("CompareNumReq", 0)); });
  }
  int UploadFileReq(const PBXCtl::SUploadFileParams& p) override {
    return Handle("UploadFileReq", Args(p.FilePath, p.FileCategory, p.Name, p.bOverWrite, p.bCompress),
                  [&] { host->UploadFileConf(Result("UploadFileReq", 0)); });
  }

private:
  // Called from inside the confirmations, so for a deferred request the value is looked up at
  // Confirm; a test can still choose it after the request has come in. find, unlike [], adds no
  // entry for a missing name.
  int Result(const std::string& name, int def) {
    auto it = results.find(name);
    return it == results.end() ? def : it->second;
  }
  // An empty text counts as set: texts["GetCallingNumReq"] = L"" answers with no number instead of
  // 201.
  std::wstring Text(const std::string& name, const std::wstring& def) {
    auto it = texts.find(name);
    return it == texts.end() ? def : it->second;
  }
  // Must not be called with `lock` held, as the mutex is not recursive. The inner block frees it
  // before the notification, so a woken waiter can take it at once.
  void Record(const std::string& entry) {
    {
      std::lock_guard<std::mutex> guard(lock);
      log.push_back(entry);
    }
    changed.notify_all();
  }
  // Returns the refusal code, or 0 for a request that was accepted, whether its confirmation has
  // already run or is still to come.
  int Handle(const std::string& name, const std::string& args, std::function<void()> confirm) {
    if (refuse.count(name)) {
      Record(name + "(" + args + ") refused");
      return refuse[name];
    }
    if (defer.count(name)) {
      {
        std::lock_guard<std::mutex> guard(lock);
        // Stored before the entry is logged, so a test that waits for the entry and then calls
        // Confirm finds the answer. There is one slot: a second deferred request replaces an
        // unconfirmed first one.
        pending = std::move(confirm);
      }
      Record(name + "(" + args + ")");
      return 0;
    }
    // Runs on the requesting thread, before the request is logged and with `lock` free. Once
    // WaitFor sees the entry, the host has its answer; requests made from within the confirmation
    // therefore appear earlier in the log. Without a host the request is only logged.
    if (host) confirm();
    Record(name + "(" + args + ")");
    return 0;
  }

  // Guards log, pending and sleepReleased, but not the settings of the test.
  std::mutex lock;
  // Shared by WaitFor and CallSleepReq, which wait for different things; hence notify_all, since a
  // single wake-up could go to the waiter whose condition is still false.
  std::condition_variable changed;
  std::vector<std::string> log;
  std::function<void()> pending;
  bool sleepReleased = false;
};

}  // namespace ScriptTest
