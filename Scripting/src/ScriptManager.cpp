/*
 * Looks after two COM components, one for script signatures and one for calendar access, and makes
 * them available to other threads. Both sit in the global interface table; the manager keeps their
 * cookies, where 0 means not available. Initialize creates the signing component and loads its
 * certificates at once, but leaves the calendar to a timer callback. The getters fetch an
 * interface from the table for the calling thread, and the destructor logs off, removes the
 * certificates and revokes the cookies.
 */
#include "Scripting/ScriptManager.h"

#include <fstream>
#include <iterator>
#include <new>

#include "Scripting/Common.h"
#include "Scripting/ScriptHost.h"
#include "Scripting/ScriptLoader.h"
#include "VkTCL/SettingNames.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "com/GlobalInterfaceTable.h"
#include "scriptsign/Signing.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace {

#define MGR_TRACE(level, name, message) VK_TRACE(level, ScriptModule(), this, 0, name, message)

std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }
std::string HResultText(HRESULT hr) { return Com::FormatHResult(hr) + " " + Com::GetErrorText(hr); }

// An unset certificate is said once per process, not at every re-initialisation.
std::atomic<bool> g_dvnUnsetTraced{false};
std::atomic<bool> g_pwtUnsetTraced{false};

}  // namespace

const char* SScriptSignResultConv::GetErrorName(int32_t code) { return ScriptSign::ErrorName(code); }

// Keeps a corrupt signature apart from a missing one, because the loader rejects the first and
// accepts the second. Codes not listed become Failure.
int SScriptSignResultConv::ToLoaderResult(int32_t code) {
  switch (code) {
    case ScriptSign::Success: return SScriptLoaderItf::Success;
    case ScriptSign::ErrSignatureCorrupt: return SScriptLoaderItf::InvalidSignature;
    case ScriptSign::ErrSignatureNotFound: return SScriptLoaderItf::NoSignatureFound;
    default: return SScriptLoaderItf::Failure;
  }
}

SScriptManager* SScriptManager::Create() { return new (std::nothrow) SScriptManager(); }

SScriptManager::SScriptManager() {
  ScriptApiModule();
  ScriptModule();
  timerExchangeInit.SetNotifier(Tools::SNotifier(new OnExchangeInitTimeout_SNotifier(this)));
  MGR_TRACE(Tools::TraceInfo3, "SScriptManager::SScriptManager", "()");
}

SScriptManager::~SScriptManager() {
  static const char* const kName = "SScriptManager::~SScriptManager";
  MGR_TRACE(Tools::TraceInfo3, kName, "()");
  // The timer goes first: its callback works on this object and can set calendarCookie, which is
  // read next.
  timerExchangeInit.Stop(true);
  if (calendarCookie.load() != 0) {
    // The callback takes the same lock, so logging off cannot overlap with a logon in progress.
    std::lock_guard<std::mutex> guard(lock);
    Com::SComPtr<ITarvoCalendarAccess> calendar;
    if (SUCCEEDED(CoGetItfFromGlb(calendarCookie.load(), ITarvoCalendarAccess::Iid, calendar.PutVoid())) && calendar &&
        SUCCEEDED(calendar->Logoff()))
      MGR_TRACE(Tools::TraceInfo, kName, "() MAPI Logoff succeeded.");
    calendar.Reset();
    CoRevItfFromGlb(calendarCookie.exchange(0));
  }
  if (signCookie.load() != 0) {
    Com::SComPtr<ITarvoScriptSign> sign;
    if (SUCCEEDED(CoGetItfFromGlb(signCookie.load(), ITarvoScriptSign::Iid, sign.PutVoid())) && sign) {
      int32_t error = 0;
      if (pwtCertId.load() != 0) sign->RemoveCertificate(pwtCertId.load(), &error);
      if (dvnCertId.load() != 0) sign->RemoveCertificate(dvnCertId.load(), &error);
    }
    sign.Reset();
    CoRevItfFromGlb(signCookie.exchange(0));
  }
}

std::wstring SScriptManager::DefaultCalendarProgId() {
  return Srv::Res::CalendarAccessProgId.empty() ? std::wstring(Calendar::kProgId) : Srv::Res::CalendarAccessProgId;
}

