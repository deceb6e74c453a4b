// A script's call of an automation member through the binding: arguments converted to their declared
// types, the table-driven Invoke, the result converted back. The baseline is the same call made
// straight on IDispatch with ready automation values.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <vector>

#include "com/DispatchTable.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/com/ComBinding.h"

namespace {

class SBenchCall : public Com::SDispatchObject<SBenchCall> {
public:
  HRESULT ConnectTo(BSTR destination, int32_t timeout, int32_t* out) {
    *out = static_cast<int32_t>(SysStringLen(destination)) + timeout;
    return S_OK;
  }
  HRESULT GetDigit(VARIANT* digit, int32_t* out) {
    VariantClear(digit);
    digit->vt = VT_I4;
    digit->lVal = 5;
    *out = 0;
    return S_OK;
  }
  static const Com::SInterfaceInfo& DispatchInfo() {
    using M = Com::SMembersOf<SBenchCall>;
    static constexpr Com::SParamInfo kConnect[] = {{L"destination", VT_BSTR},
                                                   {L"timeout", VT_INT, true, Com::DefaultInt(0)}};
    static constexpr Com::SParamInfo kDigit[] = {{L"digit", VT_BYREF | VT_VARIANT}};
    static constexpr Com::SMemberInfo kMembers[] = {
        M::Method<&SBenchCall::ConnectTo>(0x6002000b, L"ConnectTo", kConnect, VT_I4),
        M::Method<&SBenchCall::GetDigit>(0x6002000c, L"GetDigit", kDigit, VT_I4),
    };
    static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"BenchCall", kMembers);
    return kInfo;
  }
};

struct Fixture {
  Vbs::SRuntimeContext ctx;
  Com::SComPtr<SBenchCall> call = Com::MakeObject<SBenchCall>();
  Vbs::SObjectRef object = Vbs::WrapDispatch(call.Get(), ctx);
  Vbs::SHostObject* host = object.As<Vbs::SHostObject>();
};

// `r = o.ConnectTo("100", "30")`: a text and a text read as an integer.
void BM_HostCallThroughBinding(benchmark::State& state) {
  Fixture f;
  Vbs::DispId id;
  f.host->GetMemberId(L"connectto", id);
  Vbs::SVariant destination(L"100"), timeout(L"30"), result;
  std::vector<Vbs::SVariant*> args{&destination, &timeout};
  Vbs::SHostError error;
  for (auto _ : state) {
    bool ok = f.host->Invoke(id, Vbs::InvokeMethod | Vbs::InvokeGet, args, &result, error);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HostCallThroughBinding);

// `o.GetDigit d`: one variable by reference, written back.
void BM_HostCallByReference(benchmark::State& state) {
  Fixture f;
  Vbs::DispId id;
  f.host->GetMemberId(L"GetDigit", id);
  Vbs::SVariant digit(L"old"), result;
  std::vector<Vbs::SVariant*> args{&digit};
  Vbs::SHostError error;
  for (auto _ : state) {
    bool ok = f.host->Invoke(id, Vbs::InvokeMethod, args, nullptr, error);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HostCallByReference);

// The member found by name, as a script does once per call site.
void BM_MemberIdByName(benchmark::State& state) {
  Fixture f;
  Vbs::DispId id;
  for (auto _ : state) benchmark::DoNotOptimize(f.host->GetMemberId(L"GETDIGIT", id));
}
BENCHMARK(BM_MemberIdByName);

// The same ConnectTo straight on IDispatch with values of the declared types.
void BM_DirectInvoke(benchmark::State& state) {
  Fixture f;
  Com::SComVariant args[] = {Com::SComVariant(int32_t(30)), Com::SComVariant(L"100")};
  DISPPARAMS params{args, nullptr, 2, 0};
  for (auto _ : state) {
    Com::SComVariant result;
    HRESULT hr = f.call->Invoke(0x6002000b, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(hr);
  }
}
BENCHMARK(BM_DirectInvoke);

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
