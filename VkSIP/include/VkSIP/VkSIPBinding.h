// The registration of one SIP device as the calls read it: the Contact addresses and transport of the
// last accepted REGISTER, the registered user and domain, the device's address, its user agent with the
// device strings taken from it, and the two flags of the maker's own clients. Reference counted; a
// device registered through SIP keeps its binding in its context (VkTCL::SDevice::GetContext).
#pragma once

#include <string>
#include <vector>

#include "sipstack/NameAddr.h"
#include "sipstack/ParserContainer.h"
#include "velklib/Address.h"
#include "velklib/Object.h"

namespace VkSIP {

class VkSIPBinding : public Tools::SObject, public Tools::SRefCnt {
public:
  VkSIPBinding() = default;
  VkSIPBinding(const VkSIPBinding&) = delete;
  VkSIPBinding& operator=(const VkSIPBinding&) = delete;

  // Manufacturer, product type and firmware version as taken from the User-Agent.
  void GetDeviceStrings(std::wstring& outManufacturer, std::wstring& outProduct, std::wstring& outVersion) const {
    outManufacturer = manufacturer;
    outProduct = productType;
    outVersion = firmwareVersion;
  }
  // The user agent names the maker's client line manager.
  bool IsDexor() const { return isLineManager; }
  // The device is the maker's K742 desk phone.
  bool IsSIPVelkPhone() const { return isVelkPhone; }
  std::vector<sipstack::NameAddr> GetContacts() const { return {contacts.begin(), contacts.end()}; }
  int GetTransportType() const { return transportType; }
  const Tools::SIpAddress& GetDeviceAddress() const { return deviceAddress; }

  sipstack::ParserContainer<sipstack::NameAddr> contacts;
  int transportType = 1;  // 2: the REGISTER came over TCP
  std::wstring registeredUser;
  std::wstring registeredDomain;
  std::wstring manufacturer;
  std::wstring productType;
  std::wstring firmwareVersion;
  Tools::SIpAddress deviceAddress{0u};
  std::wstring userAgentText;
  bool isLineManager = false;
  bool isVelkPhone = false;
};

}  // namespace VkSIP
