// The resolve record and the number helpers, the resolution's failures and bad input, and sixteen
// threads resolving with location bandwidth at once.
#include <thread>

#include "ResolveFixture.h"

namespace gktest {
namespace {

// The initialiser is run for its effect: it registers the environment during static
// initialisation, before main starts the tests. GoogleTest takes ownership of the object, so it
// must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

using T = ResolveTest;
using PBXCtl::SPBXBandwidthAllocations;
using PBXCtl::SPBXBwLtdCont;

TEST_F(ResolveTest, AFreshRecordDumpsAsItsGoldenTextAndCopiesKeepTheTraceId) {
  StartResolving();
  auto* record = static_cast<Record*>(gk->CreateResolveAddrParams(0xab, nullptr, __FILE__, __LINE__));
  records.push_back(record);
  // The whole dump is compared, so a field that a fresh record leaves out, such as the additional
  // digits, must not show up either. Each line starts with the trace id as eight hex digits: 0xab
  // becomes ~000000ab.
  const std::wstring golden =
      L"\n~000000ab CallingDevice:      <null>"
      L"\n~000000ab DialingDevice:      <null>"
      L"\n~000000ab OrigMediaInfo:      "
      L"\n~000000ab CalledAddress :     [Addr:'',Name:'',NumTyp:Unknown,NumPlan:Unknown,PresInd:Allowed,"
      L"ScrInd:User prov. not scr.,Compl:no,AddressType:Unknown]"
      L"\n~000000ab OverlSending:       no"
      L"\n~000000ab CallType:           Normal"
      L"\n~000000ab CallMediaType:      Voice"
      L"\n~000000ab RetryStep:          0"
      L"\n~000000ab RslvdMediaInfo:     [IP: 0.0.0.0|0|0|undefined|0|-1]"
      L"\n~000000ab RslvdUnregUsr:      0 "
      L"\n~000000ab RslvdGroup:         0 "
      L"\n~000000ab GroupCallTimeout(ms)0"
      L"\n~000000ab SuppressNumber:     no";
  EXPECT_EQ(Narrow(record->Dump()), Narrow(golden));

  // The copy asks for trace id 7 but takes over its source's 0xab, so the traces of a copied
  // record stay under the same id.
  auto* copy = static_cast<Record*>(gk->CreateResolveAddrParams(7, record, __FILE__, __LINE__));
  records.push_back(copy);
  EXPECT_EQ(copy->GetTraceId(), 0xab);

  // The seldom-set fields: set, copied with the record, changed in the copy alone, emptied again.
  record->SetProjectNumber(L"4711");
  record->SetPubAccPrefix(L"0");
  record->SetCBCPrefix(L"010");
  // Adding appends to what is there, so "12" and then "3" give "123", while SetAdditionalDigits
  // further down replaces the digits with "9".
  record->AddAdditionalDigits(L"12");
  record->AddAdditionalDigits(L"3");
  record->SetUnregGrpMembers({5, 6});
  // This copy is made after the fields were set and the earlier one before, so the two show that a
  // copy takes the values of the moment it is made. Changes on either side must not reach the
  // other.
  auto* second = static_cast<Record*>(gk->CreateResolveAddrParams(8, record, __FILE__, __LINE__));
  records.push_back(second);
  second->SetAdditionalDigits(L"9");
  second->SetProjectNumber(L"");
  EXPECT_EQ(Narrow(record->GetAdditionalDigits()), "123");
  EXPECT_EQ(Narrow(record->GetProjectNumber()), "4711");
  EXPECT_EQ(Narrow(second->GetAdditionalDigits()), "9");
  EXPECT_EQ(second->GetProjectNumber(), L"");
  EXPECT_EQ(Narrow(second->GetPubAccPrefix()), "0");
  EXPECT_EQ(Narrow(second->GetCBCPrefix()), "010");
  EXPECT_EQ(second->GetUnregGrpMembers(), (std::vector<int>{5, 6}));
  // The dump gains this line once the field has a value; the golden text above has no such line.
  EXPECT_NE(Narrow(record->Dump()).find("AdditionalDigits:   123"), std::string::npos);
  EXPECT_EQ(copy->GetAdditionalDigits(), L"") << "an earlier copy keeps its own";
  EXPECT_TRUE(copy->GetUnregGrpMembers().empty());
}

TEST_F(ResolveTest, TheRecordKeepsTheRoutingSearchWhileDigitsAreAppended) {
  StartResolving();
  SDeviceImpl* alice = Sip(L"alice", "10.0.0.1");
  Trunk();
  // The false marks the number as not complete, as while a caller is still dialling. That is the
  // situation in which the search has to outlive a change of the called address.
  Record* r = NewRecord(alice, L"0711", false);
  ASSERT_EQ(gk->ResolveAddress(r, nullptr), 0) << Trace();
  ASSERT_FALSE(r->RoutingRecords.IsNull());
  // The step and the own-address flag get values other than their defaults, so that the reset
  // further down can be told from values that were never set.
  r->SetRetryStep(3);
  r->SetCalledAddrOwn(true);
  r->SetCalledAddress(VkTCL::SAddressParams(L"07112", false));
  EXPECT_FALSE(r->RoutingRecords.IsNull()) << "appended digits keep the search";
  EXPECT_EQ(r->GetRetryStep(), 3);
  EXPECT_TRUE(r->IsCalledAddrOwn());
  // The walk's step is written directly, because SetRetryStep(1) must return its argument and
  // leave this field at 2.
  r->RRRetryStep = 2;
  EXPECT_EQ(r->SetRetryStep(1), 1);
  EXPECT_EQ(r->RRRetryStep, 2) << "a non-zero step leaves the walk's step";
  // "07112" began with the old "0711" and counted as appended digits. "0712" does not begin with
  // "07112", so it is a new number: the search, both retry steps and the own-address flag all go
  // back to their initial state.
  r->SetCalledAddress(VkTCL::SAddressParams(L"0712", false));
  EXPECT_TRUE(r->RoutingRecords.IsNull()) << "another number drops it";
  EXPECT_EQ(r->GetRetryStep(), 0);
  EXPECT_EQ(r->RRRetryStep, 0);
  EXPECT_FALSE(r->IsCalledAddrOwn());

  // The setter takes a leading project number off: of "*77#811" the part up to and including the #
  // goes, and "811" is left as the called number.
  EXPECT_EQ(r->SetSrvCalledAddr(VkTCL::SAddressParams(L"*77#811", false)), 0);
  EXPECT_EQ(Narrow(r->GetSrvCalledAddr().GetAddress()), "811");
}

TEST_F(ResolveTest, NumberHelpers) {
  StartResolving();
  // A row's function folds the return code and the changed strings into one text, so a single
  // comparison covers them together. The gatekeeper comes in as an argument, which keeps the rows
  // free of the test object.
  struct Case {
    const char* label;
    std::function<std::wstring(SGatekeeperImpl&)> run;
    const wchar_t* expected;
  };
  // The text is return code, project, number. "*47#811" gives "0 47 811"; the unfinished "*47"
  // gives "4  *47", with two blanks because the project is empty and the number is left as it was.
  const auto lnum = [](const wchar_t* in) {
    return [in](SGatekeeperImpl& g) {
      std::wstring number = in, project;
      const int r = g.ChkAndReplLNum(number, project);
      return std::to_wstring(r) + L" " + project + L" " + number;
    };
  };
  // Blanks, brackets and hyphens go and a leading plus stays: "+4 (7) 1-2" becomes "+4712". Text
  // that is a name must come back untouched.
  const auto clean = [](const wchar_t* in) {
    return [in](SGatekeeperImpl& g) {
      VkTCL::SAddressParams address(in, false);
      g.CleanAddress(address, 0);
      return address.GetAddress();
    };
  };
  // On success the code is 0 and the block is cut off, so "##12#071" leaves "071". Without the
  // closing # the code is 1 and the number must stay whole, since more digits may follow.
  const auto special = [](const wchar_t* in) {
    return [in](SGatekeeperImpl& g) {
      std::wstring number = in;
      return std::to_wstring(g.RemoveSpecialPrefix(number)) + L" " + number;
    };
  };
  const Case cases[] = {
      {"project number and number", lnum(L"*47#811"), L"0 47 811"},
      {"a project number still being dialled", lnum(L"*47"), L"4  *47"},
      {"no project number", lnum(L"811"), L"1  811"},
      {"clean-up of a formatted number", clean(L"+4 (7) 1-2"), L"+4712"},
      {"a name passes the clean-up unchanged", clean(L"Miller"), L"Miller"},
      {"the ##...# block", special(L"##12#071"), L"0 071"},
      {"## without a closing #", special(L"##12"), L"1 ##12"},
      {"conversion of a number for bob (no rules)",
       [](SGatekeeperImpl& g) {
         // Without conversion rules the helper still has to fill the output with the number as
         // given and report 0, so a caller can go on with the output.
         std::wstring out;
         const int r = g.ConvertNumberForEntity(out, L"0711", VkTCL::NumConvDirection::InboundCalled, 1, 2, 0);
         return std::to_wstring(r) + L" " + out;
       },
       L"0 0711"},
      {"an info message without a name", [](SGatekeeperImpl& g) {
         VkTCL::SDeviceSet devices;
         return std::to_wstring(g.ResAddrInfoMsg(2, L"", Tools::SIpAddress(0), &devices));
       },
       L"1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(c.run(*gk)), Narrow(c.expected)) << c.label;

  // Bob is logged on at two devices, so the name alone would fit both. The address passed to the
  // call must narrow the set to the first one.
  SDeviceImpl* bob = Sip(L"bob", "10.0.0.2");
  Sip(L"bob", "10.0.0.3");
  VkTCL::SDeviceSet devices;
  EXPECT_EQ(gk->ResAddrInfoMsg(0, L"bob", Tools::SIpAddress("10.0.0.2"), &devices), 0) << Trace();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(*devices.begin(), bob);
  // The devices in the set come with a reference each, which the receiver of the set has to give
  // back.
  for (VkTCL::SDevice* device : devices) VK_DECREF(device);
}

TEST_F(ResolveTest, AnInfoMessageRetriesAStoreConflictOnceThenFails) {
  StartResolving();
  VkTCL::SDeviceSet devices;
  // erin is not cached: her entry is read from the store, which keeps answering with a conflict.
  FailNext("AddUserByGenericString", 10);
  // Ten failures are armed, more than one attempt and one retry can use up, so the conflict is
  // still there when the call gives up. The result is then 1 and the set stays empty, which leaves
  // no references to release.
  EXPECT_EQ(gk->ResAddrInfoMsg(0, L"erin", Tools::SIpAddress(0), &devices), 1);
  EXPECT_TRUE(devices.empty());
}

TEST_F(ResolveTest, FailuresAndBadInput) {
  // A row holds a label, an optional change of the store, the call under test and the result code
  // wanted from it. Details beyond the code are compared through Expect, which gets the row's
  // string d.
  Run({
      {"calls disabled", nullptr,
       [](T& t, std::string& d) {
         t.gk->EnableCalls(0);
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"202");
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "trace", t.Trace().find("() currently no calls allowed") != std::string::npos, true);
         return result;
       },
       VkGk::GkCallsDisabled},
      {"a store exception during the routing search", nullptr,
       [](T& t, std::string& d) {
         t.Trunk();
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"0711");
         // The failure is armed after the trunk, the caller and the record exist, directly before
         // the resolution, and it is bound to one store operation. The exception must come back as
         // a result code and not leave ResolveAddress.
         t.FailNext("GetMatchingRoutedNumberEntries", 1);
         return t.gk->ResolveAddress(r, nullptr);
       },
       RR::NoResolution},
      {"a null calling device leaves the resolved devices", nullptr,
       [](T& t, std::string& d) {
         SDeviceImpl* alice = t.Sip(L"alice", "10.0.0.1");
         Record* r = t.NewRecord(alice, L"202");
         // One resolved device is put in beforehand. The arguments have to be checked before the
         // old results are emptied, so it must still be there after the refusal.
         r->AddRslvdDev(alice, VkTCL::SAddressParams(L"201", false));
         r->SetCallingDevice(nullptr);
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "RslvdDevs", r->GetRslvdDevs().size(), 1u);
         return result;
       },
       RR::InvalidArg},
      {"a negative retry step", nullptr,
       [](T& t, std::string&) {
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"202");
         r->SetRetryStep(-1);
         return t.gk->ResolveAddress(r, nullptr);
       },
       RR::InvalidArg},
      {"a record of another kind", nullptr,
       [](T& t, std::string&) { return t.gk->ResolveAddress(nullptr, nullptr); }, RR::InvalidArg},
      {"uid:abc", nullptr,
       [](T& t, std::string&) { return t.gk->ResolveAddress(t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"uid:abc"), nullptr); },
       RR::NoResolution},
      {"uid: of an unknown user", nullptr,
       [](T& t, std::string&) { return t.gk->ResolveAddress(t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"uid:77"), nullptr); },
       RR::NoResolution},
      {"a 200-digit number", nullptr,
       [](T& t, std::string& d) {
         // No entry matches such a number, but its length must survive: the service address has to
         // hold all 200 digits, without being cut to a fixed size.
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), std::wstring(200, L'9'));
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "SrvCalledAddr length", r->GetSrvCalledAddr().GetAddress().size(), 200u);
         return result;
       },
       RR::NoResolution},
      {"a name passes the clean-up to the phone book and the names", nullptr,
       [](T& t, std::string& d) {
         Record* r = t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"Miller");
         const int result = t.gk->ResolveAddress(r, nullptr);
         Expect(d, "SrvCalledAddr", r->GetSrvCalledAddr().GetAddress(), L"Miller");
         return result;
       },
       RR::NoResolution},
      {"a caller nobody is logged on at", nullptr,
       [](T& t, std::string&) {
         // Register creates the device without logging a user on, unlike Sip, so there is no user
         // from whom the call could take its rights and numbers.
         SDeviceImpl* idle = t.Register(DeviceType::SIPClient, "10.0.0.7");
         return t.gk->ResolveAddress(t.NewRecord(idle, L"202"), nullptr);
       },
       RR::NoResolution},
      {"an allocations object of no location bandwidth", nullptr,
       [](T& t, std::string&) {
         // Add answers false here, yet the call must succeed: an allocations object of another
         // class is not asked for location units, and its refusal must not turn into a missing
         // channel.
         struct Foreign : VkTCL::SBandwidthAllocations {
           bool Add(uint32_t, uint32_t) override { return false; }
           bool Sub(uint32_t, uint32_t) override { return false; }
           void Clear() override {}
           void Lock() override {}
           void Unlock() override {}
         } foreign;
         // Dave sits in another location than alice, so this is a call for which location
         // bandwidth would count.
         t.Sip(L"dave", "10.0.2.4");
         return t.gk->ResolveAddress(t.NewRecord(t.Sip(L"alice", "10.0.0.1"), L"204"), &foreign);
       },
       RR::Success},
  });
}

