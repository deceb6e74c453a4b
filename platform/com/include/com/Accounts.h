// Account names of SIDs and SIDs of account names, from the well-known SIDs and the system user
// database. Local accounts carry the computer name as their domain; well-known groups carry
// "NT AUTHORITY", "BUILTIN" or no domain. Only this machine answers: another system name gives
// RPC_S_SERVER_UNAVAILABLE.
#pragma once

#include <string>

#include "com/Sid.h"

namespace Com {

enum SidNameUse : int {
  SidTypeUser = 1, SidTypeGroup = 2, SidTypeDomain = 3, SidTypeAlias = 4, SidTypeWellKnownGroup = 5
};

// The host name up to its first dot, as the system reports it (no case change); empty on failure.
std::wstring LocalComputerName();
// Empty, ".", "localhost" and this host's name (short or full, any case) name this machine.
bool IsLocalSystemName(const std::wstring& system);

// 0, ERROR_NONE_MAPPED or RPC_S_SERVER_UNAVAILABLE; the outputs are set only on success.
long LookupAccountSid(const std::wstring& system, const SSid& sid, std::wstring& name, std::wstring& domain,
                      SidNameUse* use = nullptr);
// "name" or "domain\name"; the domain must be this computer's or the well-known group's own.
long LookupAccountName(const std::wstring& system, const std::wstring& account, SSid& sid, std::wstring& domain,
                       SidNameUse* use = nullptr);

}  // namespace Com
