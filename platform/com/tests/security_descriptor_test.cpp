#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "com/SecurityDescriptor.h"
#include "com/Sid.h"

namespace {

using Com::SSecurityDescriptor;
using Com::SSid;

TEST(Sid, ParseTable) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  } cases[] = {
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-1-0", "S-1-1-0"},
      {"S-1-22-1-4294967295", "S-1-22-1-4294967295"},
      {"S-1-0xFF-1", "S-1-255-1"},
      {"S-1-0x100000000-5", "S-1-0x000100000000-5"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"BA", "S-1-5-32-544"},
      {"au", "S-1-5-11"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // 16 sub-authorities
      {"S-2-5-1", nullptr},                                        // revision
      {"S-1-5", nullptr},                                          // no sub-authority
      {"S-1-5-", nullptr},
      {"S-1--5-1", nullptr},
      {"S-1-5-4294967296", nullptr},       // sub-authority overflow
      {"S-1-281474976710656-1", nullptr},  // authority beyond six bytes
      {"S-1-5-1a", nullptr},
      {"S-1-5-+1", nullptr},
      {"S-1-5--1", nullptr},
      {" S-1-5-1", nullptr},
      {"X-1-5-1", nullptr},
      {"", nullptr},
      {"BAX", nullptr},
  };
  for (const Case& c : cases) {
    SSid sid = Com::SidEveryone();
    const bool ok = SSid::Parse(std::string_view(c.text), sid);
    EXPECT_EQ(ok, c.canonical != nullptr) << c.text;
    EXPECT_EQ(sid.ToString(), c.canonical ? c.canonical : "S-1-1-0") << c.text << " (unchanged on failure)";
    std::string narrow(c.text);
    SSid wide;
    EXPECT_EQ(Com::ConvertStringSidToSid(std::wstring(narrow.begin(), narrow.end()), wide),
              c.canonical ? ERROR_SUCCESS : ERROR_INVALID_SID)
        << c.text;
  }
  uid_t uid = 0;
  gid_t gid = 0;
  EXPECT_TRUE(SSid::UnixUser(1234).IsUnixUser(&uid));
  EXPECT_EQ(uid, 1234u);
  EXPECT_FALSE(SSid::UnixUser(1234).IsUnixGroup(&gid));
  EXPECT_EQ(SSid::UnixGroup(77).ToString(), "S-1-22-2-77");
  EXPECT_EQ(SSid().ToString(), "");
}

SSecurityDescriptor Sample() {
  SSecurityDescriptor sd;
  sd.owner = SSid::UnixUser(1000);
  sd.group = SSid::UnixGroup(1000);
  sd.AddDenied(SSid::UnixUser(1001), 1);
  sd.AddAllowed(Com::SidAuthenticatedUsers(), 7, Com::AceFlagContainerInherit);
  return sd;
}

TEST(SecurityDescriptorBlob, RoundTrips) {
  std::vector<SSecurityDescriptor> descriptors(4);
  descriptors[0] = Sample();
  descriptors[1].owner = Com::SidBuiltinAdministrators();  // owner only, no DACL
  descriptors[2].SetDacl({});                             // an empty DACL is not a missing one
  // descriptors[3]: nothing at all
  for (const SSecurityDescriptor& sd : descriptors) {
    std::vector<uint8_t> blob = sd.Serialize();
    SSecurityDescriptor back;
    std::string reason;
    ASSERT_TRUE(SSecurityDescriptor::Parse(blob, back, &reason)) << reason;
    EXPECT_EQ(back, sd);
    EXPECT_EQ(back.Serialize(), blob);
  }
  EXPECT_TRUE(descriptors[2].HasDacl());
  EXPECT_FALSE(descriptors[3].HasDacl());
}

// The sample's layout: header 12, owner at 12 (2 + 13), group at 27 (2 + 13), entry count at 42,
// first entry at 44 (type, flags, mask, SID length at 50, SID text from 52).
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void FixTotal(std::vector<uint8_t>& b) {
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(b.size() >> (8 * i));
}

TEST(SecurityDescriptorBlob, RefusesBadBlobs) {
  const std::vector<uint8_t> good = Sample().Serialize();
  ASSERT_EQ(good[42], 2);  // the layout the cases rely on
  ASSERT_EQ(good[50], 13);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header only half there", [](auto& b) { b.resize(6); }},
      {"wrong magic", [](auto& b) { b[0] = 'X'; }},
      {"version 0", [](auto& b) { Put16(b, 4, 0); }},
      {"version 2", [](auto& b) { Put16(b, 4, 2); }},
      {"unknown control bit", [](auto& b) { Put16(b, 6, 0x0F); }},
      {"total one too large", [](auto& b) { b[8] = static_cast<uint8_t>(b[8] + 1); }},
      {"total one too small", [](auto& b) { b[8] = static_cast<uint8_t>(b[8] - 1); }},
      {"truncated, total adjusted", [](auto& b) { b.resize(b.size() - 3); FixTotal(b); }},
      {"cut inside the owner", [](auto& b) { b.resize(20); FixTotal(b); }},
      {"owner length lies high", [](auto& b) { Put16(b, 12, 200); }},
      {"owner length lies by one", [](auto& b) { Put16(b, 12, 14); }},
      {"owner length zero", [](auto& b) { Put16(b, 12, 0); }},
      {"entry count lies high", [](auto& b) { Put16(b, 42, 3); }},
      {"entry count lies low", [](auto& b) { Put16(b, 42, 1); }},
      {"entry count huge", [](auto& b) { Put16(b, 42, 0xFFFF); }},
      {"entry SID length lies", [](auto& b) { Put16(b, 50, 60); }},
      {"unknown entry type", [](auto& b) { b[44] = 2; }},
      {"malformed SID", [](auto& b) { b[52 + 5] = 'x'; }},
      {"SID not in canonical form", [](auto& b) { b[52] = 's'; }},
      {"trailing byte, total adjusted", [](auto& b) { b.push_back(0); FixTotal(b); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = good;
    c.change(blob);
    SSecurityDescriptor out;
    out.owner = Com::SidEveryone();
    std::string reason;
    EXPECT_FALSE(SSecurityDescriptor::Parse(blob, out, &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(out.owner, Com::SidEveryone()) << c.what << ": output changed";
    EXPECT_FALSE(Com::IsValidSecurityDescriptorBlob(blob.data(), blob.size())) << c.what;
  }
  // Every shorter prefix is refused as well.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> blob(good.begin(), good.begin() + static_cast<long>(n));
    if (blob.size() >= 12) FixTotal(blob);
    SSecurityDescriptor out;
    EXPECT_FALSE(SSecurityDescriptor::Parse(blob, out)) << n << " bytes";
  }
  SSecurityDescriptor out;
  EXPECT_FALSE(SSecurityDescriptor::Parse(nullptr, 10, out)) << "null data";
}

TEST(SecurityDescriptorBlob, InvalidDescriptorsDoNotSerialize) {
  SSecurityDescriptor sd;
  sd.AddAllowed(SSid(), 1);
  EXPECT_FALSE(sd.IsValid());
  EXPECT_TRUE(sd.Serialize().empty());
}

}  // namespace
