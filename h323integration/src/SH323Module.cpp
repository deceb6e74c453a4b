// The trace module of the integration layer and the start-up's creation and release of the H.323
// layers' trace modules and of the process's endpoint.
#include <atomic>

#include "h323/H323Module.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Trace.h"

namespace {
std::atomic<SH323Module*> traceModule{nullptr};
std::atomic<SH323Endpoint*> processEndpoint{nullptr};
}  // namespace

SH323Module::~SH323Module() { Unregister(); }

void SH323Module::Register() {
  if (handle == 0) handle = Tools::TraceRegisterModule("SH323     ", Tools::TraceError);
}

void SH323Module::Unregister() {
  if (handle == 0) return;
  Tools::TraceDisableModule(handle);
  Tools::TraceCloseModule(handle);
  handle = 0;
}

SH323Module* GetSH323Module() { return traceModule.load(); }

unsigned SH323TraceModule() {
  SH323Module* module = traceModule.load();
  return module ? module->Handle() : 0;
}

void InitH323TraceModules() {
  if (!traceModule.load()) {
    auto* module = new SH323Module;
    module->Register();
    SH323Module* expected = nullptr;
    if (!traceModule.compare_exchange_strong(expected, module)) delete module;
  }
  // The stack carries no media here: the media engine does.
  CreateH323Module(1);
}

void ExitH323TraceModules() {
  if (SH323Module* module = traceModule.exchange(nullptr)) {
    module->Unregister();
    delete module;
  }
  DeleteH323Module();
}

SH323Endpoint* GetH323Endpoint() { return processEndpoint.load(); }
void SetH323Endpoint(SH323Endpoint* endpoint) { processEndpoint.store(endpoint); }
