#include "service/Reinit.h"

#include <cstdio>
#include <functional>
#include <optional>

#include "com/ComError.h"
#include "config/CDSManager.h"
#include "service/ServiceModule.h"
#include "service/Startup.h"
#include "service_base/ConnectionText.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

namespace Srv {

namespace {

using Entry = SConfigStore::CMGlobalConfigEntry;
enum Group { Mail, HoldMusic, Cdr, Charging };

// One compared value: its labels, its group, the value to compare (nullopt: null) and its trace form.
struct Field {
  const char* lastLabel;
  const char* label;
  Group group;
  std::function<std::optional<std::wstring>(const Entry&)> value;
  std::function<std::wstring(const Entry&)> shown;  // empty: the compared value itself
};

std::wstring Real(double v) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%.17g", v);
  return buffer;
}

#define SRV_TEXT(name)                                                 \
  [](const Entry& e) -> std::optional<std::wstring> {                  \
    return e.get_Is##name##Null() ? std::optional<std::wstring>() : std::optional<std::wstring>(e.get_##name()); \
  }
#define SRV_NUM(name)                                                  \
  [](const Entry& e) -> std::optional<std::wstring> {                  \
    return e.get_Is##name##Null() ? std::optional<std::wstring>()      \
                                  : std::optional<std::wstring>(std::to_wstring(static_cast<long long>(e.get_##name()))); \
  }
#define SRV_BOOL_SHOWN(name) [](const Entry& e) -> std::wstring { \
  return (e.get_Is##name##Null() || e.get_##name()) ? L"true" : L"false"; }

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"LastMailserver:             ", "Mailserver:                 ", Mail, SRV_TEXT(MailServer), {}},
      {"LastVoiceMailSenderAddress: ", "VoiceMailSenderAddress:     ", Mail, SRV_TEXT(VoiceMailSenderAddress), {}},
      {"LastSMTPUser:               ", "SMTPUser:                   ", Mail, SRV_TEXT(SMTPUser), {}},
      {"LastSMTPPassword:           ", "SMTPPassword:               ", Mail,
       [](const Entry& e) -> std::optional<std::wstring> {
         if (e.get_IsSMTPPasswordNull()) return std::nullopt;
         return e.get_SMTPPasswordDecrypted();
       },
       // The password never reaches a trace in clear.
       [](const Entry& e) -> std::wstring { return e.get_IsSMTPPasswordNull() ? L"<null>" : L"xxx"; }},
      {"LastSmtpPort:               ", "SmtpPort:                   ", Mail, SRV_NUM(SmtpPort), {}},
      {"LastSmtpWithTls:            ", "SmtpWithTls:                ", Mail, SRV_NUM(SmtpWithTls), SRV_BOOL_SHOWN(SmtpWithTls)},
      {"LastUseSMTPAuthentication:  ", "UseSMTPAuthentication:      ", Mail, SRV_NUM(UseSMTPAuthentication),
       SRV_BOOL_SHOWN(UseSMTPAuthentication)},
      {"LastCDRDBConn:              ", "CDRDBConn:                  ", Cdr, SRV_TEXT(CDRDBConn),
       // A connection text may carry the database password.
       [](const Entry& e) -> std::wstring {
         return e.get_IsCDRDBConnNull() ? L"<null>" : Srv::MaskConnectionPasswords(e.get_CDRDBConn());
       }},
      {"LastCDRFileFolder:          ", "CDRFileFolder:              ", Cdr, SRV_TEXT(CDRFileFolder), {}},
      {"LastMaxCDRFileSize:         ", "MaxCDRFileSize:             ", Cdr, SRV_NUM(MaxCDRFileSize), {}},
      {"LastLogCDRMode:             ", "LogCDRMode:                 ", Cdr, SRV_NUM(LogCDRMode), {}},
      {"LastHiddenCDRNumberDigits:  ", "HiddenCDRNumberDigits:      ", Cdr, SRV_NUM(HiddenCDRNumberDigits), {}},
      {"LastChargingUnitValue:      ", "ChargingUnitValue:          ", Charging,
       [](const Entry& e) -> std::optional<std::wstring> {
         if (e.get_IsChargingUnitValueNull()) return std::nullopt;
         return Real(e.get_ChargingUnitValue());
       },
       {}},
      {"LastChargingUnitCurrency:   ", "ChargingUnitCurrency:       ", Charging, SRV_TEXT(ChargingUnitCurrency), {}},
      {"LastHoldMusicFile:          ", "HoldMusicFile:              ", HoldMusic, SRV_TEXT(HoldMusicFile), {}},
      {"LastHoldMusicVolume:        ", "HoldMusicVolume:            ", HoldMusic, SRV_NUM(HoldmusicVolume), {}},
  };
  return fields;
}

std::wstring Shown(const Field& f, const Entry& e) {
  if (f.shown) return f.shown(e);
  std::optional<std::wstring> v = f.value(e);
  return v ? *v : std::wstring(L"<null>");
}

// An entry handle that is empty (no last values yet) compares as all-null.
bool IsEmpty(const Entry& e) { return e.IsNull(); }

}  // namespace

SGlobalCfgDiff CompareGlobalCfg(const Entry& last, const Entry& now) {
  SGlobalCfgDiff diff;
  for (const Field& f : Fields()) {
    std::optional<std::wstring> a = IsEmpty(last) ? std::nullopt : f.value(last);
    std::optional<std::wstring> b = IsEmpty(now) ? std::nullopt : f.value(now);
    if (a == b) continue;
    switch (f.group) {
      case Mail: diff.mail = true; break;
      case HoldMusic: diff.holdMusic = true; break;
      case Cdr: diff.cdr = true; break;
      case Charging: diff.charging = true; break;
    }
  }
  return diff;
}

std::string GlobalCfgTraceText(const Entry& last, const Entry& now) {
  std::wstring text;
  for (const Field& f : Fields()) {
    text += L"\n" + Tools::ToWideString(f.lastLabel) + (IsEmpty(last) ? L"<null>" : Shown(f, last));
    text += L"\n" + Tools::ToWideString(f.label) + (IsEmpty(now) ? L"<null>" : Shown(f, now));
  }
  return Tools::ToNarrowString(text);
}

// ---- the change interest ----------------------------------------------------------------------------

void SGlobalCfgInterest::SetLast(const Entry& entry) {
  std::lock_guard<std::mutex> guard(stateLock);
  last = entry.IsNull() ? Entry() : entry.Clone();
}

Entry SGlobalCfgInterest::GetLast() {
  std::lock_guard<std::mutex> guard(stateLock);
  return last;
}

void SGlobalCfgInterest::Register(SConfigStore::CMLibManager libManager) {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    removed = false;
  }
  interest = SConfigStore::CMChangeInterest::New();
  interest.SetTableOfInterest(L"GlobalConfig");
  interest.AddDBChangedMessageEvaluator(&OnGlobalConfigChanged);
  libManager.AddInterest(interest);
  registered = true;
}

