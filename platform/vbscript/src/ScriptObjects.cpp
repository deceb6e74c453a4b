#include "ScriptObjects.h"

#include "Interpreter.h"
#include "Lexer.h"
#include "vbscript/Conversions.h"
#include "vbscript/RuntimeError.h"

namespace Vbs {

using namespace Ast;

namespace {

int32_t ScodeOf(const SRuntimeError& e) {
  return ScodeOfNumber(e.Number());
}

void Fill(SHostError& error, const SRuntimeError& e) {
  error.scode = ScodeOf(e);
  error.description = e.Description();
  error.source = e.Source();
  error.helpFile = e.HelpFile();
  error.helpContext = e.HelpContext();
}

// Arguments applied to a value: an element of an array, or the default member of an object;
// `otherwise` for any other value.
SVariant Indexed(const SVariant& value, std::vector<SVariant*>& cells, unsigned kind, SInterpreter& interpreter,
                 int32_t otherwise) {
  if (value.IsArray()) {
    std::vector<int32_t> idx;
    for (auto* c : cells) idx.push_back(ToLong(*c, interpreter));
    return value.ArrayValue().At(idx.data(), idx.size());
  }
  if (value.IsObject() && value.ObjectRef()) {
    auto* host = value.ObjectRef().As<SHostObject>();
    if (!host) Raise(kErrNoSuchMember);
    SVariant r;
    SHostError error;
    if (!host->Invoke(DispIdValue, kind, std::span<SVariant* const>(cells.data(), cells.size()), &r, error))
      throw SRuntimeError(ErrorNumberOf(error.scode), error.description, error.source);
    return r;
  }
  Raise(otherwise);
}

SInterpreter& Alive(const std::shared_ptr<SEngineLink>& link) {
  if (!link->interpreter) Raise(kErrObjectRequired);
  return *link->interpreter;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
SClassInstance::SClassInstance(const SClass& cls, std::shared_ptr<SEngineLink> link)
    : m_class(cls), m_link(std::move(link)), m_fields(cls.fields.size()) {
  if (m_link->interpreter) m_link->interpreter->TrackInstance(this, true);
}

SClassInstance::~SClassInstance() {
  if (m_link->interpreter) m_link->interpreter->TrackInstance(this, false);
}

void SClassInstance::OnFinalRelease() noexcept {
  // The class belongs to the engine: once the engine is gone it is not read again.
  if (!m_terminated && m_link->interpreter && m_class.terminate) {
    m_terminated = true;
    SObjectRef alive(this);  // alive again while Class_Terminate runs
    try {
      m_link->interpreter->RunTerminate(*this);
    } catch (...) {
      // An interruption stays pending in the engine and stops the script at its next statement.
    }
    return;
  }
  delete this;
}

bool SClassInstance::GetMemberId(std::wstring_view name, DispId& id) {
  if (!m_link->interpreter) return false;
  auto it = m_class.memberIndex.find(LowerName(name));
  if (it == m_class.memberIndex.end() || !m_class.members[it->second].isPublic) return false;
  id = it->second + 1;
  return true;
}

bool SClassInstance::Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result,
                            SHostError& error) {
  try {
    Alive(m_link);
    int index = id == DispIdValue ? m_class.defaultMember : id - 1;
    if (index < 0 || index >= static_cast<int>(m_class.members.size())) Raise(kErrNoSuchMember);
    std::vector<SVariant*> cells(args.begin(), args.end());
    SVariant r = CallMember(index, kind, cells, false, result != nullptr);
    if (result) *result = std::move(r);
    return true;
  } catch (const SRuntimeError& e) {
    Fill(error, e);
    return false;
  }
}

bool SClassInstance::GetDefaultValue(SVariant& out, SRuntimeContext&) {
  Alive(m_link);
  if (m_class.defaultMember < 0) return false;
  std::vector<SVariant*> none;
  out = CallMember(m_class.defaultMember, InvokeMethod | InvokeGet, none, false, true);
  return true;
}

SVariant SClassInstance::CallMember(int index, unsigned kind, std::vector<SVariant*>& cells, bool inside,
                                    bool wantResult) {
  SInterpreter& interpreter = Alive(m_link);
  const SMember& m = m_class.members[index];
  if (!inside && !m.isPublic) Raise(kErrNoSuchMember);
  bool put = (kind & (InvokePut | InvokePutRef)) != 0;
  if (m.field >= 0) {
    SVariant& field = m_fields[m.field];
    if (put) {
      if (cells.empty()) Raise(kErrWrongArgCount);
      SVariant value = *cells.back();
      if (kind & InvokePutRef) {
        if (!value.IsObject()) Raise(kErrObjectRequired);
      } else if (value.IsObject()) {
        value = PlainValue(value, interpreter);
      }
      if (cells.size() == 1) {
        field = std::move(value);
        return SVariant();
      }
      if (field.IsObject() && field.ObjectRef()) {
        // `o.Items(k) = v` on a field that holds an object assigns through that object's default
        // member, as reading `o.Items(k)` reads through it.
        auto* host = field.ObjectRef().As<SHostObject>();
        if (!host) Raise(kErrNoSuchMember);
        SVariant object = field;
        std::vector<SVariant*> args(cells.begin(), cells.end() - 1);
        args.push_back(&value);
        SHostError error;
        if (!host->Invoke(DispIdValue, kind, std::span<SVariant* const>(args.data(), args.size()), nullptr, error))
          throw SRuntimeError(ErrorNumberOf(error.scode), error.description, error.source);
        return SVariant();
      }
      if (!field.IsArray()) Raise(kErrTypeMismatch);
      std::vector<int32_t> idx;
      for (size_t i = 0; i + 1 < cells.size(); ++i) idx.push_back(ToLong(*cells[i], interpreter));
      StoreElement(field.MutableArray(), idx.data(), idx.size(), std::move(value), interpreter);
      return SVariant();
    }
    if (cells.empty()) return field;
    return Indexed(field, cells, kind, interpreter, kErrTypeMismatch);
  }
  const SProc* proc = nullptr;
  if (kind & InvokePutRef) proc = m.set;
  else if (kind & InvokePut) proc = m.let;
  else proc = m.method ? m.method : m.get;
  if (!proc) Raise(kErrNoSuchMember);
  if (kind & InvokePutRef) {
    if (cells.empty() || !cells.back()->IsObject()) Raise(kErrObjectRequired);
  }
  if (!put && proc->params.empty() && !cells.empty() && proc->resultSlot >= 0) {
    // `o.Items(1)` on a Property Get without parameters indexes what it returns.
    std::vector<SVariant*> none;
    return Indexed(interpreter.CallProc(*proc, this, none, true), cells, kind, interpreter, kErrWrongArgCount);
  }
  return interpreter.CallProc(*proc, this, cells, wantResult);
}

// ---------------------------------------------------------------------------------------------
bool SProcRef::GetMemberId(std::wstring_view, DispId&) { return false; }

bool SProcRef::Invoke(DispId id, unsigned, std::span<SVariant* const> args, SVariant* result, SHostError& error) {
  try {
    if (id != DispIdValue) Raise(kErrNoSuchMember);
    std::vector<SVariant*> cells(args.begin(), args.end());
    SVariant r = Alive(m_link).CallProc(m_proc, nullptr, cells, result != nullptr);
    if (result) *result = std::move(r);
    return true;
  } catch (const SRuntimeError& e) {
    Fill(error, e);
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
namespace {

enum EErrMember : DispId { kNumber = DispIdValue, kDescription = 1, kSource, kHelpFile, kHelpContext, kRaise, kClear };

}  // namespace

bool SErrObject::GetMemberId(std::wstring_view name, DispId& id) {
  std::wstring key = LowerName(name);
  static const std::pair<const wchar_t*, DispId> members[] = {
      {L"number", kNumber},     {L"description", kDescription}, {L"source", kSource}, {L"helpfile", kHelpFile},
      {L"helpcontext", kHelpContext}, {L"raise", kRaise},        {L"clear", kClear}};
  for (const auto& [n, i] : members) {
    if (key == n) {
      id = i;
      return true;
    }
  }
  return false;
}

bool SErrObject::GetDefaultValue(SVariant& out, SRuntimeContext&) {
  if (!m_link->interpreter) return false;
  out = SVariant::Long(m_link->interpreter->Err().number);
  return true;
}

bool SErrObject::Invoke(DispId id, unsigned kind, std::span<SVariant* const> args, SVariant* result,
                        SHostError& error) {
  try {
    SInterpreter& interpreter = Alive(m_link);
    SInterpreter::SErrState& err = interpreter.Err();
    bool put = (kind & InvokePut) != 0;
    auto value = [&]() -> const SVariant& {
      if (args.size() != 1) Raise(kErrWrongArgCount);
      return *args.back();
    };
    auto given = [&](size_t i) { return i < args.size() && !(args[i]->Type() == EVarType::Error); };
    // Only Raise takes arguments; reading a property or calling Clear with some is an error.
    if (!put && id != kRaise && !args.empty()) Raise(kErrWrongArgCount);
    SVariant r;
    switch (id) {
      case kNumber:
        if (put) err.number = ToLong(value(), interpreter);
        else r = SVariant::Long(err.number);
        break;
      case kDescription:
        if (put) err.description = ToString(value(), interpreter);
        else r = SVariant(err.description);
        break;
      case kSource:
        if (put) err.source = ToString(value(), interpreter);
        else r = SVariant(err.source);
        break;
      case kHelpFile:
        if (put) err.helpFile = ToString(value(), interpreter);
        else r = SVariant(err.helpFile);
        break;
      case kHelpContext:
        if (put) err.helpContext = ToLong(value(), interpreter);
        else r = SVariant::Long(err.helpContext);
        break;
      case kRaise: {
        if (args.empty() || args.size() > 5) Raise(kErrWrongArgCount);
        int32_t number = ToLong(*args[0], interpreter);
        if (number == 0) Raise(kErrInvalidCall);
        // A number that is an HRESULT of the language's own facility is the error it stands for.
        uint32_t scode = static_cast<uint32_t>(ScodeOfNumber(number));
        if (((scode >> 16) & 0x1FFF) == 0x0A && (scode & 0xFFFF) != 0) number = static_cast<int32_t>(scode & 0xFFFF);
        // Raise does not clear Err first: what the call leaves out keeps the value Err holds. A
        // description that is only the standard text of the error Err holds is no text of the
        // script's: the new number takes its own.
        std::wstring source = given(1) ? ToString(*args[1], interpreter) : err.source;
        std::wstring description = given(2) ? ToString(*args[2], interpreter)
                                   : err.description == StandardErrorText(err.number) ? std::wstring()
                                                                                     : err.description;
        std::wstring helpFile = given(3) ? ToString(*args[3], interpreter) : err.helpFile;
        int32_t helpContext = given(4) ? ToLong(*args[4], interpreter) : err.helpContext;
        SRuntimeError raised(number, std::move(description), std::move(source));
        raised.SetHelp(std::move(helpFile), helpContext);
        throw raised;
      }
      case kClear: err = SInterpreter::SErrState(); break;
      default: Raise(kErrNoSuchMember);
    }
    if (result) *result = std::move(r);
    return true;
  } catch (const SRuntimeError& e) {
    Fill(error, e);
    return false;
  }
}

}  // namespace Vbs
