// The start-up of the server on its own thread, the quieting of Stop and the teardown: the hooks
// that make CServiceModule::Run build, run and release every component in its fixed order.
#pragma once

#include <memory>
#include <string>

#include "com/GlobalInterfaceTable.h"
#include "service/Reinit.h"
#include "service/StartupSeam.h"
#include "velklib/Thread.h"

class CServiceModule;

namespace Srv {

// The start-up thread: builds the server while holding the init mutex and sets the init event at
// its end.
class SInitThread : public Tools::SThread {
public:
  SInitThread();
  void Main() override;
};

// The process-wide component references that the start-up fills and the teardown clears.
class SStartup {
public:
  static SStartup& Instance();

  // The run's preparation: COM security, the administrators' descriptor, the global interface table,
  // the product information. Throws Com::SComError.
  void Prepare(CServiceModule& module);
  // Creates the start-up thread and resumes it.
  void StartUp(CServiceModule& module);
  // The start-up sequence (the body of SInitThread::Main); true when it succeeded.
  bool RunSequence(CServiceModule& module);
  // Quiets the server (Stop, on the control thread).
  void Stop(CServiceModule& module, bool shutdown);
  // Releases every component in order (main thread, after the message loop).
  void TearDown(CServiceModule& module);

  SStartupContext& Context() { return context; }
  SGlobalCfgInterest* GetChangeInterest() { return changeInterest.get(); }
  bool IsCreated(SComponentGroup group) const { return created[static_cast<size_t>(group)]; }
  bool LcrEnabled() const { return lcrEnabled; }
  bool H323Enabled() const { return h323Enabled; }
  bool SipEnabled() const { return sipEnabled; }
  unsigned TraceModule() const;

private:
  SStartup() = default;
  void Steps(CServiceModule& module);
  void SetupPath(CServiceModule& module);
  // Runs a group's create at its step; false when the group is absent (traced and skipped).
  bool CreateGroup(SComponentGroup group, const char* failureTrace, uint32_t failureEvent);
  void RegisterWatchedMutex(const std::wstring& suffix, int timeout, const std::wstring& description,
                            const char* failureText, const char* successText);
  void StopCheck(CServiceModule& module);
  void SkipTrace(SComponentGroup group);
  void CreateCompanion(const wchar_t* progId, uint32_t& cookie, const char* createFailed, const char* notFound);
  void RevokeCompanion(uint32_t& cookie);
  void ReleaseGroup(SComponentGroup group);
  void ShutdownGroup(SComponentGroup group);

  SStartupContext context;
  bool created[static_cast<size_t>(SComponentGroup::Count)] = {};
  std::unique_ptr<SGlobalCfgInterest> changeInterest;
  bool xmlInitialised = false;
  bool lcrEnabled = true;
  bool h323Enabled = true;
  bool sipEnabled = true;
  bool classObjectsRegistered = false;
  IGlobalInterfaceTable* globalInterfaceTable = nullptr;
  uint32_t mailSessionCookie = 0;
  uint32_t ttsSessionCookie = 0;
};

// Installs the start-up, stop and teardown in the module (before Start).
void InstallStartup(CServiceModule& module);

}  // namespace Srv
