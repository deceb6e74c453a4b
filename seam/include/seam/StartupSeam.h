// The start-up seam: the one place where a subsystem's library tells the service host how to build,
// initialise, enable, quiet, re-initialise and release its components. The service does not include
// the subsystems' headers and the subsystems do not include the service's: both meet here, low in the
// library graph. A subsystem registers its hooks (usually from a static SComponentRegistration in its
// own library, which the server links whole) and the start-up calls them at their fixed places in the
// sequence. A group without hooks is skipped with one trace line, together with the steps that only
// serve it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "com/HResult.h"

namespace Tools {
class SWatchDog;
class SPortMgr;
}  // namespace Tools

namespace Srv {

enum class SComponentGroup : int {
  AudioCompressor,   // audio-file compressor
  Gatekeeper,        // gatekeeper (logins, calls, SIP realm)
  CdrManager,        // call detail records
  OnHoldFileManager, // hold music, alert and silence tones
  MediaEngine,       // media endpoints (their watched mutex)
  Lcr,               // least-cost routing configuration
  Bandwidth,         // bandwidth-limited trunk container
  H323,              // H.323 endpoint
  Sip,               // SIP endpoint
  ComClient,         // COM client endpoint
  ConfigManager,     // configuration manager of the gatekeeper
  PbxEndpoint,       // PBX endpoint and its device-endpoint registrations
  MailManager,       // mail manager and its SMTP client
  Voicemail,         // voice-call endpoint
  Scripting,         // script manager and script cache
  Standby,           // keep-alive and fallback handlers
  Count
};

// The component's name in trace lines ("gatekeeper", "SIP endpoint", ...).
const char* ComponentName(SComponentGroup group);

// What a component may ask of the service host that builds it.
class IServiceHost {
public:
  // A stop is pending: long set-up work ends early (with E_ABORT where it has a result).
  virtual bool IsStopPending() const = 0;
  // The service is neither running nor starting: components take on no new work.
  virtual bool IsStopping() const = 0;
  // The program's file name and file version, as the version block gives them.
  virtual std::wstring ProgramFileName() const = 0;
  virtual std::wstring FileVersionText() const = 0;
  // A string of the program's version block by name ("InternalName"); empty when there is none.
  virtual std::wstring VersionString(const std::wstring& name) const { return std::wstring(); }
  // The trace module of the service host's own lines.
  virtual unsigned TraceModule() const = 0;
  // The account ("domain\name") of a Windows security identifier given as text; an HRESULT.
  virtual HRESULT LookupAccountBySidString(const std::wstring& sid, std::wstring& account) const {
    return E_NOTIMPL;
  }
  // The machine's DNS domain name and computer name; `name` stays as it was on failure.
  virtual void GetDomainDNSName(std::wstring& name) const {}
  virtual void GetComputerName(std::wstring& name) const {}
  // Resolves a file as the server's path helper does: an absolute path outside the server's data
  // folders on disk, any other name through the configuration store's file list for the scope, user
  // and categories. True with the file's local path.
  virtual bool GetFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
                       std::wstring& localPath) const {
    return false;
  }

protected:
  ~IServiceHost() = default;
};

// An object handed through the seam without the seam knowing its type: the service stores an object
// of a type of its own, and a component that knows the type takes it out again. Asking for another
// type gives null rather than a wrongly typed pointer.
class SOpaqueRef {
public:
  SOpaqueRef() = default;
  template <class T>
  explicit SOpaqueRef(T* object) : object(object), type(object ? &typeid(T) : nullptr) {}

  template <class T>
  T* Get() const {
    return type && *type == typeid(T) ? static_cast<T*>(object) : nullptr;
  }
  bool IsEmpty() const { return object == nullptr; }

private:
  void* object = nullptr;
  const std::type_info* type = nullptr;
};