TEST_F(ResolveTest, SixteenThreadsResolvingLeaveEveryLocationCountAtZero) {
  StartResolving();
  for (unsigned module : {SGatekeeperImpl::TraceGk(), SGatekeeperImpl::TraceAdr(), SGatekeeperImpl::TraceLock()})
    Tools::TraceSetModuleLevel(Tools::TraceError, module);
  SPBXBwLtdCont::AllocateSingleton();
  // The container is shared by the whole process, so the singleton has to be allocated before
  // Instance is asked for, and both locations are brought up to date before the limit is changed.
  SPBXBwLtdCont* container = SPBXBwLtdCont::Instance();
  for (int location : {1, 2}) container->ChangeAtDb(location, true);
  // The container learns of a changed limit through ChangeAtDb, not from the store itself. Three
  // units for sixteen threads make refusals likely, so the path that hands units back is used too.
  ExecOther("UPDATE Locations SET MaxInterlocationCalls = 3 WHERE LocationID = 2;");
  container->ChangeAtDb(2, false);
  std::vector<SDeviceImpl*> callers = {Sip(L"alice", "10.0.0.1"), Sip(L"bob", "10.0.0.2"), Sip(L"carol", "10.0.0.3")};
  Sip(L"dave", "10.0.2.4");
  Sip(L"erin", "10.0.2.5");
  const wchar_t* targets[] = {L"204", L"205", L"202", L"300", L"310", L"##", L"0711"};
  std::atomic<int> refused{0}, done{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it. The rest is
  // captured by reference, which holds because the threads are joined before these locals end.
  for (int n = 0; n < 16; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 12; ++i) {
        auto* allocations = new SPBXBandwidthAllocations(nullptr);
        VK_INCREF(allocations);
        auto* r = static_cast<Record*>(gk->CreateResolveAddrParams(n, nullptr, __FILE__, __LINE__));
        // Callers and targets rotate with different steps, so the threads meet in changing pairs.
        // Thread 1 starts at target index 5, "##", goes on to 6, "0711", and then to 0, "204";
        // twelve rounds take each thread through all seven targets.
        SDeviceImpl* caller = callers[static_cast<size_t>((n + i) % 3)];
        r->SetCallingDevice(caller);
        r->SetDialingDevice(caller);
        r->SetCalledAddress(VkTCL::SAddressParams(targets[(n * 5 + i) % 7], true));
        r->SetOrigMediaInfo(Offer({2, 4}));
        const int result = gk->ResolveAddress(r, allocations);
        if (result == RR::NoChannelAvailable) ++refused;
        ++done;
        VK_DECREF(r);
        // Odd rounds clear the allocations before releasing them, even rounds leave it to the last
        // release. Both ways must return the units, and clearing first must not return them twice.
        if (i % 2) allocations->Clear();
        VK_DECREF(allocations);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 16 * 12);
  // The counts are read after the join, when no call holds units any more. A unit lost on a
  // refused or failed resolution would remain here as a number above zero.
  for (int location : {1, 2}) EXPECT_EQ(container->GetAllocated(location), 0u) << "location " << location;
  // The container outlives this test, so both locations get the same call as at the start and the
  // limit of 3 is not left to later tests.
  for (int location : {1, 2}) container->ChangeAtDb(location, true);
}

}  // namespace
}  // namespace gktest
