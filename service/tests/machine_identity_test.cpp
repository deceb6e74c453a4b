/*
 * Checks how a domain, a computer name and the preferred server of a DNS answer are worked out.
 * The first two start from host names. For the third, small helpers build an answer byte by byte,
 * which is then parsed whole, without records and cut short at each length.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "service/MachineIdentity.h"
#include "velklib/Hive.h"

namespace {

using namespace Srv::TarvoSecUtil;

TEST(MachineIdentity, DomainOfHostName) {
  // One trailing dot is ignored. A name has no domain if nothing follows the first dot ("pbx.") or
  // nothing precedes it (".example.com").
  struct Case {
    const char* name;
    const char* domain;  // null: none
  } cases[] = {{"pbx.example.com", "example.com"}, {"pbx.example.com.", "example.com"}, {"a.b", "b"},
               {"pbx", nullptr}, {"pbx.", nullptr}, {".example.com", nullptr}, {"", nullptr}};
  for (const Case& c : cases) {
    // A marker value: on failure the output must stay as it was.
    std::string domain = "unchanged";
    EXPECT_EQ(DomainOfHostName(c.name, domain), c.domain != nullptr) << c.name;
    EXPECT_EQ(domain, c.domain ? c.domain : "unchanged") << c.name;
  }
}

TEST(MachineIdentity, ComputerNameIsTheHostsFirstLabel) {
  // The extra zero byte keeps the name terminated even if gethostname fills the whole length it is
  // given.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, HOST_NAME_MAX), 0);
  std::string expected(host);
  // Without a dot, find gives npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.'));
  std::wstring name = L"unchanged";
  GetComputerName(name);
  EXPECT_EQ(Tools::Plat::WideToUtf8(name), expected);
}

// A DNS answer: header, one question, then SRV records (priority, weight, port, target).
struct SrvRecord {
  unsigned priority, weight;
  std::string target;
};

// Writes each label behind its length byte and ends with a zero byte: "a.b" becomes 1 'a' 1 'b' 0.
// Labels must stay below 64 bytes, as the top two bits of a length byte mark a pointer.
void PutName(std::vector<unsigned char>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<unsigned char>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}
void Put16(std::vector<unsigned char>& m, unsigned v) {
  // High byte first, as DNS wants it: 389 becomes 1, 133.
  m.push_back(static_cast<unsigned char>(v >> 8));
  m.push_back(static_cast<unsigned char>(v));
}

std::vector<unsigned char> Answer(const std::vector<SrvRecord>& records) {
  std::vector<unsigned char> m;
  // Six 16-bit fields make a header of 12 bytes, so the question's name starts at offset 12. The
  // compressed names below point there.
  Put16(m, 0x1234);
  Put16(m, 0x8180);
  Put16(m, 1);
  Put16(m, static_cast<unsigned>(records.size()));
  Put16(m, 0);
  Put16(m, 0);
  PutName(m, "_ldap._tcp.dc._msdcs.example.com");
  Put16(m, 33);
  Put16(m, 1);
  for (const SrvRecord& r : records) {
    m.push_back(0xC0);  // the question's name, compressed
    m.push_back(12);
    Put16(m, 33);
    Put16(m, 1);
    Put16(m, 0);
    Put16(m, 600);
    // Built apart, because its length has to be written before it.
    std::vector<unsigned char> data;
    Put16(data, r.priority);
    Put16(data, r.weight);
    Put16(data, 389);
    PutName(data, r.target);
    Put16(m, static_cast<unsigned>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

TEST(MachineIdentity, BestServiceRecord) {
  std::string target;
  // dc2 loses on priority, 10 against 0, whatever its weight. dc1 and dc3 tie at 0, and weight 50
  // beats 1.
  std::vector<unsigned char> m = Answer({{10, 5, "dc2.example.com"}, {0, 1, "dc1.example.com"}, {0, 50, "dc3.example.com"}});
  ASSERT_TRUE(BestServiceTarget(m.data(), static_cast<int>(m.size()), target));
  EXPECT_EQ(target, "dc3.example.com") << "lowest priority, then highest weight";

  m = Answer({});
  EXPECT_FALSE(BestServiceTarget(m.data(), static_cast<int>(m.size()), target));
  m = Answer({{0, 0, "dc1.example.com"}});
  // The only record ends with the message's last byte, so every shorter length cuts into something
  // the parser needs.
  for (size_t cut = 0; cut < m.size(); ++cut)
    EXPECT_FALSE(BestServiceTarget(m.data(), static_cast<int>(cut), target)) << cut << " bytes";
  EXPECT_FALSE(BestServiceTarget(nullptr, 100, target));
}

}  // namespace