// May be called again: a component that already has a cookie is left alone. A thread already in
// the multithreaded apartment passes, as CoInitializeEx then answers S_FALSE, while one in a
// single-threaded apartment gets an error and 1 is returned. The outcome for the calendar does not
// affect the return value.
int SScriptManager::Initialize(const std::wstring& text, int) {
  static const char* const kName = "SScriptManager::Initialize";
  MGR_TRACE(Tools::TraceInfo3, kName, "()");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    MGR_TRACE(Tools::TraceError, kName, "(" << Narrow(text) << ")  CoInitializeEx failed: " << Com::GetErrorText(hr));
    return 1;
  }
  ScriptSign::RegisterClass();
  Calendar::RegisterClass();
  Start();
  // The connection itself is left to OnExchangeInitTimeout, so a slow logon does not hold up the
  // caller. context serves the trace texts there.
  if (calendarCookie.load() == 0) {
    context = text;
    timerExchangeInit = 30000;
  }
  if (signCookie.load() != 0) return 0;
  Com::SComPtr<ITarvoScriptSign> sign;
  hr = CoCreateInstance(ScriptSign::CLSID_TarvoScriptSign, nullptr, CLSCTX_ALL, ITarvoScriptSign::Iid, sign.PutVoid());
  if (FAILED(hr) || !sign) {
    MGR_TRACE(Tools::TraceError, kName, "() could not instantiate script signing component, err:" << HResultText(hr));
    return 1;
  }
  // An interface pointer must not simply be carried to another apartment. The cookie can be, and
  // the table turns it back into an interface that is valid there.
  uint32_t cookie = 0;
  hr = CoRegItfInGlb(sign.Get(), ITarvoScriptSign::Iid, &cookie);
  if (FAILED(hr)) {
    MGR_TRACE(Tools::TraceError, kName, "() could register TarvoScriptSign interface in GIT, err:" << HResultText(hr));
    return 1;
  }
  signCookie = cookie;
  return InitScrSgnOb(sign.Get());
}

