/*
 * Checks how a STUN message is written, validated and searched, using messages built through the
 * class as well as ones assembled from raw bytes. Header and Append lay out the bytes by hand,
 * independently of the class, and FromBytes loads them, so a test can give a message lengths that
 * contradict its real size. The cases then check that Validate refuses such messages and that
 * lookups and the attribute walk stay inside the array even when it does.
 */
#include "velklib/StunMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Tools::SSTUNMessage;

namespace {

const unsigned char tid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A message made of raw bytes, as a datagram would leave it.
SSTUNMessage FromBytes(const std::vector<unsigned char>& bytes) {
  SSTUNMessage m;
  // The size is set first because it makes the room that the copy fills. Empty input skips the
  // copy, as memcpy must not get a null pointer even for zero bytes.
  m.SetSize(static_cast<int>(bytes.size()));
  if (!bytes.empty()) memcpy(m.GetPointer(0), bytes.data(), bytes.size());
  return m;
}

// The length is what the header claims, not what follows it; nothing here or in Append compares
// the two.
std::vector<unsigned char> Header(int type, int length) {
  std::vector<unsigned char> b(20, 0);
  b[0] = static_cast<unsigned char>(type >> 8);
  b[1] = static_cast<unsigned char>(type);
  b[2] = static_cast<unsigned char>(length >> 8);
  b[3] = static_cast<unsigned char>(length);
  memcpy(b.data() + 4, tid, 16);
  return b;
}

// Leaves the header's length field as it is, so the caller must claim the total in advance: four
// bytes plus the value for each attribute.
void Append(std::vector<unsigned char>& b, int type, std::vector<unsigned char> value) {
  b.push_back(static_cast<unsigned char>(type >> 8));
  b.push_back(static_cast<unsigned char>(type));
  b.push_back(static_cast<unsigned char>(value.size() >> 8));
  b.push_back(static_cast<unsigned char>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

TEST(SSTUNMessage, HeaderAndAttributesAreWrittenInNetworkOrder) {
  SSTUNMessage m(SSTUNMessage::BindingRequest, tid);
  ASSERT_EQ(20, m.GetSize());
  EXPECT_EQ(1, m.GetType());
  EXPECT_EQ(0, m.GetMessageLength());
  EXPECT_EQ(0, memcmp(m.GetTransactionId(), tid, 16));
  EXPECT_TRUE(m.Validate());

  // Type 3, length 4, and a value of 6, which combines the flag bits 4 and 2.
  const unsigned char change[8] = {0, 3, 0, 4, 0, 0, 0, 6};
  // Type 1, length 8, family 1, then port 0x0D96 = 3478 and address 10.0.0.7.
  const unsigned char mapped[12] = {0, 1, 0, 8, 0, 1, 0x0D, 0x96, 10, 0, 0, 7};
  EXPECT_TRUE(m.AddAttribute(change));
  EXPECT_TRUE(m.SetAttribute(mapped));
  EXPECT_FALSE(m.SetAttribute(change)) << "a second attribute of one type is not added";
  // 20 header bytes + 8 + 12 = 40; the length field counts the attributes only, hence 20.
  ASSERT_EQ(40, m.GetSize());
  EXPECT_EQ(20, m.GetMessageLength());
  EXPECT_EQ(0, memcmp(m.GetPointer(0) + 20, change, 8));
  EXPECT_EQ(0, memcmp(m.GetPointer(0) + 28, mapped, 12));
  EXPECT_TRUE(m.Validate());

  uint32_t address = 0;
  unsigned short port = 0;
  ASSERT_TRUE(m.GetAddressAttribute(SSTUNMessage::MappedAddress, address, port));
  EXPECT_EQ(3478, port);
  // The address stays in network order, so its bytes are compared in memory, which holds on any
  // host byte order.
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&address);
  EXPECT_EQ(10, a[0]);
  EXPECT_EQ(7, a[3]);
  EXPECT_FALSE(m.GetAddressAttribute(SSTUNMessage::ChangedAddress, address, port));
  // GetAttribute returns the start of the attribute's own header, not of its value.
  EXPECT_EQ(m.GetPointer(0) + 20, m.GetAttribute(SSTUNMessage::ChangeRequest));
}

TEST(SSTUNMessage, RandomTransactionIdsDifferAndKeepTheLength) {
  SSTUNMessage a = SSTUNMessage::MakeBindingRequest(SSTUNMessage::ChangePortFlag);
  SSTUNMessage b = SSTUNMessage::MakeBindingRequest(SSTUNMessage::ChangePortFlag);
  EXPECT_NE(0, memcmp(a.GetTransactionId(), b.GetTransactionId(), 16));
  EXPECT_EQ(8, a.GetMessageLength());
  // Index 7 is the last value byte: four header bytes, then a four-byte big-endian value.
  EXPECT_EQ(2, a.GetAttribute(SSTUNMessage::ChangeRequest)[7]);
  a.SetHeader(SSTUNMessage::BindingResponse, tid);
  EXPECT_EQ(8, a.GetMessageLength()) << "SetHeader leaves the length field alone";
  EXPECT_EQ(0x0101, a.GetType());
}

TEST(SSTUNMessage, ValidateAcceptsOnlyExactAttributeLengths) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool valid;
  };
  std::vector<Case> cases;
  cases.push_back({"0 bytes", {}, false});
  {
    auto b = Header(0x0101, 0);
    b.resize(19);
    cases.push_back({"19 bytes", b, false});
  }
  cases.push_back({"20 bytes, length 0", Header(0x0101, 0), true});
  cases.push_back({"20 bytes claiming 12", Header(0x0101, 12), false});
  {
    auto b = Header(0x0101, 12);
    Append(b, 1, {0, 1, 0, 0});  // 8 attribute bytes where the header claims 12
    cases.push_back({"length 12, 8 attribute bytes", b, false});
  }
  {
    auto b = Header(0x0101, 12);
    Append(b, 1, {0, 1, 0x12, 0x34, 1, 2, 3, 4});
    cases.push_back({"length 12, one 12-byte attribute", b, true});
  }
  {
    auto b = Header(0x0101, 8);
    // The attribute takes 4 + 8 = 12 bytes, although the header allows 8.
    Append(b, 1, {0, 1, 0x12, 0x34, 1, 2, 3, 4});  // attribute runs past the length field
    cases.push_back({"attribute longer than the length field", b, false});
  }
  {
    auto b = Header(0x0101, 4);
    Append(b, 0x8022, std::vector<unsigned char>(0xFFF0, 'x'));  // value length far past the datagram
    // Cuts the datagram short while the attribute still claims 65520 value bytes.
    b.resize(1000);
    cases.push_back({"1000 bytes, attribute claims 65520", b, false});
  }
  {
    auto b = Header(0x0101, 0xFFFF);
    b.resize(1000, 0);
    cases.push_back({"1000 bytes, length 65535", b, false});
  }
  {
    auto b = Header(0x0101, 980);
    while (b.size() < 1000) Append(b, 0x8000, std::vector<unsigned char>(16, 0));
    // 49 attributes of 20 bytes fill the claimed 980 exactly.
    cases.push_back({"1000 bytes of exact attributes", b, true});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTUNMessage m = FromBytes(c.bytes);
    EXPECT_EQ(c.valid, m.Validate());
    // Whatever the message claims, the attribute walk stays inside the array.
    uint32_t address;
    unsigned short port;
    // No case contains this attribute type, so the lookup has to search to the end and fail, in
    // valid and invalid messages alike.
    EXPECT_FALSE(m.GetAddressAttribute(SSTUNMessage::ChangedAddress, address, port));
    int walked = 0;
    // The bound of 1000 stops a walk that no longer advances; the longest valid case has 49
    // attributes.
    for (const unsigned char* a = m.GetFirstAttribute(); a && walked < 1000; a = m.GetNextAttribute(a)) {
      ASSERT_TRUE(m.IsValidAttributePointer(a));
      ++walked;
    }
    EXPECT_LT(walked, 1000);
  }
}

