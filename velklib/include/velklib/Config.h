// Local settings: options of this machine read by section and value name from the registry hives,
// the environment or a profile (INI) file, always with a default.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "velklib/Object.h"

namespace Tools {

class SRegistryKey;

class SConfig : public SObject {
public:
  // Sources: 0 environment, 1 the profile file "WIN.INI" (becomes 5), 2 registry (user hive first,
  // then machine hive), 3 user hive, 4 machine hive, 5 profile file.
  enum : int {
    SourceEnvironment = 0, SourceWinIni = 1, SourceRegistry = 2, SourceUser = 3, SourceMachine = 4,
    SourceProfile = 5
  };

  explicit SConfig(int source);
  SConfig(const std::string& section, int source);
  SConfig(int source, const std::string& application);
  ~SConfig() override;
  SConfig(const SConfig&) = delete;
  SConfig& operator=(const SConfig&) = delete;

  std::string GetString(const std::string& name);
  std::string GetString(const std::string& name, const std::string& def) { return GetStringWithDefault(name, def); }
  std::string GetStringWithDefault(const std::string& name, const std::string& def);
  int GetNumValue(const std::string& name, int def);
  bool GetBool(const std::string& name, bool def);
  // On entry *length is the buffer's size; a smaller buffer gives false and the size needed.
  bool GetBinary(const std::string& name, void* data, unsigned* length);
  bool SetBinary(const std::string& name, const void* data, int length);
  std::list<std::string> GetValueNames();

  // Arms change notification for the section (empty subkey) or a subkey of the key prefix; arm again
  // after every notification.
  bool EnableNotification(const std::string& subkey);
  // A descriptor that becomes readable when the watched key changes (-1 before EnableNotification);
  // Plat::WaitNotifyEvent waits on it and resets it.
  int GetNotificationEvent() const { return notifyEvent; }
  // Waits up to timeoutMs (< 0: without limit) for the notification and resets it.
  bool WaitNotification(int timeoutMs);

  int GetSource() const { return source; }
  const std::wstring& GetSection() const { return section; }
  const std::wstring& GetKeyPath() const { return keyPath; }
  // The registry key of the section, without hive: the key prefix and the section name.
  std::wstring GetSectionKey() const;

private:
  void Init(const std::string& sectionName, int source, const std::string& application);
  bool ReadProfile(const std::string& name, std::string& value);

  std::wstring section;
  int notifyEvent = -1;
  int source = SourceRegistry;
  std::wstring keyPath;
  std::unique_ptr<SRegistryKey> notifyKey;
};

}  // namespace Tools
