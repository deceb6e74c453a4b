// Gathers from the configuration store what the number rules of one user or trunk refer to: location
// codes and prefixes, a trunk's own number ranges and SIP identities, and the replacement rules of the
// number-format profiles and of the trunk's line-out replacements.
#pragma once

#include <string>

#include "config/NumberReplace.h"

namespace CDS {

// Lives for one converter initialisation. Store exceptions pass to the caller.
class SNumReplCDSAdapter {
public:
  SNumReplCDSAdapter(unsigned traceModule, unsigned long traceId);
  SNumReplCDSAdapter(const SNumReplCDSAdapter&) = delete;
  SNumReplCDSAdapter& operator=(const SNumReplCDSAdapter&) = delete;

  virtual ~SNumReplCDSAdapter();
  virtual int GetTrunkID() const { return trunkId; }
  virtual void SetTrunkID(int id);  // clears the user id
  virtual int GetUserID() const { return userId; }
  virtual void SetUserID(int id);  // clears the trunk id
  virtual std::wstring GetPBXRealm() const { return pbxRealm; }
  virtual void SetPBXRealm(const std::wstring& realm) { pbxRealm = realm; }
  virtual bool IsMEMUser() const { return memUser; }
  virtual void SetMEMUser(bool mem) { memUser = mem; }

  // The trunk's data when a trunk id is set, else the user's; the server realm is copied into the
  // data whatever the result.
  bool Fill(SNumReplData& data);
  bool FillFrUsr(SNumReplData& data);
  bool FillFrTrk(SNumReplData& data);
  bool FillLocData(SNumReplData& data, int locationId);
  // kind 0-3: one device rule list (inbound called, inbound calling, outbound called, outbound
  // calling); 4: the profile's rules for all four lists. A profile the store does not know gives false.
  bool FillDvRLst(SNumReplData& data, const std::wstring& profileName, int kind);

  // The process-wide profile names of users with and without the mobile-extension flag.
  static std::wstring GetPBXUserProfileName();
  static std::wstring GetMEMUserProfileName();

private:
  int trunkId = 0;
  int userId = 0;
  std::wstring pbxRealm;
  bool memUser = false;
  unsigned long traceId = 0;
};

}  // namespace CDS
