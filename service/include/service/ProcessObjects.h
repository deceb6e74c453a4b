// Process-wide objects of the service host that exist before the entry point runs and live until the
// process ends: the program folder, the installed product's information, the installation's language,
// and the process-wide COM global interface table.
#pragma once

#include <string>

#include "com/GlobalInterfaceTable.h"
#include "service/ComSecurity.h"

namespace Srv {

// The folder of the program file (without the file name); empty until the start-up sets it.
extern std::wstring ProgramFolder;
// The installed product's information; empty until the start-up reads it.
extern SProductInformation ProductInformation;
// The installation's language identifier as a decimal text; empty until the start-up sets it.
extern std::wstring InstallLanguage;

}  // namespace Srv

// The process-wide global interface table. The first call creates it (CLSID_StdGlobalInterfaceTable,
// in process) and keeps one reference for the rest of the process; every call gives the caller a
// reference of its own in `out`, which the caller releases. The result is the creation's, or S_OK
// when the table existed already; after a failed creation `out` is null and the next call tries again.
HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** out);
