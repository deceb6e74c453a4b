// Identity of this machine: its computer name, its DNS domain and a domain controller found through
// the domain's DNS service records.
#pragma once

#include <string>
#include <vector>

#include "com/HResult.h"

namespace Srv::TarvoSecUtil {

// The domain part of this host's full name (after the first dot of the host name, or of the name the
// resolver gives for it). On failure the name is unchanged and the failure traced.
void GetDomainDNSName(std::wstring& name);
// The host name up to its first dot, without case change. On failure the name is unchanged and the
// failure traced.
void GetComputerName(std::wstring& name);
// The target of the best "_ldap._tcp.dc._msdcs.<domain>" service record (lowest priority, then
// highest weight); HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN) when there is no domain or no record.
HRESULT GetAnyDCName(std::wstring& name);

// The domain of a full host name: what follows its first dot; false when there is none.
bool DomainOfHostName(const std::string& fullName, std::string& domain);
// The best service record's target from a DNS answer message; false when it holds none.
bool BestServiceTarget(const unsigned char* message, int length, std::string& target);

}  // namespace Srv::TarvoSecUtil
