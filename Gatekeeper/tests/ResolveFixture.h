// Address resolution over the demo store with devices logged on through the real logins, and tables
// of cases: every row starts from a fresh store, names its label when it fails, and states what the
// resolution answers and leaves in the record.
#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Gatekeeper/Bandwidth.h"
#include "Gatekeeper/ResolveAddressParamsImpl.h"
#include "GkFixture.h"

namespace gktest {

using Record = VkGk::SResolveAddressParamsImpl;
namespace RR = VkTCL::ResolveResults;

// A media offer of codec-only channels, in the order given.
inline VkTCL::SMediaChannelInfoList Offer(std::initializer_list<int> codecs) {
  VkTCL::SMediaChannelInfoList list;
  for (int codec : codecs) list.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, codec));
  return list;
}

inline std::string Narrow(const std::wstring& text) { return SConfigStore::ToUtf8(text); }

class ResolveTest : public GkTest {
public:
  struct Row;
  using GkTest::ExecOther;
  using GkTest::Register;
  using GkTest::Trace;
  using GkTest::gk;
  using GkTest::cache;
  using GkTest::FailNext;

  // Logs a device on by its SIP name (no digest in these tests); null and a test failure otherwise.
  SDeviceImpl* Sip(const wchar_t* name, const char* ip = "10.0.0.5", int type = DeviceType::SIPClient) {
    SDeviceImpl* device = Register(type, ip);
    int entityType = 0, entityId = 0;
    if (!device || device->RegisterSIP(name, entityType, entityId) != 0) {
      ADD_FAILURE() << "no login for " << Narrow(name) << Trace();
      return nullptr;
    }
    return device;
  }
  // A desk phone logged on by its user's PIN.
  SDeviceImpl* Pin(const wchar_t* pin, const char* ip) {
    SDeviceImpl* device = Register(DeviceType::Phone, ip);
    int userId = 0;
    if (!device || device->RegisterUserPIN(pin, pin, userId) != 0) {
      ADD_FAILURE() << "no PIN login" << Trace();
      return nullptr;
    }
    return device;
  }
  SDeviceImpl* Trunk(int id = 1, const char* ip = "10.0.1.1") {
    return Sip(id == 1 ? L"tarvo-trunk" : L"tarvo-trunk2", ip);
  }

  // A record for a call from `caller` (also the dialing device) with its user's number.
  Record* NewRecord(SDeviceImpl* caller, const std::wstring& called, bool complete = true,
                    const VkTCL::SMediaChannelInfoList& offer = Offer({2, 4})) {
    auto* record = static_cast<Record*>(gk->CreateResolveAddrParams(0x1234, nullptr, __FILE__, __LINE__));
    records.push_back(record);
    record->SetCallingDevice(caller);
    record->SetDialingDevice(caller);
    const std::wstring own = caller ? OwnNumber(caller) : std::wstring();
    record->SetCallingAddress(VkTCL::SAddressParams(own, true));
    record->SetDialingAddress(VkTCL::SAddressParams(own, true));
    record->SetCalledAddress(VkTCL::SAddressParams(called, complete));
    record->SetOrigMediaInfo(offer);
    return record;
  }

  // The first internal number of the device's user, empty for other logins.
  std::wstring OwnNumber(SDeviceImpl* device) {
    int type = 0, id = 0;
    if (device->GetEntity(type, id) != 0 || type != 1) return std::wstring();
    auto numbers = cache->GetUsrID(id, false).get_InternalNumberEntryCollection();
    return numbers.get_Count() > 0 ? numbers.get_Item(0).get_Number() : std::wstring();
  }

  // The resolved devices as "name/ip" of their logins, joined by blanks.
  static std::string Devices(Record& record) {
    std::string out;
    for (const auto& entry : record.GetRslvdDevs()) {
      auto* device = static_cast<SDeviceImpl*>(entry.GetDevice());
      if (!out.empty()) out += ' ';
      out += Narrow(device->GetEntityName());
      out += '/';
      out += device->GetIPAddress().AddressAsString();
    }
    return out;
  }

  void TearDown() override {
    for (Record* record : records) VK_DECREF(record);
    records.clear();
    GkTest::TearDown();
  }

  // Starts the gatekeeper with the demo's users free of SIP digests and trunks logged on by name.
  void StartResolving() {
    ExecOther("UPDATE GlobalConfig SET SIPAuthMode = 0; UPDATE Port SET SIPAuthMode = 0;");
    StartGk();
  }

  void Run(const std::vector<Row>& rows);

  // Ends a row on a running gatekeeper: its records and devices go, calls and logins are on again.
  void ReleaseRow() {
    for (Record* record : records) VK_DECREF(record);
    records.clear();
    for (SDeviceImpl* device : held) {
      gk->ReleaseDevice(device);
      VK_DECREF(device);
    }
    held.clear();
    gk->EnableCalls(1);
    gk->EnableLogins(1);
    trace.Clear();
  }

  std::vector<Record*> records;
};

// One case: what to change in the store before the start, the devices and record to make, the result
// expected and what the record must hold afterwards (the check returns "" or what is wrong).
struct ResolveTest::Row {
  const char* label;
  std::function<void(ResolveTest&)> prepare;
  std::function<int(ResolveTest&, std::string& detail)> run;
  int expected;
};

inline void ResolveTest::Run(const std::vector<Row>& rows) {
  // A row that changes nothing in the store reuses the running store and gatekeeper of the row
  // before it when that one did not change the store either: only its devices and records go.
  bool reusable = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (reusable && !row.prepare) {
      ReleaseRow();
    } else {
      TearDown();
      held.clear();
      gk = nullptr;
      events.clear();
      trace.Clear();
      SetUp();
      if (row.prepare) row.prepare(*this);
      StartResolving();
    }
    reusable = !row.prepare;
    std::string detail;
    const int result = row.run(*this, detail);
    EXPECT_EQ(result, row.expected) << row.label;
    EXPECT_EQ(detail, "") << row.label;
    if (HasFailure() && std::getenv("RESOLVE_TRACE")) std::cerr << Trace();
  }
}

// A resolution of `called` by `caller`; the record stays with the test.
inline int Resolve(ResolveTest& t, Record*& record, SDeviceImpl* caller, const std::wstring& called,
                   bool complete = true, VkTCL::SBandwidthAllocations* allocations = nullptr) {
  record = t.NewRecord(caller, called, complete);
  return t.gk->ResolveAddress(record, allocations);
}

// Collects the differences of one row: Expect(detail, "field", actual, wanted).
template <class A, class B>
void Expect(std::string& detail, const char* field, const A& actual, const B& wanted) {
  if (!(actual == wanted)) {
    std::ostringstream out;
    out << field << " is '" << actual << "', not '" << wanted << "'; ";
    detail += out.str();
  }
}
inline void Expect(std::string& detail, const char* field, const std::vector<int>& actual,
                   const std::vector<int>& wanted) {
  const auto text = [](const std::vector<int>& values) {
    std::ostringstream out;
    VkGk::WriteIntList(out, values);
    return out.str();
  };
  Expect(detail, field, text(actual), text(wanted));
}
inline void Expect(std::string& detail, const char* field, const std::wstring& actual, const std::wstring& wanted) {
  Expect(detail, field, Narrow(actual), Narrow(wanted));
}
inline void Expect(std::string& detail, const char* field, const std::wstring& actual, const wchar_t* wanted) {
  Expect(detail, field, Narrow(actual), Narrow(wanted));
}

}  // namespace gktest