// What the start-up knows when it calls a hook.
struct SStartupContext {
  IServiceHost* host = nullptr;
  std::wstring processName;
  std::wstring programFolder;
  std::wstring serverFolder;        // the server's data folder (scripting)
  std::wstring installLanguage;     // the installation's language id, a decimal text (scripting)
  Tools::SWatchDog* watchDog = nullptr;
  SOpaqueRef configStore;           // the configuration-store access
  Tools::SPortMgr* portManager = nullptr;
  bool compression = false;         // the compression codec is a low-bit-rate one
  bool sipQos = false;              // "UseQos" and "UseQosForSIP"
  int sipListenerPort = -1;         // "SIPListenerPort"
  int sipRegisterExpires = -1;      // "SIPRegisterExpires"
  std::wstring standbyRole;         // "MASTER", "STANDBY" or empty (upper case)
  std::wstring standbyServer;       // "StandbyServer"
  uint64_t fileVersion = 0;         // the program's 64-bit file version (standby only)
  // Why a group's hook failed, in words for the console ("SIP: UDP 127.0.0.1:5060: Address already in
  // use"); the start-up adds it to the step's failure line. Empty: the step's line says all there is.
  std::string failureReason;
  // Reads the global configuration and the store's data again (a server of a standby pair turning
  // active); empty outside the server.
  std::function<void()> reloadConfiguration;
};

// Every member may be empty. HRESULT results: S_OK done; E_OUTOFMEMORY the object cannot be created;
// E_ABORT a pending stop; any other failure fails the step with the step's own trace line and event.
struct SComponentHooks {
  // Creates the group's components at the group's step of the start-up (and initialises them, for
  // groups that are built in one step).
  std::function<HRESULT(SStartupContext&)> create;
  // The second step of groups built in two: the protocol endpoints are created early and initialised
  // once the PBX endpoint and the other endpoints are in place; the CDR manager's writing is set up
  // from the global configuration after the operation mode is known.
  std::function<HRESULT(SStartupContext&)> initialise;
  // The standalone server starts serving, or a server of a standby pair turns active: logins and
  // calls on, endpoints enabled.
  std::function<void(SStartupContext&)> enable;
  // A server of a standby pair turns passive: logins and calls off, every call dropped, endpoints
  // disabled.
  std::function<void(SStartupContext&)> disable;
  // Stop (service control thread): quiet the component (calls and logins off, clients told, clean-up).
  std::function<void(bool shutdown)> stop;
  // Teardown, first phase where the order asks for one (gatekeeper shutdown, standby threads told to
  // stop, the compressor's timer stopped).
  std::function<void()> shutdown;
  // Teardown: releases what create built, waiting for the component's own threads.
  std::function<void()> release;
  // A change of the global configuration touched the group's values: apply them again.
  std::function<HRESULT(SStartupContext&)> reinit;
  // A text the start-up traces (the gatekeeper's SIP realm).
  std::function<std::wstring()> describe;
};

// Registers (or, with empty hooks, clears) the hooks of a group; the last registration wins.
void RegisterComponent(SComponentGroup group, SComponentHooks hooks);
void UnregisterComponent(SComponentGroup group);
// A copy of the group's hooks; empty when the group is not part of this build.
SComponentHooks GetComponentHooks(SComponentGroup group);
bool IsComponentPresent(SComponentGroup group);

// For a subsystem library: `static Srv::SComponentRegistration reg(Srv::SComponentGroup::X, {...});`
// The library is then linked whole (tarvo_add_subsystem in CMake): nothing refers to the object file
// that holds the registration, and a plain static link would leave it out.
struct SComponentRegistration {
  SComponentRegistration(SComponentGroup group, SComponentHooks hooks) { RegisterComponent(group, std::move(hooks)); }
};

// The transports through which programs outside the server reach its objects. The start-up starts
// them once the server's class objects are registered; a stop closes them before anything else is
// quieted, and the teardown before the class objects are revoked. `stop` may be called more than once.
// A stop first closes only the listeners (`closeListeners`, when given), so that the connected clients
// still receive what the quieting sends them (the server-down event), and closes the connections after.
struct SRemoteAccessHooks {
  std::function<HRESULT(SStartupContext&)> start;
  std::function<void()> stop;
  std::function<void()> closeListeners;
};
void RegisterRemoteAccess(SRemoteAccessHooks hooks);
SRemoteAccessHooks GetRemoteAccessHooks();
struct SRemoteAccessRegistration {
  explicit SRemoteAccessRegistration(SRemoteAccessHooks hooks) { RegisterRemoteAccess(std::move(hooks)); }
};

}  // namespace Srv
