#include "RoutingObjects.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "RoutingObjectsTable.inc"
#include "vbscript/Conversions.h"
#include "vbscript/RuntimeError.h"
#include "velklib/Utf8.h"

namespace RoutingCheck {

namespace {

struct SMember {
  const wchar_t* object;
  const wchar_t* name;
  char kind;  // G get, P put, M method
  int fewest;
  int most;
  int byRef;  // the first argument passed by reference, -1 none
  char result;
};

const SMember kMembers[] = {ROUTING_MEMBERS};

struct SConstant {
  const wchar_t* name;
  int32_t value;
};

const SConstant kConstants[] = {ROUTING_CONSTANTS};

constexpr int32_t kTimeout = 2;                     // PBXTimeout
constexpr int32_t kOriginatorDisconnected = 22;     // PBXCallTermOriginatorDisconnected

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// The answers of the demo call, by "Object.Member"; a member not listed gives its type's zero.
Vbs::SVariant DemoValue(const std::wstring& object, const std::wstring& member, bool& known) {
  static const std::map<std::wstring, Vbs::SVariant> values = {
      {L"pbxcall.callingpartynumber", Vbs::SVariant(L"202")},
      {L"pbxcall.callingpartyname", Vbs::SVariant(L"Bob Baker")},
      {L"pbxcall.calledpartynumber", Vbs::SVariant(L"201")},
      {L"pbxcall.calledpartynumbercanonical", Vbs::SVariant(L"+4989201")},
      {L"pbxcall.dialednumber", Vbs::SVariant(L"201")},
      {L"pbxcall.isinternal", Vbs::SVariant::Long(1)},
      {L"pbxcall.callid", Vbs::SVariant::Long(1)},
      {L"pbxcall.callingdevicetype", Vbs::SVariant(L"SIPClient")},
      {L"pbxcall.callingdevicename", Vbs::SVariant(L"bob")},
      // Nobody answers: the script's way for a call that rang out is taken.
      {L"pbxcall.connectto", Vbs::SVariant::Long(kTimeout)},
      {L"pbxcall.connecttoex", Vbs::SVariant::Long(kTimeout)},
      {L"pbxcall.waitfordisconnect", Vbs::SVariant::Long(kOriginatorDisconnected)},
      {L"pbxcall.lastrecordedmessage", Vbs::SVariant(L"recording-1.wav")},
      {L"pbxcall.lastrecordedmessagelength", Vbs::SVariant::Long(12)},
      {L"pbxuser.name", Vbs::SVariant(L"alice")},
      {L"pbxuser.userid", Vbs::SVariant::Long(1)},
      {L"pbxuser.isloggedin", Vbs::SVariant::Long(1)},
      {L"pbxuser.iswithinworkinghours", Vbs::SVariant::Long(1)},
      {L"pbxuser.languageid", Vbs::SVariant::Long(1033)},
      {L"pbxuser.voicemailrecording", Vbs::SVariant::Long(1)},
      {L"pbxuser.voicemailrecordingtimeout", Vbs::SVariant::Long(60)},
      {L"pbxuser.voicemailemailaddress", Vbs::SVariant(L"alice@example.org")},
      {L"pbxuser.delayedredirecttimeout", Vbs::SVariant::Long(20)},
      {L"pbxuser.datafolder", Vbs::SVariant(L"data/alice")},
      {L"pbxscript.datafolder", Vbs::SVariant(L"data")},
      {L"pbxscript.installlanguageid", Vbs::SVariant::Long(1033)},
      {L"pbxscript.systemlanguageid", Vbs::SVariant::Long(1033)},
      {L"pbxscript.getaudiofilelength", Vbs::SVariant::Long(5)},
  };
  auto it = values.find(Lower(object) + L"." + Lower(member));
  known = it != values.end();
  return known ? it->second : Vbs::SVariant();
}

// Today as the script's Date (days since 30 December 1899, local time).
Vbs::SVariant Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  const double days = std::floor((static_cast<double>(now) + static_cast<double>(local.tm_gmtoff)) / 86400.0);
  // 25569: the days from 30 December 1899 to 1 January 1970.
  return Vbs::SVariant::Date(days + 25569.0 + seconds / 86400.0);
}

class SDemoObject : public Vbs::SHostObject {
public:
  SDemoObject(Vbs::SEngine& engine, std::wstring name) : engine(engine), name(std::move(name)) {}

  bool GetMemberId(std::wstring_view member, Vbs::DispId& id) override {
    const std::wstring wanted = Lower(member);
    for (size_t i = 0; i < std::size(kMembers); ++i) {
      if (name == kMembers[i].object && Lower(kMembers[i].name) == wanted) {
        id = static_cast<Vbs::DispId>(i + 1);
        return true;
      }
    }
    return false;
  }

