// Security descriptors: an optional owner and primary group, and an optional DACL of allow and deny
// entries (SID and access mask). Stored as a versioned, length-checked blob (the "self-relative"
// form of the server's settings); the object itself is the "absolute" form.
//
// Blob, little-endian:
//   "TvSD"  u16 version (1)  u16 control (1 owner, 2 group, 4 DACL)  u32 total length
//   [owner: u16 length, SID text]  [group: u16 length, SID text]
//   [DACL: u16 count, count x (u8 type, u8 flags, u32 mask, u16 length, SID text)]
// Every length must fit what follows and the total must be exact; anything else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/Sid.h"

namespace Com {

enum : uint8_t { AceTypeAllowed = 0, AceTypeDenied = 1 };
// Entry flags: an inherit-only entry does not take part in access checks of the object itself.
enum : uint8_t {
  AceFlagObjectInherit = 0x01, AceFlagContainerInherit = 0x02, AceFlagNoPropagate = 0x04, AceFlagInheritOnly = 0x08
};

struct SAce {
  uint8_t type = AceTypeAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  SSid sid;

  friend bool operator==(const SAce& a, const SAce& b) {
    return a.type == b.type && a.flags == b.flags && a.mask == b.mask && a.sid == b.sid;
  }
};

class SSecurityDescriptor {
public:
  static constexpr uint16_t BlobVersion = 1;

  std::optional<SSid> owner;
  std::optional<SSid> group;

  // Without a DACL ("null DACL") the descriptor names nobody; see AccessCheck for what that admits.
  bool HasDacl() const { return hasDacl; }
  const std::vector<SAce>& GetDacl() const { return dacl; }
  std::vector<SAce>& GetDacl() { return dacl; }
  void SetDacl(std::vector<SAce> entries) {
    dacl = std::move(entries);
    hasDacl = true;
  }
  void ClearDacl() {
    dacl.clear();
    hasDacl = false;
  }
  // Appends an entry (and creates an empty DACL first when there was none).
  void AddAllowed(const SSid& sid, uint32_t mask, uint8_t flags = 0);
  void AddDenied(const SSid& sid, uint32_t mask, uint8_t flags = 0);

  // Every SID valid and every entry of a known type.
  bool IsValid() const;

  // Empty for a descriptor that is not valid.
  std::vector<uint8_t> Serialize() const;
  // False, with the reason when asked, for a blob that is not exactly one valid descriptor; `out` is
  // then unchanged.
  static bool Parse(const void* data, size_t length, SSecurityDescriptor& out, std::string* reason = nullptr);
  static bool Parse(const std::vector<uint8_t>& blob, SSecurityDescriptor& out, std::string* reason = nullptr) {
    return Parse(blob.data(), blob.size(), out, reason);
  }

  friend bool operator==(const SSecurityDescriptor& a, const SSecurityDescriptor& b) {
    return a.owner == b.owner && a.group == b.group && a.hasDacl == b.hasDacl && a.dacl == b.dacl;
  }

private:
  bool hasDacl = false;
  std::vector<SAce> dacl;
};

bool IsValidSecurityDescriptorBlob(const void* data, size_t length);

}  // namespace Com
