// The configuration of one registered user or trunk as the protocol endpoints see it: SIP credentials,
// the T.38 flag, the user's internal numbers and a few user fields, copied from the configuration store
// when the configuration is made. Reference counted; the creator takes the first reference.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VkTCL/Config.h"

namespace VkGk {

class SEntityConfigImpl;

// The configurations handed out and still held by a caller, one an entity (type and id): the calls of
// one user or trunk share one object while the store gives the same values. The table keeps a
// reference of its own, and an entry goes as soon as that reference is the only one left, so the
// table holds what calls hold and nothing after they ended: configurations left behind by a peak of
// calls would keep, scattered among the pages the calls used, memory the process could give back.
struct SSharedEntityConfigs {
  using Key = std::pair<int, int>;
  std::mutex lock;
  std::map<Key, SEntityConfigImpl*> entries;  // one reference each; guarded by lock

  // Drops the entry of `key` when it is `config` and only the table holds it. `config` is only
  // compared: it may be gone already.
  void Forget(Key key, const SEntityConfigImpl* config);
  size_t Size();
};

class SEntityConfigImpl : public VkTCL::SEntityConfig {
public:
  SEntityConfigImpl() = default;

  // When the count falls to one and the configuration is in a table, the table's reference may be
  // the last: the table is told.
  int DecRef(const char* file, int line) override;
  // The table takes the configuration in; before any other thread sees it.
  void SharedIn(std::shared_ptr<SSharedEntityConfigs> table, SSharedEntityConfigs::Key key) {
    sharedIn = std::move(table);
    sharedKey = key;
  }

  const std::vector<std::wstring>& GetInternalNumbers() const override { return internalNumbers; }
  void SetInternalNumbers(const std::vector<std::wstring>& numbers) override { internalNumbers = numbers; }
  bool GetCodecT38() const override { return codecT38; }
  void SetCodecT38(bool value) override { codecT38 = value; }
  const std::wstring& GetSIPUserID() const override { return sipUserId; }
  void SetSIPUserID(const std::wstring& value) override { sipUserId = value; }
  const std::wstring& GetSIPUsername() const override { return sipUsername; }
  void SetSIPUsername(const std::wstring& value) override { sipUsername = value; }
  const std::wstring& GetSIPPassword() const override { return sipPassword; }
  void SetSIPPassword(const std::wstring& value) override { sipPassword = value; }
  const std::wstring& GetName() const override { return name; }
  void SetName(const std::wstring& value) override { name = value; }
  const std::wstring& GetTarvoPassword() const override { return tarvoPassword; }
  void SetTarvoPassword(const std::wstring& value) override { tarvoPassword = value; }
  bool GetTarvoLoginAllowed() const override { return tarvoLoginAllowed; }
  void SetTarvoLoginAllowed(bool value) override { tarvoLoginAllowed = value; }
  int GetNewVoicemail() const override { return newVoicemail; }
  void SetNewVoicemail(int value) override { newVoicemail = value; }
  // A trunk's SIP realm as "host[:port]": its registrar and proxy, and the host its domain.
  void SetTrunkSIPRealm(const std::wstring& realm) {
    trunk = true;
    trunkRealm = realm;
  }
  void SetTrunkId(int id) { trunkId = id; }
  int GetTrunkId() const override { return trunkId; }
  // A trunk's settings as a SIP link reads them: user, credentials, domain, registrar and proxy from
  // the trunk record, and the caller's number as P-Preferred-Identity beside the trunk's own user in
  // From; false (nothing filled) for a user.
  bool GetSIPSettings(VkTCL::SSIPSettings& settings) const override;
  // For trace lines: the T.38 flag and the SIP identity; the password always shows as "xxx".
  std::wstring Print() const override;
  // Every field equal: either can stand for the other.
  bool SameAs(const SEntityConfigImpl& other) const;

private:
  std::vector<std::wstring> internalNumbers;
  bool codecT38 = false;
  std::wstring sipUserId;
  std::wstring sipUsername;
  std::wstring sipPassword;
  std::wstring name;
  std::wstring tarvoPassword;
  bool tarvoLoginAllowed = false;
  int newVoicemail = 0;
  bool trunk = false;
  int trunkId = 0;
  std::wstring trunkRealm;
  std::shared_ptr<SSharedEntityConfigs> sharedIn;  // set once, before the configuration is shared
  SSharedEntityConfigs::Key sharedKey{};
};

}  // namespace VkGk