void SGlobalCfgInterest::Remove(SConfigStore::CMLibManager libManager) {
  std::unique_lock<std::mutex> lock(stateLock);
  removed = true;
  lock.unlock();
  if (registered && !libManager.IsNull()) libManager.RemoveInterest(interest);
  registered = false;
  lock.lock();
  evaluatorsDone.wait(lock, [this] { return runningEvaluators == 0; });
}

bool SGlobalCfgInterest::EnterEvaluator() {
  std::lock_guard<std::mutex> guard(stateLock);
  if (removed) return false;
  ++runningEvaluators;
  return true;
}

void SGlobalCfgInterest::LeaveEvaluator() {
  std::lock_guard<std::mutex> guard(stateLock);
  if (--runningEvaluators == 0) evaluatorsDone.notify_all();
}

void SGlobalCfgInterest::Reinit(SStartupContext& context, CDS::SCDSManager* cds, unsigned traceModule) {
  constexpr const char* kName = "CServiceModule::ReinitGlobalCfg";
  std::lock_guard<std::mutex> serial(reinitLock);
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "()");
  try {
    if (!cds) throw Com::SComError(E_FAIL);
    Entry now = cds->GetGlbCfg(true);
    Entry previous = GetLast();
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "()" << GlobalCfgTraceText(previous, now));
    const SGlobalCfgDiff diff = CompareGlobalCfg(previous, now);

    auto apply = [&](SComponentGroup group, const char* text, const char* function) {
      VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, text);
      SComponentHooks hooks = GetComponentHooks(group);
      if (!hooks.reinit) {
        VK_TRACE(Tools::TraceWarning, traceModule, this, 0, function,
                 "() " << ComponentName(group) << " not present in this build, step skipped");
        return;
      }
      const HRESULT hr = hooks.reinit(context);
      if (FAILED(hr)) throw Com::SComError(hr);
    };
    if (diff.mail) apply(SComponentGroup::MailManager, "() mail config changed", "CServiceModule::InitMailManager");
    if (diff.holdMusic)
      apply(SComponentGroup::OnHoldFileManager, "() holdmusic config changed", "CServiceModule::InitHoldMusic");
    if (diff.cdr) apply(SComponentGroup::CdrManager, "() CDR config changed", "CServiceModule::InitCDRManager");
    if (diff.charging) VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, kName, "() Charging unit config changed");
    SetLast(now);
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "()" << e.get_Message());
  } catch (const Com::SComError& e) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(e.Error()));
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() 0x" << hex << " " << e.ErrorMessage());
  } catch (...) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, kName, "() unknown exception thrown");
  }
}

void OnGlobalConfigChanged(const std::wstring& table, int entryId, bool /*deleted*/, SConfigStore::CMSDateTime changedAt,
                           int /*subscriber*/, const std::wstring& /*tableOfInterest*/) {
  SStartup& startup = SStartup::Instance();
  SGlobalCfgInterest* interest = startup.GetChangeInterest();
  if (!interest || !interest->EnterEvaluator()) return;
  const unsigned module = startup.TraceModule();
  VK_TRACE(Tools::TraceInfo3, module, interest, 0, "CServiceModule::OnGlobalConfigChanged",
           "() Table:" << table << ", EntryID: " << entryId << ",ChangedAt: " << changedAt.ToShortTimeString());
  CServiceModule* service = startup.Module();
  if (service && service->IsSetupMode()) {
    VK_TRACE(Tools::TraceInfo3, module, interest, 0, "CServiceModule::OnGlobalConfigChanged", "() ignoring, setup mode");
  } else {
    interest->Reinit(startup.Context(), startup.ConfigStore(), module);
  }
  interest->LeaveEvaluator();
}

void ReinitGlobalCfg() {
  SStartup& startup = SStartup::Instance();
  SGlobalCfgInterest* interest = startup.GetChangeInterest();
  if (interest) interest->Reinit(startup.Context(), startup.ConfigStore(), startup.TraceModule());
}

}  // namespace Srv