// Returns the new certificate's ID, 0 if the setting is empty or the ID does not convert to an
// integer, and -1 if the component refuses. InitScrSgnOb treats just negative values as failure,
// so an unset certificate does not stop initialization.
int32_t SScriptManager::AddCertificate(ITarvoScriptSign& object, const char* setting, const char* label) {
  static const char* const kName = "SScriptManager::InitScrSgnOb";
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const std::string path = options.GetString(setting);
  if (path.empty()) {
    std::atomic<bool>& traced = std::string(label) == "dvn" ? g_dvnUnsetTraced : g_pwtUnsetTraced;
    if (!traced.exchange(true))
      MGR_TRACE(Tools::TraceWarning, kName,
                "() no " << label << " certificate (\"" << setting << "\" is not set): scripts signed for it cannot be verified");
    return 0;
  }
  // Binary mode keeps the line ends as stored. A file that cannot be opened leaves pem empty; that
  // is traced, and the component's answer to the empty text then decides the result.
  std::ifstream in(HomePath(path), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    MGR_TRACE(Tools::TraceError, kName, "() could not read the " << label << " certificate " << HomePath(path));
  Com::SBstr certificate(Tools::Utf8ToWide(pem));
  Com::SComVariant id;
  int32_t error = 0;
  HRESULT hr = object.AddCertificate(certificate.Get(), 0, &id, &error);
  if (FAILED(hr) || error != 0) {
    MGR_TRACE(Tools::TraceError, kName,
              "() could not add " << label << " cert, err:" << HResultText(hr) << ", " << GetErrorName(error));
    return -1;
  }
  // The ID arrives in a variant whose type the component chooses, so it is converted before lVal
  // is read.
  Com::SComVariant asInt;
  return SUCCEEDED(VariantChangeType(&asInt, &id, 0, VT_I4)) ? asInt.lVal : 0;
}

// Serves first setup, with the object at hand, and renewal, with null, where the object comes from
// the table. Old certificates are removed, the component is initialized, then dvn and pwt are
// added; a failure in initializing or adding returns 1 and skips the rest.
int SScriptManager::InitScrSgnOb(ITarvoScriptSign* given) {
  static const char* const kName = "SScriptManager::InitScrSgnOb";
  MGR_TRACE(Tools::TraceInfo3, kName, "()");
  Com::SComPtr<ITarvoScriptSign> object;
  if (given) {
    MGR_TRACE(Tools::TraceInfo3, kName, "() use given SriptSignObj");
    object = given;
  } else {
    MGR_TRACE(Tools::TraceInfo3, kName, "() retrieve ScriptSignObj from GIT");
    if (signCookie.load() == 0 ||
        FAILED(CoGetItfFromGlb(signCookie.load(), ITarvoScriptSign::Iid, object.PutVoid())) || !object)
      return 1;
  }
  int32_t error = 0;
  if (pwtCertId.load() != 0) {
    MGR_TRACE(Tools::TraceInfo3, kName, "() remove PWT cert");
    object->RemoveCertificate(pwtCertId.load(), &error);
  }
  if (dvnCertId.load() != 0) {
    MGR_TRACE(Tools::TraceInfo3, kName, "() remove DVN cert");
    object->RemoveCertificate(dvnCertId.load(), &error);
  }
  // Drops any code left by the removals, whose outcome is not checked, so that the test below
  // concerns InitComponent alone.
  error = 0;
  HRESULT hr = object->InitComponent(0, 1, &error);
  if (FAILED(hr) || error != 0) {
    MGR_TRACE(Tools::TraceError, kName,
              "() could not initialize TarvoScriptSign object, err:" << HResultText(hr) << ", " << GetErrorName(error));
    return 1;
  }
  MGR_TRACE(Tools::TraceInfo3, kName, "() add DVN cert");
  const int32_t dvn = AddCertificate(*object.Get(), Setting::ScriptSignCertDVN, "dvn");
  if (dvn < 0) return 1;
  dvnCertId = dvn;
  MGR_TRACE(Tools::TraceInfo3, kName, "() add PWT cert");
  const int32_t pwt = AddCertificate(*object.Get(), Setting::ScriptSignCertPWT, "pwt");
  if (pwt < 0) return 1;
  pwtCertId = pwt;
  MGR_TRACE(Tools::TraceInfo3, kName, "() done");
  return 0;
}

// On false, object is empty and the IDs are untouched. On true an ID can still be 0, meaning that
// no certificate is loaded for it.
bool SScriptManager::GetScriptSignObject(Com::SComPtr<ITarvoScriptSign>& object, int32_t& dvnId, int32_t& pwtId) {
  object.Reset();
  if (signCookie.load() == 0) return false;
  if (FAILED(CoGetItfFromGlb(signCookie.load(), ITarvoScriptSign::Iid, object.PutVoid())) || !object) return false;
  dvnId = dvnCertId.load();
  pwtId = pwtCertId.load();
  return true;
}

PBXCtl::SScriptHostItf* SScriptManager::CreateScriptHost(PBXCtl::SScriptServerItf* server, unsigned long traceId) {
  auto* host = new (std::nothrow) SScriptHost(server, this, traceId);
  // The reference is the caller's to give back.
  if (host) host->IncRef(__FILE__, __LINE__);
  return host;
}

// Runs when the timer fires, and initializes COM itself because its thread may not have done so.
// Once the cookie is set, a further call does not log on again; if creating or registering the
// component failed, the cookie is still 0 and a further call tries anew.
void SScriptManager::OnExchangeInitTimeout() {
  static const char* const kName = "SScriptManager::OnExchangeInitTimeout";
  std::lock_guard<std::mutex> guard(lock);
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(initialised))
    MGR_TRACE(Tools::TraceFatal, kName, "() CoInitializeEx " << Com::GetErrorText(initialised) << " " << Com::FormatHResult(initialised));
  if (calendarCookie.load() == 0) {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    std::wstring progId = Tools::Utf8ToWide(options.GetString(VkTCL::Setting::ScriptHost::CalenderAccessComponentProgID));
    if (progId.empty()) progId = DefaultCalendarProgId();
    auto failed = [&](const char* what, HRESULT hr) {
      // A server without a calendar program is a normal one: a warning, with what it means.
      MGR_TRACE(Tools::TraceWarning, kName,
                "(" << Narrow(context) << ") " << what << Com::GetErrorText(hr) << " " << Com::FormatHResult(hr)
                    << " (no calendar access: IsOutOfOffice and IsOutlookBusy answer no)");
      // What is missing and what it means, not only the system's text for the error.
      ReportEvent(Event::CalendarComponent, Tools::EventLogInformationType,
                  {L"no calendar access (component " + progId + L": " + Com::GetErrorTextW(hr) +
                       L"): routing scripts' IsOutOfOffice and IsOutlookBusy answer no; the setting \"" +
                       Tools::Utf8ToWide(Setting::CalendarAccessCommand) + L"\" (section Options) names the calendar program",
                   Tools::Utf8ToWide(Com::FormatHResult(hr))});
    };
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    MGR_TRACE(Tools::TraceInfo3, kName, "() creating instance of " << Narrow(progId));
    Com::SComPtr<ITarvoCalendarAccess> calendar;
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITarvoCalendarAccess::Iid, calendar.PutVoid());
    if (FAILED(hr) || !calendar) {
      // A success code with a null pointer would be worded as success in the messages, so
      // E_NOINTERFACE takes its place.
      failed("could not get exchange access component: ", FAILED(hr) ? hr : E_NOINTERFACE);
    } else {
      MGR_TRACE(Tools::TraceInfo3, kName,
                "(" << Narrow(context) << ") using component '" << Narrow(progId) << "' for calendar access");
      uint32_t cookie = 0;
      hr = CoRegItfInGlb(calendar.Get(), ITarvoCalendarAccess::Iid, &cookie);
      if (FAILED(hr)) {
        failed("could not register exchange access component in GIT: ", hr);
      } else {
        // Stored before Logon, so the component stays registered when Logon fails:
        // GetCalendarComponent still hands it out, and the destructor revokes it.
        calendarCookie = cookie;
        MGR_TRACE(Tools::TraceInfo3, kName, "() start MAPI login");
        hr = calendar->Logon();
        const double seconds = Elapsed();
        if (FAILED(hr)) {
          MGR_TRACE(Tools::TraceError, kName,
                    "(" << Narrow(context) << ") MAPI Logon failed: " << HResultText(hr) << " (elasped time " << seconds << "s)");
          ReportEvent(Event::CalendarComponent, Tools::EventLogInformationType,
                      {Com::GetErrorTextW(hr), Tools::Utf8ToWide(Com::FormatHResult(hr))});
        } else {
          MGR_TRACE(Tools::TraceInfo, kName,
                    "(" << Narrow(context) << ")  MAPI Logon succeeded. (elasped time " << seconds << "s)");
        }
      }
    }
  }
  // A successful CoInitializeEx, S_FALSE included, must be balanced, a failed one must not. The
  // calendar pointer went out of scope with the block above, so it is released before COM is
  // closed on this thread.
  if (SUCCEEDED(initialised)) CoUninitialize();
}

