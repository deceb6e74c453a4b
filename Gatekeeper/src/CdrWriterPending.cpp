// Stands in for the database writer until its library part is merged: no writer can be made, so
// database mode runs without one (records go to the text file when one is set).
#include <ostream>

#include "Gatekeeper/CdrWriter.h"

namespace VkGk {

std::ostream& operator<<(std::ostream& out, SCDRWriterResult result) {
  switch (result) {
    case CDRWriterSuccess: return out << "Success";
    case CDRWriterFailure: return out << "Failure";
    case CDRWriterNotInitialized: return out << "NotInitialized";
    case CDRWriterOutOfMemory: return out << "OutOfMemory";
    case CDRWriterDatabaseAccessError: return out << "DatabaseAccessError";
  }
  return out << "<unknown>";
}

SCDRWriter* CreateCDRWriter() { return nullptr; }

}  // namespace VkGk
