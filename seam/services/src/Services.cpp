#include "seam/Services.h"

namespace PBXCtl {

SPBXServices& PBXServices() {
  static SPBXServices services;
  return services;
}

void ResetPBXServices() { PBXServices() = SPBXServices(); }

}  // namespace PBXCtl