// Gives an empty pointer until the timer callback has registered the calendar, or if the table
// lookup fails. The cookie is read once, so the test and the lookup use the same value.
Com::SComPtr<ITarvoCalendarAccess> SScriptManager::GetCalendarComponent() {
  Com::SComPtr<ITarvoCalendarAccess> calendar;
  const uint32_t cookie = calendarCookie.load();
  if (cookie != 0) CoGetItfFromGlb(cookie, ITarvoCalendarAccess::Iid, calendar.PutVoid());
  return calendar;
}

// Returns 0 on success, and 1 if there is no calendar or the query failed. info1 and info2 are
// overwritten only when the component returns a string, and otherwise keep what the caller put in.
int SScriptManager::HasMailbox(const std::wstring& mailbox, std::wstring& info1, std::wstring& info2) {
  Com::SComPtr<ITarvoCalendarAccess> calendar = GetCalendarComponent();
  if (!calendar) return 1;
  Com::SBstr box(mailbox);
  Com::SComVariant first, second;
  if (FAILED(calendar->GetMailboxInfo(box.Get(), &first, &second))) return 1;
  if (first.vt == VT_BSTR) info1 = Com::BstrToWString(first.bstrVal);
  if (second.vt == VT_BSTR) info2 = Com::BstrToWString(second.bstrVal);
  return 0;
}

}  // namespace Scripting
