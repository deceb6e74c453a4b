// Helpers private to the gatekeeper's sources: trace lines, wide text in narrow lines, the
// configuration-store cache and the local settings.
#pragma once

#include <ostream>
#include <string>

#include "Gatekeeper/GatekeeperImpl.h"
#include "config/CDSManager.h"
#include "velklib/Trace.h"

namespace VkGk::Internal {

// Wide text in a narrow trace line.
inline std::string N(const std::wstring& text) { return SConfigStore::ToUtf8(text); }

// The process's configuration-store cache; a store exception when there is none, so that every
// caller's store handler covers the case.
CDS::SCDSManager& Cds();

// The store exception's text as the traces print it.
struct ExceptionText {
  const SConfigStore::CMException& e;
  unsigned module;
};
std::ostream& operator<<(std::ostream& out, const ExceptionText& text);
inline ExceptionText Ex(const SConfigStore::CMException& e) { return ExceptionText{e, SGatekeeperImpl::TraceGk()}; }

// A device's description in a narrow line.
std::string Describe(const VkTCL::SDevice* device);

// The local settings of the gatekeeper (section "Options").
int OptionNumber(const char* name, int def);
std::string OptionString(const char* name, const std::string& def);

}  // namespace VkGk::Internal

#define GK_TRACE(level, object, name, message) \
  VK_TRACE((level), ::VkGk::SGatekeeperImpl::TraceGk(), (object), 0, (name), message)
#define GK_TRACE_M(level, module, object, name, message) VK_TRACE((level), (module), (object), 0, (name), message)
#define GK_LOCK(gk) ::VkGk::SGatekeeperImpl::SGkLock gkLock_((gk), __FILE__, __LINE__)