TEST(SSTUNMessage, AddressAttributesOfTheWrongShapeAreIgnored) {
  for (auto value : std::vector<std::vector<unsigned char>>{
           {0, 1, 0x12, 0x34},                    // too short
           {0, 2, 0x12, 0x34, 1, 2, 3, 4},        // not IPv4
       }) {
    // The claimed length matches, so the message itself is valid and only the attribute's shape
    // can cause the refusal.
    auto b = Header(0x0101, static_cast<int>(value.size()) + 4);
    Append(b, SSTUNMessage::MappedAddress, value);
    SSTUNMessage m = FromBytes(b);
    ASSERT_TRUE(m.Validate());
    uint32_t address;
    unsigned short port;
    EXPECT_FALSE(m.GetAddressAttribute(SSTUNMessage::MappedAddress, address, port));
  }
}

TEST(SSTUNMessage, PointersOutsideTheArrayAreNotValid) {
  SSTUNMessage m(SSTUNMessage::BindingRequest, tid);
  const unsigned char* p = m.GetPointer(0);
  EXPECT_FALSE(m.IsValidAttributePointer(nullptr));
  EXPECT_FALSE(m.IsValidAttributePointer(p));        // inside the header
  // The array is exactly 20 bytes long, so this is its end.
  EXPECT_FALSE(m.IsValidAttributePointer(p + 20));   // no room for an attribute header
  EXPECT_EQ(nullptr, m.GetFirstAttribute());
  SSTUNMessage empty;
  EXPECT_FALSE(empty.Validate());
  EXPECT_EQ(nullptr, empty.GetAttribute(1));
  EXPECT_EQ(nullptr, empty.GetTransactionId());
}

}  // namespace
