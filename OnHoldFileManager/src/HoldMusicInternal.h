// What the manager's and the listener's sources share: the trace macro, narrow file names for trace
// lines and the exception guard of the manager's operations.
#pragma once

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "velklib/Exception.h"
#include "velklib/Lock.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#include <cxxabi.h>

#include <sstream>
#include <string>

namespace OnHoldFileMgr::Internal {

inline std::string N(const std::wstring& text) { return Tools::WideToUtf8(text); }

// The text of a structured exception as the base library prints it, without its last line break.
template <class Printer, class E>
std::string Printed(Printer print, const E& e) {
  std::ostringstream text;
  print(text, e);
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs an operation of the manager: every exception is traced and answered with `failed` (1 for the
// operations with a result code); scoped locks inside the operation are released on the way out.
template <class R, class Body>
R Guarded(unsigned module, const void* object, unsigned long id, const char* name, R failed, Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const Tools::SAccessViolation& e) {
    VK_TRACE(Tools::TraceFatal, module, object, id, name, Printed(Tools::PrintAccessViolation, e));
  } catch (const Tools::SStructuredException& e) {
    VK_TRACE(Tools::TraceFatal, module, object, id, name, Printed(Tools::PrintStructuredException, e));
  } catch (...) {
    VK_TRACE(Tools::TraceFatal, module, object, id, name, "() ### exception thrown, ###");
  }
  return failed;
}

}  // namespace OnHoldFileMgr::Internal

#define HM_TRACE(level, id, name, message) VK_TRACE((level), traceModule, this, (id), (name), message)
