// The process's script manager as the script server sees it, and the process-wide slot that the
// scripting start-up fills. Without a registered manager no script host can be made: scripted calls
// then end as routing failed.
#pragma once

#include <string>

namespace PBXCtl {

class SScriptHostItf;
class SScriptServerItf;

class SScriptManagerItf {
public:
  virtual ~SScriptManagerItf() = default;
  // 0 when script verification is ready; the second argument is not used.
  virtual int Initialize(const std::wstring& context, int unused) = 0;
  // A new host for `server` with one reference for the caller; null when none can be made.
  virtual SScriptHostItf* CreateScriptHost(SScriptServerItf* server, unsigned long traceId) = 0;
  // 0 or 1; the two texts describe the mailbox.
  virtual int HasMailbox(const std::wstring& mailbox, std::wstring& info1, std::wstring& info2) = 0;
};

// The registered manager, or null. Set by the scripting start-up before calls are taken and cleared
// at its stop (and by tests).
SScriptManagerItf* GetScriptManager();
void SetScriptManager(SScriptManagerItf* manager);

// True on the engine threads of scripts (set once at the start of each such thread): what a script
// runs there must never gain administrator rights.
bool IsScriptEngineThread();
void SetScriptEngineThread();

}  // namespace PBXCtl
