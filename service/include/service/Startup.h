// The start-up of the server on its own thread, the quieting of Stop and the teardown: the hooks
// that make CServiceModule::Run build, run and release every component in its fixed order.
#pragma once

#include <memory>
#include <string>

#include "com/GlobalInterfaceTable.h"
#include "seam/StartupSeam.h"
#include "service/Reinit.h"
#include "velklib/Thread.h"

class CServiceModule;
namespace CDS {
class SCDSManager;
}

namespace Srv {

class SSequence;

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
  CServiceModule* Module() const { return serviceModule; }
  CDS::SCDSManager* ConfigStore() const { return cds; }
  SGlobalCfgInterest* GetChangeInterest() { return changeInterest.get(); }
  bool IsCreated(SComponentGroup group) const { return created[static_cast<size_t>(group)]; }
  bool LcrEnabled() const { return lcrEnabled; }
  bool H323Enabled() const { return h323Enabled; }
  bool SipEnabled() const { return sipEnabled; }
  unsigned TraceModule() const;

private:
  friend class SSequence;

  // What the components may ask of the service module.
  class SModuleHost : public IServiceHost {
  public:
    explicit SModuleHost(SStartup& startup) : startup(startup) {}
    bool IsStopPending() const override;
    bool IsStopping() const override;
    std::wstring ProgramFileName() const override;
    std::wstring FileVersionText() const override;
    std::wstring VersionString(const std::wstring& name) const override;
    unsigned TraceModule() const override { return startup.TraceModule(); }
    HRESULT LookupAccountBySidString(const std::wstring& sid, std::wstring& account) const override;
    void GetDomainDNSName(std::wstring& name) const override;
    void GetComputerName(std::wstring& name) const override;
    bool GetFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
                 std::wstring& localPath) const override;

  private:
    SStartup& startup;
  };

  SStartup() = default;
  const void* TraceOrigin() const { return this; }
  void Attach(CServiceModule& module);
  void RevokeCompanion(uint32_t& cookie);
  void ReleaseGroup(SComponentGroup group);
  void ShutdownGroup(SComponentGroup group);

  CServiceModule* serviceModule = nullptr;
  SModuleHost host{*this};
  SStartupContext context;
  CDS::SCDSManager* cds = nullptr;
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