  bool Invoke(Vbs::DispId id, unsigned kind, std::span<Vbs::SVariant* const> args, Vbs::SVariant* result,
              Vbs::SHostError& error) override {
    if (id == Vbs::DispIdValue || id < 1 || static_cast<size_t>(id) > std::size(kMembers)) {
      error.scode = Vbs::VbsScode(Vbs::kErrNoSuchMember);
      return false;
    }
    const std::wstring member = kMembers[id - 1].name;
    const bool put = (kind & (Vbs::InvokePut | Vbs::InvokePutRef)) != 0;
    // The row of the member used this way: a property's reading or writing, or the method.
    const SMember* row = nullptr;
    for (const SMember& m : kMembers) {
      if (name != m.object || Lower(m.name) != Lower(member)) continue;
      if (put ? m.kind == 'P' : m.kind != 'P') row = &m;
    }
    if (!row) {
      error.scode = Vbs::VbsScode(put ? 440 : Vbs::kErrNoSuchMember);
      if (put) error.description = name + L"." + member + L" cannot be assigned";
      return false;
    }
    // A property's new value is its last parameter, as in the server's tables.
    const int given = static_cast<int>(args.size());
    if (given < row->fewest || given > row->most) {
      error.scode = Vbs::VbsScode(Vbs::kErrWrongArgCount);
      error.description = L"Wrong number of arguments or invalid property assignment: '" + member + L"' takes " +
                          (row->fewest == row->most ? std::to_wstring(row->fewest)
                                                    : std::to_wstring(row->fewest) + L" to " + std::to_wstring(row->most)) +
                          L", not " + std::to_wstring(given);
      return false;
    }
    std::wstring line = name + L"." + member;
    try {
      std::wstring list;
      const int shown = put ? given - 1 : given;
      for (int i = 0; i < shown; ++i) {
        const Vbs::SVariant& a = *args[static_cast<size_t>(i)];
        const std::wstring text = a.IsObject() ? L"<object>" : Vbs::ToString(a, engine.Context());
        list += (i ? L", " : L"") + (a.IsString() ? L"\"" + text + L"\"" : text);
      }
      if (row->kind == 'M' || shown > 0) line += L"(" + list + L")";
      if (put) {
        const Vbs::SVariant& v = *args.back();
        const std::wstring text = v.IsObject() ? std::wstring(L"<object>") : Vbs::ToString(v, engine.Context());
        line += L" = " + (v.IsString() ? L"\"" + text + L"\"" : text);
      }
    } catch (const Vbs::SRuntimeError& e) {
      error.scode = Vbs::VbsScode(e.Number());
      error.description = e.Description();
      return false;
    }
    if (put) {
      assigned[Lower(member)] = *args.back();
      Print(line);
      return true;
    }
    // A digit the caller pressed, where the member reports one.
    if (row->byRef >= 0 && static_cast<int>(args.size()) > row->byRef) *args[static_cast<size_t>(row->byRef)] = Vbs::SVariant(L"1");
    Vbs::SVariant value = Answer(*row, args, given);
    const bool quiet = row->result == '-' || row->result == 'D';
    if (row->result == 'D') line += value.IsNothing() ? L" = Nothing" : L" = <object>";
    else if (value.Type() == Vbs::EVarType::Date) line += L" = <the time of the call>";
    else if (!quiet) line += L" = " + (value.IsString() ? L"\"" + Vbs::ToString(value, engine.Context()) + L"\""
                                                       : Vbs::ToString(value, engine.Context()));
    Print(line);
    if (Lower(name + L"." + member) == L"pbxscript.endscript") engine.Interrupt(kEndScriptScode);
    if (result) *result = std::move(value);
    return true;
  }

  std::unique_ptr<Vbs::SHostEnumerator> Enumerate(Vbs::SHostError& error) override {
    if (name != L"PBXDispatchCollection" && name != L"PBXVarCollection") return Vbs::SHostObject::Enumerate(error);
    struct SEmpty : Vbs::SHostEnumerator {
      bool Next(Vbs::SVariant&, Vbs::SHostError&) override { return false; }
    };
    return std::make_unique<SEmpty>();
  }

  std::wstring TypeName() const override { return name; }

private:
  Vbs::SVariant Answer(const SMember& row, std::span<Vbs::SVariant* const> args, int given) {
    auto it = assigned.find(Lower(row.name));
    if (it != assigned.end()) return it->second;
    bool known = false;
    Vbs::SVariant value = DemoValue(name, row.name, known);
    if (known) return value;
    const std::wstring member = Lower(row.name);
    // A number made canonical, or a text the caller asked for, answers with what it was given.
    if (member == L"converttocanonical" && given > 0) return *args[0];
    switch (row.result) {
      case 'S': return Vbs::SVariant(L"");
      case 'I': return Vbs::SVariant::Long(0);
      case 'R': return Vbs::SVariant::Double(0);
      case 'V': return member == L"now" || member == L"time" || member.find(L"time") != std::wstring::npos ? Today()
                                                                                                          : Vbs::SVariant();
      case 'D':
        if (member == L"phonecalllistentry") return Vbs::SVariant::Object(Vbs::SObjectRef(new SDemoObject(engine, L"PBXPhoneCallListEntry")));
        if (member == L"previousscripts") return Vbs::SVariant::Object(Vbs::SObjectRef(new SDemoObject(engine, L"PBXDispatchCollection")));
        return Vbs::SVariant::Nothing();
      default: return Vbs::SVariant();
    }
  }

  static void Print(const std::wstring& line) {
    const std::string out = Tools::WideToUtf8(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

  Vbs::SEngine& engine;
  std::wstring name;
  std::map<std::wstring, Vbs::SVariant> assigned;
};

}  // namespace

void AddRoutingObjects(Vbs::SEngine& engine) {
  std::vector<std::pair<std::wstring, Vbs::SVariant>> constants;
  for (const SConstant& c : kConstants) constants.emplace_back(c.name, Vbs::SVariant::Long(c.value));
  engine.AddConstants(constants);
  for (const wchar_t* item : {L"PBXCall", L"PBXUser", L"PBXScript"})
    engine.AddNamedItem(item, Vbs::SObjectRef(new SDemoObject(engine, item)));
}

}  // namespace RoutingCheck
