// The process's script manager: it makes the script hosts, holds the script-signing component (with
// the two certificates against which signatures are verified) and the mail-system access component
// of the calendar questions, both in the global interface table so that any thread gets a pointer
// of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/CalendarAccess.h"
#include "Scripting/DbgTimer.h"
#include "com/Unknown.h"
#include "scriptsign/ScriptSign.h"
#include "velklib/Object.h"
#include "velklib/Timer.h"

namespace Scripting {

// The signing component's error codes: their names, and what they mean for a script load.
class SScriptSignResultConv {
public:
  // "Success", "ErrFailure" ...; "<unknown>" for any other code.
  static const char* GetErrorName(int32_t code);
  // The loader's result (SScriptLoaderItf::Err): 0 Success, 6 InvalidSignature, 11 NoSignatureFound,
  // any other Failure.
  static int ToLoaderResult(int32_t code);
};

class SScriptManager : public PBXCtl::SScriptManagerItf, public SDbgTimer, public SScriptSignResultConv {
public:
  VK_NOTIFIER(SScriptManager, OnExchangeInitTimeout);

  // Null when memory runs out.
  static SScriptManager* Create();
  SScriptManager();
  ~SScriptManager() override;

  // ---- SScriptManagerItf ----
  int Initialize(const std::wstring& context, int unused) override;
  PBXCtl::SScriptHostItf* CreateScriptHost(PBXCtl::SScriptServerItf* server, unsigned long traceId) override;
  int HasMailbox(const std::wstring& mailbox, std::wstring& info1, std::wstring& info2) override;

  // The mail-system component's set-up, 30 seconds after Initialize.
  virtual void OnExchangeInitTimeout();

  // The signing object for the calling thread (one reference) and the two certificate ids; false
  // when there is no signing object.
  bool GetScriptSignObject(Com::SComPtr<ITarvoScriptSign>& object, int32_t& dvnId, int32_t& pwtId);
  // (Re)initialises the signing object (the given one, or the registered one) and its certificates;
  // 0 or 1.
  int InitScrSgnOb(ITarvoScriptSign* object);
  // The calendar component for the calling thread, null without one.
  Com::SComPtr<ITarvoCalendarAccess> GetCalendarComponent();

  // The process's default ProgID of the calendar component.
  static std::wstring DefaultCalendarProgId();

private:
  // Adds one certificate (the PEM file a setting names); its id, 0 when the setting is empty; -1
  // when the component refused it.
  int32_t AddCertificate(ITarvoScriptSign& object, const char* setting, const char* label);

  std::mutex lock;  // the set-up and release of the mail-system component
  std::atomic<uint32_t> calendarCookie{0};
  std::atomic<uint32_t> signCookie{0};
  std::atomic<int32_t> pwtCertId{0};
  std::atomic<int32_t> dvnCertId{0};
  Tools::STimer timerExchangeInit;
  std::wstring context;
};

}  // namespace Scripting
