// The server program: registers or unregisters itself, or runs as a service or a plain process.
#include "service/EntryPoint.h"
#include "service/FileLimit.h"
#include "service/PathHelper.h"
#include "service/ServiceModule.h"
#include "service/Startup.h"
#include "velklib/Home.h"
#include "velklib/MemoryTrim.h"

// The one service module, built before the entry point runs.
CServiceModule g_serviceModule;

int main(int argc, char** argv) {
  if (const int answered = Srv::AnswerWithoutStarting(argc, argv); answered >= 0) return answered;
  // Once, with the allocator's per-thread caches bounded: what an overload's threads keep in them
  // would keep pages resident long after it.
  Tools::RestartWithBoundedThreadCaches(argv);
  // Before any thread: a flood's peak of threads leaves no more arenas behind than there are cores.
  Tools::BoundAllocatorArenas();
  // And large blocks keep mappings of their own after a peak, so that what it took goes back.
  Tools::FixAllocatorMmapThreshold();
  Srv::RaiseOpenFileLimit();
  // Temporary files of the server stay under its own state root.
  Srv::UsePrivateTempFolder();
  // The CDR text files (a relative "CDRFileFolder" lies under the home).
  Tools::Plat::MakePrivateFolders(Tools::Plat::DataFolder("cdr"));
  Srv::InstallStartup(g_serviceModule);
  return ProcessExitStatus(Srv::TarvoSrvMain(g_serviceModule, argc, argv));
}
