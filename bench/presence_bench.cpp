// Presence bodies and ENUM: the multipart/related PIDF NOTIFY body of a 50-resource list built and
// encoded (the busy-lamp fan-out path, one body per watcher and change), the same size of RLMI
// multipart body parsed as a watcher receives it, and one NAPTR substitution.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/SDnsQuery.h"
#include "velklib/String.h"

namespace {

using namespace VkSIP;

ResourceUserDataMap Users(int count) {
  ResourceUserDataMap users;
  for (int i = 1; i <= count; ++i) {
    ResourceUserData d;
    d.UserId = i;
    d.Status = i % 6;
    const std::string user = "user" + std::to_string(i);
    d.Resource.uri = sipstack::Uri("sip:" + user + "@pbx.example.com");
    d.Resource.name = "User " + std::to_string(i);
    d.Resource.instance = {"inst" + std::to_string(i), "active", user + "@pbx.example.com"};
    users.insert(Tools::ToWideString(user), d);
  }
  return users;
}

VkSIPEndpoint& Endpoint() {
  static VkSIPEndpoint endpoint;
  return endpoint;
}

void BM_PidfListNotifyBody(benchmark::State& state) {
  const ResourceUserDataMap users = Users(int(state.range(0)));
  const sipstack::Uri list("sip:buddies@pbx.example.com");
  size_t bytes = 0;
  for (auto _ : state) {
    sipstack::MultipartRelatedContents body;
    Endpoint().CreatePidfMultiRelCont(body, users, list, 7, true);
    sipstack::Data wire = body.getBodyData();
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = double(bytes);
}
BENCHMARK(BM_PidfListNotifyBody)->Arg(50);

void BM_RlmiMultipartParse(benchmark::State& state) {
  sipstack::MultipartRelatedContents built;
  Endpoint().CreatePidfMultiRelCont(built, Users(int(state.range(0)) - 1), sipstack::Uri("sip:buddies@pbx.example.com"),
                                    7, true);
  const sipstack::Data wire = built.getBodyData();
  const sipstack::Mime type = built.getType();
  for (auto _ : state) {
    sipstack::MultipartRelatedContents received(wire, type);
    received.checkParsed();
    benchmark::DoNotOptimize(std::as_const(received).parts().size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RlmiMultipartParse)->Arg(50);

void BM_EnumSubstitution(benchmark::State& state) {
  const std::set<sipstack::SDnsQuery::NaptrRecord> records{
      {L"5.4.3.2.1.0.3.9.4.e164.arpa", 100, 10, L"u", L"E2U+sip", L"!^\\+49(.*)$!sip:\\1@example.com!", L""}};
  std::wstring uri;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sipstack::SDnsQuery::GetSipUri(records, L"+49 30 12345", uri));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnumSubstitution);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
