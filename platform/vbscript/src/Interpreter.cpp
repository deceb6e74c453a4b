#include "Interpreter.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "Lexer.h"
#include "Parser.h"
#include "ScriptObjects.h"
#include "vbscript/Builtins.h"
#include "vbscript/Conversions.h"
#include "vbscript/LibraryObjects.h"
#include "vbscript/Operators.h"

namespace Vbs {

using namespace Ast;

namespace {

// Script calls nest at most this deep (error 28 beyond), and never closer than kStackReserve to
// the end of the thread's stack.
constexpr int kMaxCallDepth = 3000;
constexpr size_t kStackReserve = 256 * 1024;

std::wstring CompileErrorText(int number) {
  switch (number) {
    case 28: return L"Out of stack space";
    case 1001: return L"Out of memory";
    case 1002: return L"Syntax error";
    case 1003: return L"Expected ':'";
    case 1005: return L"Expected '('";
    case 1006: return L"Expected ')'";
    case 1007: return L"Expected ']'";
    case 1010: return L"Expected identifier";
    case 1011: return L"Expected '='";
    case 1012: return L"Expected 'If'";
    case 1013: return L"Expected 'To'";
    case 1014: return L"Expected 'End'";
    case 1015: return L"Expected 'Function'";
    case 1016: return L"Expected 'Sub'";
    case 1017: return L"Expected 'Then'";
    case 1018: return L"Expected 'Wend'";
    case 1019: return L"Expected 'Loop'";
    case 1020: return L"Expected 'Next'";
    case 1021: return L"Expected 'Case'";
    case 1022: return L"Expected 'Select'";
    case 1023: return L"Expected expression";
    case 1024: return L"Expected statement";
    case 1025: return L"Expected end of statement";
    case 1026: return L"Expected integer constant";
    case 1027: return L"Expected 'While' or 'Until'";
    case 1028: return L"Expected 'While,' 'Until,' or end of statement";
    case 1029: return L"Expected 'With'";
    case 1030: return L"Identifier too long";
    case 1031: return L"Invalid number";
    case 1032: return L"Invalid character";
    case 1033: return L"Unterminated string constant";
    case 1034: return L"Unterminated comment";
    case 1037: return L"Invalid use of 'Me' keyword";
    case 1038: return L"'loop' without 'do'";
    case 1039: return L"Invalid 'exit' statement";
    case 1040: return L"Invalid 'for' loop control variable";
    case 1041: return L"Name redefined";
    case 1042: return L"Must be first statement on the line";
    case 1044: return L"Cannot use parentheses when calling a Sub";
    case 1045: return L"Expected literal constant";
    case 1046: return L"Expected 'In'";
    case 1047: return L"Expected 'Class'";
    case 1048: return L"Must be defined inside a Class";
    case 1049: return L"Expected Let or Set or Get in property declaration";
    case 1050: return L"Expected 'Property'";
    case 1051: return L"Number of arguments must be consistent across property declarations";
    case 1052: return L"Cannot have multiple default property/method in a Class";
    case 1053: return L"Class initialize or terminate do not have arguments";
    case 1054: return L"Property set or let must have at least one argument";
    case 1055: return L"Unexpected 'Next'";
    case 1056: return L"'Default' can be specified only on 'Property' or 'Function' or 'Sub'";
    case 1057: return L"'Default' must be declared together with 'Public'";
    case 1058: return L"'Default' can only be declared on Property Get";
    default: return L"Syntax error";
  }
}

EBinaryOp BinaryOf(EOp op) {
  switch (op) {
    case EOp::Add: return EBinaryOp::Add;
    case EOp::Sub: return EBinaryOp::Subtract;
    case EOp::Mul: return EBinaryOp::Multiply;
    case EOp::Div: return EBinaryOp::Divide;
    case EOp::IntDiv: return EBinaryOp::IntDivide;
    case EOp::Mod: return EBinaryOp::Mod;
    case EOp::Pow: return EBinaryOp::Power;
    case EOp::Concat: return EBinaryOp::Concat;
    case EOp::Eq: return EBinaryOp::Equal;
    case EOp::Ne: return EBinaryOp::NotEqual;
    case EOp::Lt: return EBinaryOp::Less;
    case EOp::Gt: return EBinaryOp::Greater;
    case EOp::Le: return EBinaryOp::LessEqual;
    case EOp::Ge: return EBinaryOp::GreaterEqual;
    case EOp::Is: return EBinaryOp::Is;
    case EOp::And: return EBinaryOp::And;
    case EOp::Or: return EBinaryOp::Or;
    case EOp::Xor: return EBinaryOp::Xor;
    case EOp::Eqv: return EBinaryOp::Eqv;
    case EOp::Imp: return EBinaryOp::Imp;
    default: return EBinaryOp::Add;
  }
}

bool IsLiteral(const SExpr& e) {
  return e.kind == EExpr::Literal || (e.kind == EExpr::Unary && e.op == EOp::Neg && e.object->kind == EExpr::Literal);
}

// The lowest address this thread's stack may reach, keeping a reserve.
char* AskStackLimit() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (!base || size == 0) return nullptr;
  return static_cast<char*>(base) + std::min(kStackReserve, size / 4);
}

// The same, asked once per thread: asking costs system calls (the thread's attributes are gathered
// with its processor set, and the main thread's stack from the process's memory map), and a call's
// scripts run one after the other on the same few threads. An interpreter may be run from more than
// one thread, so each run takes the bound of the thread it runs on.
char* StackLimit() {
  thread_local char* const limit = AskStackLimit();
  return limit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
struct SInterpreter::SFrame {
  const SProc* proc = nullptr;
  SClassInstance* self = nullptr;
  const SProgram* program = nullptr;
  Ast::SNameCache* names = nullptr;  // the global-name lookups of the program whose code runs
  std::vector<SVariant> storage;
  std::vector<SVariant*> cells;
  std::unique_ptr<std::unordered_map<std::wstring, SVariant>> dynamic;
  std::vector<SVariant> with;
  bool resumeNext = false;
  int executeDepth = 0;
};

struct SInterpreter::SArgs {
  // An array element passed by reference: the callee works on a copy in `temps`, which goes back into
  // the element when the call ends (if the variable still holds an array with that element). A
  // pointer into the array's storage would dangle when the callee resizes or replaces the array, and
  // would write past copy-on-write into every array sharing the storage.
  struct SElementArg {
    SVariant* array;  // the caller's variable; it outlives the call
    std::vector<int32_t> indexes;
    SVariant* value;  // in temps
  };
  std::vector<SVariant> temps;
  std::vector<SVariant*> cells;
  std::vector<SElementArg> elements;
  SRuntimeContext* context = nullptr;

  SArgs() = default;
  SArgs(const SArgs&) = delete;
  SArgs& operator=(const SArgs&) = delete;
  ~SArgs() {
    for (SElementArg& e : elements) {
      try {
        if (!e.array->IsArray()) continue;
        const std::vector<SArrayBound>& bounds = e.array->ArrayValue().Bounds();
        if (bounds.size() != e.indexes.size()) continue;
        bool inside = true;
        for (size_t i = 0; i < bounds.size(); ++i)
          inside = inside && e.indexes[i] >= bounds[i].lower && e.indexes[i] <= bounds[i].Upper();
        if (inside) StoreElement(e.array->MutableArray(), e.indexes.data(), e.indexes.size(), std::move(*e.value), *context);
      } catch (...) {
        // A value the array cannot take (an object without a default value in a String array) stays out.
      }
    }
  }
};

// Option Explicit holds for the code of the block that states it.
bool SInterpreter::Explicit(const SFrame& f) {
  const SProgram* program = f.proc ? f.proc->program : f.program;
  return program && program->optionExplicit;
}

SInterpreter::SInterpreter() : m_link(std::make_shared<SEngineLink>()) {
  m_link->interpreter = this;
  m_errObject = MakeObject<SErrObject>(m_link);
}

SInterpreter::~SInterpreter() { Close(); }

void SInterpreter::Close() {
  if (!m_link->interpreter) return;
  // Values go first, the variables stay (Empty), so that Class_Terminate of the instances they
  // held runs while the engine and every name it may touch still live.
  // Script variables before named items and constants: terminators may still use the host's objects.
  for (bool constants : {false, true}) {
    std::vector<SVariant> doomed;
    doomed.reserve(m_globals.size());
    for (auto& [key, global] : m_globals) {
      if (global.isConst != constants) continue;
      doomed.push_back(std::move(global.value));
      global.value = SVariant();
    }
    doomed.clear();
  }
  // Instances still alive after that hold each other (a field that points back at its owner, set
  // from Me). Their fields are emptied, without Class_Terminate as for any object nobody frees, so
  // the rings come apart and a long-running host does not keep them.
  for (int round = 0; round < 16 && !m_instances.empty(); ++round) {
    std::vector<SObjectRef> ring(m_instances.begin(), m_instances.end());
    std::vector<SVariant> doomed;
    for (const SObjectRef& each : ring) {
      auto* instance = static_cast<SClassInstance*>(each.Get());
      instance->MarkTerminated();
      for (SVariant& field : instance->Fields()) doomed.push_back(std::move(field));
      for (SVariant& field : instance->Fields()) field = SVariant();
    }
    doomed.clear();
  }
  m_link->interpreter = nullptr;
  CutToken();
  m_errObject = nullptr;
}

bool SInterpreter::HasTerminators() const {
  for (const auto& [key, cls] : m_classes)
    if (cls->terminate) return true;
  return false;
}

void SInterpreter::Interrupt(int32_t scode) { m_interrupt.store(scode ? scode : 1, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
SInterpreter::SGlobal& SInterpreter::GlobalEntry(const std::wstring& key) {
  auto [it, fresh] = m_globals.try_emplace(key);
  if (fresh) ++m_nameGeneration;
  return it->second;
}

SInterpreter::SGlobal& SInterpreter::GlobalEntry(std::wstring&& key) {
  auto [it, fresh] = m_globals.try_emplace(std::move(key));
  if (fresh) ++m_nameGeneration;
  return it->second;
}

void SInterpreter::AddProgram(std::shared_ptr<const SProgram> program, bool runLater) {
  for (const auto& cls : program->classes)
    if (m_classes.count(cls->key)) throw SCompileError{1041, cls->pos};
  ++m_nameGeneration;
  for (const auto& proc : program->procs) m_procs[proc->key] = proc.get();
  for (const auto& cls : program->classes) m_classes[cls->key] = cls.get();
  m_nameTables[program.get()] = std::make_unique<Ast::SNameCache[]>(program->nameCount);
  (runLater ? m_programs : m_executed).push_back(std::move(program));
}

Ast::SNameCache* SInterpreter::NamesOf(const SProgram* program) {
  auto it = m_nameTables.find(program);
  return it == m_nameTables.end() ? nullptr : it->second.get();
}

Ast::SNameCache& SInterpreter::NameCache(const SExpr& e, SFrame& f) {
  if (e.nameIndex != SExpr::kNoNameIndex && f.names) return f.names[e.nameIndex];
  m_unnumberedName = Ast::SNameCache();
  return m_unnumberedName;
}

SInterpreter::ECall SInterpreter::RunPending() {
  while (m_nextToRun < m_programs.size()) {
    const SProgram& program = *m_programs[m_nextToRun++];
    m_stackLimit = StackLimit();
    for (const auto& key : program.globalNames) GlobalEntry(key);
    SFrame frame;
    frame.program = &program;
    frame.names = NamesOf(&program);
    m_stmt = nullptr;
    m_stmtProgram = &program;
    try {
      DeclareDims(program.dims, &program, frame);
      ExecBlock(program.body, frame);
    } catch (const SInterrupted& i) {
      ReportInterrupt(i.scode);
      return ECall::Interrupted;
    } catch (...) {
      ReportCurrentException();
      return ECall::Error;
    }
  }
  return ECall::Done;
}

SInterpreter::ECall SInterpreter::CallGlobalProcedure(const std::wstring& name, std::vector<SVariant>& args,
                                                      SVariant* result) {
  const SProc* proc = FindProc(LowerName(name));
  if (!proc) return ECall::NotFound;
  m_stackLimit = StackLimit();
  m_stmt = nullptr;
  m_stmtProgram = proc->program;
  try {
    if (args.size() != proc->params.size()) Raise(kErrWrongArgCount);
    std::vector<SVariant*> cells;
    for (auto& a : args) cells.push_back(&a);
    SVariant r = CallProc(*proc, nullptr, cells, result != nullptr);
    if (result) *result = std::move(r);
    return ECall::Done;
  } catch (const SInterrupted& i) {
    ReportInterrupt(i.scode);
    return ECall::Interrupted;
  } catch (...) {
    if (!m_stmt) m_procPos = &proc->pos;
    ReportCurrentException();
    return ECall::Error;
  }
}

void SInterpreter::AddNamedItem(const std::wstring& name, SObjectRef object) {
  SGlobal& g = GlobalEntry(LowerName(name));
  g.value = SVariant::Object(std::move(object));
  g.isConst = true;
}

void SInterpreter::AddConstant(const std::wstring& name, SVariant value) {
  SGlobal& g = GlobalEntry(LowerName(name));
  g.value = std::move(value);
  g.isConst = true;
}

// ---------------------------------------------------------------------------------------------
void SInterpreter::ReportCompileError(int number, const SPos& pos, const std::wstring& blockName,
                                      const std::vector<std::wstring>& lines) {
  if (!m_sink) return;
  SErrorInfo info;
  info.number = number;
  info.scode = VbsScode(number);
  info.code = static_cast<uint16_t>(number);
  info.source = kCompileErrorSource;
  info.description = CompileErrorText(number);
  info.blockName = blockName;
  info.line = pos.line;
  info.column = pos.col;
  if (pos.line >= 1 && pos.line <= lines.size()) info.lineText = lines[pos.line - 1];
  m_sink(info);
}

namespace {

// Inside a catch block: the error in flight as a script sees it (its own, out of memory 7, out of
// string space 14); nothing for any other exception.
std::optional<SRuntimeError> ScriptErrorInFlight() {
  try {
    throw;
  } catch (const SRuntimeError& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return SRuntimeError(kErrOutOfMemory);
  } catch (const std::length_error&) {
    return SRuntimeError(kErrOutOfStringSpace);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The error in flight as the sink gets it: the script's, or a fault of the engine (51).
void SInterpreter::ReportCurrentException() {
  std::optional<SRuntimeError> error = ScriptErrorInFlight();
  ReportRuntimeError(error ? *error : SRuntimeError(51));
}

void SInterpreter::ReportRuntimeError(const SRuntimeError& e) {
  SPos pos = m_stmt ? m_stmt->pos : (m_procPos ? *m_procPos : SPos{});
  m_procPos = nullptr;
  if (!m_sink) return;
  SErrorInfo info;
  info.number = e.Number();
  info.scode = ScodeOfNumber(e.Number());
  info.code = static_cast<uint16_t>(info.scode & 0xFFFF);
  info.source = e.Source();
  info.description = e.ReportText();
  if (m_stmtProgram) {
    info.blockName = m_stmtProgram->blockName;
    if (pos.line >= 1 && pos.line <= m_stmtProgram->lines.size()) info.lineText = m_stmtProgram->lines[pos.line - 1];
  }
  info.line = pos.line;
  info.column = pos.col;
  m_sink(info);
}

void SInterpreter::ReportInterrupt(int32_t scode) {
  if (!m_sink) return;
  SErrorInfo info;
  info.scode = scode;
  info.code = static_cast<uint16_t>(scode & 0xFFFF);
  info.number = scode;
  info.source = kRuntimeErrorSource;
  if (m_stmtProgram) info.blockName = m_stmtProgram->blockName;
  m_sink(info);
}

void SInterpreter::TakeIntoErr() {
  std::optional<SRuntimeError> error = ScriptErrorInFlight();
  if (!error) throw;
  SetErr(*error);
}

void SInterpreter::SetErr(const SRuntimeError& e) {
  m_err.number = e.Number();
  m_err.description = e.Description();
  m_err.source = e.Source();
  m_err.helpFile = e.HelpFile();
  m_err.helpContext = e.HelpContext();
}

void SInterpreter::RaiseNamed(int32_t number, const std::wstring& name) {
  throw SRuntimeError::Named(number, name);
}

void SInterpreter::EnterCall() {
  char marker;
  if (m_depth >= kMaxCallDepth || (m_stackLimit && &marker < m_stackLimit)) Raise(kErrOutOfStack);
}

// ---------------------------------------------------------------------------------------------
// Statements

// Under On Error Resume Next a failing condition goes on with the statement after it: the first
// statement of the block it heads (If, ElseIf, Case, While and Do with the test at the top), or the
// statement after the loop for a test at its bottom. The loops test without a handler otherwise.
inline std::optional<bool> SInterpreter::Condition(const SExpr& e, SFrame& f) {
  if (!f.resumeNext) return IsTrue(Eval(e, f), *this);
  return ResumedCondition(e, f);
}

// The current statement is kept for the error report: an error that no On Error takes is reported
// at the innermost statement it came from. Only frames with On Error Resume Next catch, so an error
// passes a deep recursion in one throw.
SInterpreter::EFlow SInterpreter::ExecBlock(const SBlock& block, SFrame& f) {
  const SProgram* program = f.proc ? f.proc->program : f.program;
  for (const auto& sp : block) {
    const SStmt& s = *sp;
    CheckInterrupt();
    m_stmt = &s;
    m_stmtProgram = program;
    EFlow flow;
    if (!f.resumeNext) {
      flow = ExecStmt(s, f);
    } else {
      try {
        flow = ExecStmt(s, f);
      } catch (...) {
        TakeIntoErr();
        continue;
      }
    }
    if (flow != EFlow::Normal) return flow;
  }
  return EFlow::Normal;
}

SInterpreter::EFlow SInterpreter::ExecStmt(const SStmt& s, SFrame& f) {
  switch (s.kind) {
    case EStmt::Call: EvalCall(*s.a, f, false); return EFlow::Normal;
    case EStmt::Assign:
      if (!AppendInPlace(s, f)) Assign(*s.a, Eval(*s.b, f), false, f);
      return EFlow::Normal;
    case EStmt::Set: {
      SVariant v = Eval(*s.b, f);
      if (!v.IsObject()) Raise(kErrObjectRequired);
      Assign(*s.a, std::move(v), true, f);
      return EFlow::Normal;
    }
    case EStmt::Dim: return EFlow::Normal;  // done at scope entry (DeclareDims)
    case EStmt::ReDim: ExecReDim(s, f); return EFlow::Normal;
    case EStmt::Const: ExecConst(s, f); return EFlow::Normal;
    case EStmt::If: return ExecIf(s, f);
    case EStmt::Select: return ExecSelect(s, f);
    case EStmt::For: return ExecFor(s, f);
    case EStmt::ForEach: return ExecForEach(s, f);
    case EStmt::Do: return ExecDo(s, f);
    case EStmt::While:
      // A condition that fails under On Error Resume Next goes on into the body, as for Do While.
      while (Condition(*s.a, f).value_or(true)) {
        EFlow flow = ExecBlock(s.blocks[0], f);
        if (flow == EFlow::ExitProc || flow == EFlow::ExitFor || flow == EFlow::ExitDo) return flow;
        CheckInterrupt();
      }
      return EFlow::Normal;
    case EStmt::Exit:
      switch (s.exit) {
        case EExit::Do: return EFlow::ExitDo;
        case EExit::For: return EFlow::ExitFor;
        default:
          m_err = SErrState();  // Exit Sub, Function and Property clear Err
          return EFlow::ExitProc;
      }
    case EStmt::Erase: ExecErase(s, f); return EFlow::Normal;
    case EStmt::OnErrorResumeNext:
      f.resumeNext = true;
      m_err = SErrState();
      return EFlow::Normal;
    case EStmt::OnErrorGoto0:
      f.resumeNext = false;
      m_err = SErrState();
      return EFlow::Normal;
    case EStmt::With: {
      // Under On Error Resume Next a failing With goes on into its body, where members fail.
      SVariant object;
      try {
        object = Eval(*s.a, f);
        if (!object.IsObject()) Raise(kErrObjectRequired);
      } catch (...) {
        if (!f.resumeNext) throw;
        TakeIntoErr();
        object = SVariant();
      }
      f.with.push_back(std::move(object));
      EFlow flow;
      try {
        flow = ExecBlock(s.blocks[0], f);
      } catch (...) {
        f.with.pop_back();
        throw;
      }
      f.with.pop_back();
      return flow;
    }
    case EStmt::Nothing: return EFlow::Normal;
  }
  return EFlow::Normal;
}

std::optional<bool> SInterpreter::ResumedCondition(const SExpr& e, SFrame& f) {
  try {
    return IsTrue(Eval(e, f), *this);
  } catch (...) {
    TakeIntoErr();
    return std::nullopt;
  }
}

SInterpreter::EFlow SInterpreter::ExecIf(const SStmt& s, SFrame& f) {
  for (size_t i = 0; i < s.conds.size(); ++i) {
    if (Condition(*s.conds[i], f).value_or(true)) return ExecBlock(s.blocks[i], f);
  }
  if (s.hasElse) return ExecBlock(s.blocks.back(), f);
  return EFlow::Normal;
}

SInterpreter::EFlow SInterpreter::ExecSelect(const SStmt& s, SFrame& f) {
  // Under On Error Resume Next a failing subject goes on with the first Case's statements (or the
  // Else's when there is no Case), a failing Case test with the statements of its Case.
  auto resumeInto = [&](size_t block) {
    if (!f.resumeNext) throw;
    TakeIntoErr();
    return block < s.blocks.size() ? ExecBlock(s.blocks[block], f) : EFlow::Normal;
  };
  SVariant subject;
  try {
    subject = Eval(*s.a, f);
  } catch (...) {
    return resumeInto(0);
  }
  bool subjectLiteral = IsLiteral(*s.a);
  for (size_t i = 0; i < s.cases.size(); ++i) {
    for (const auto& item : s.cases[i]) {
      bool same;
      try {
        same = CompareVariants(subject, Eval(*item, f), *this, subjectLiteral, IsLiteral(*item)) == 0;
      } catch (...) {
        return resumeInto(i);
      }
      if (same) return ExecBlock(s.blocks[i], f);
    }
  }
  if (s.hasElse) return ExecBlock(s.blocks.back(), f);
  return EFlow::Normal;
}

// Under On Error Resume Next a For or For Each header that fails goes on with the statement after
// it: the body runs once, with the loop variable as it was, and Next finds no loop to go on with.
// Called inside the handler of the header's error.
SInterpreter::EFlow SInterpreter::ResumeIntoForBody(const SStmt& s, SFrame& f) {
  if (!f.resumeNext) throw;
  TakeIntoErr();
  EFlow flow = ExecBlock(s.blocks[0], f);
  return flow == EFlow::ExitFor ? EFlow::Normal : flow;
}

SInterpreter::EFlow SInterpreter::ExecFor(const SStmt& s, SFrame& f) {
  SExpr name;
  name.kind = EExpr::Name;
  name.key = s.key;
  name.name = s.name;
  name.pos = s.pos;
  SVariant end, step;
  bool down = false;
  SVariant* cell = nullptr;
  try {
    SVariant start = Eval(*s.a, f);
    end = ToNumeric(PlainValue(Eval(*s.b, f), *this), *this);
    step = s.c ? ToNumeric(PlainValue(Eval(*s.c, f), *this), *this) : SVariant::Integer(1);
    if (end.IsNull() || step.IsNull()) Raise(kErrInvalidNull);
    start = ToNumeric(PlainValue(start, *this), *this);
    if (start.IsNull()) Raise(kErrInvalidNull);
    down = CompareVariants(step, SVariant::Integer(0), *this) < 0;
    Assign(name, start, false, f);
    cell = FindVariable(name, f);
  } catch (...) {
    return ResumeIntoForBody(s, f);
  }
  for (;;) {
    int c = CompareVariants(cell ? *cell : SVariant(), end, *this);
    if (down ? c < 0 : c > 0) break;
    EFlow flow = ExecBlock(s.blocks[0], f);
    if (flow == EFlow::ExitFor) break;
    if (flow == EFlow::ExitProc || flow == EFlow::ExitDo) return flow;
    CheckInterrupt();
    if (!cell) cell = FindVariable(name, f);
    SVariant next = BinaryOperation(EBinaryOp::Add, cell ? *cell : SVariant(), step, *this);
    if (cell) *cell = std::move(next);
    else Assign(name, std::move(next), false, f);
  }
  return EFlow::Normal;
}

SInterpreter::EFlow SInterpreter::ExecForEach(const SStmt& s, SFrame& f) {
  SExpr name;
  name.kind = EExpr::Name;
  name.key = s.key;
  name.name = s.name;
  name.pos = s.pos;
  // The collection: an array (walked as it was when the loop began) or an object's enumerator.
  SVariant snapshot;
  std::unique_ptr<SHostEnumerator> items;
  try {
    SVariant collection = Eval(*s.a, f);
    if (collection.IsArray()) {
      snapshot = std::move(collection);
    } else {
      if (!collection.IsObject() || !collection.ObjectRef()) Raise(collection.IsObject() ? kErrObjectNotSet : 451);
      auto* host = collection.ObjectRef().As<SHostObject>();
      if (!host) Raise(451);
      SHostError error;
      items = host->Enumerate(error);
      if (!items) {
        int32_t number = ErrorNumberOf(error.scode);
        if (number == kErrNoSuchMember) number = 451;
        throw SRuntimeError(number, error.description, error.source);
      }
    }
  } catch (...) {
    return ResumeIntoForBody(s, f);
  }
  if (snapshot.IsArray()) {
    for (const auto& item : snapshot.ArrayValue().Items()) {
      Assign(name, item, item.IsObject(), f);
      EFlow flow = ExecBlock(s.blocks[0], f);
      if (flow == EFlow::ExitFor) break;
      if (flow == EFlow::ExitProc || flow == EFlow::ExitDo) return flow;
      CheckInterrupt();
    }
    return EFlow::Normal;
  }
  for (;;) {
    SVariant item;
    SHostError e;
    bool more = items->Next(item, e);
    CheckInterrupt();
    if (!more) {
      if (e.scode) {
        int32_t number = ErrorNumberOf(e.scode);
        throw SRuntimeError(number, e.description, e.source);
      }
      break;
    }
    Assign(name, item, item.IsObject(), f);
    EFlow flow = ExecBlock(s.blocks[0], f);
    if (flow == EFlow::ExitFor) break;
    if (flow == EFlow::ExitProc || flow == EFlow::ExitDo) return flow;
  }
  return EFlow::Normal;
}

SInterpreter::EFlow SInterpreter::ExecDo(const SStmt& s, SFrame& f) {
  // A test that fails under On Error Resume Next goes on with the statement after it: into the body
  // from the top, out of the loop from the bottom.
  const bool top = s.loop == ELoop::PreWhile || s.loop == ELoop::PreUntil;
  const bool whileTrue = s.loop == ELoop::PreWhile || s.loop == ELoop::PostWhile;
  for (;;) {
    if (top && s.a) {
      std::optional<bool> c = Condition(*s.a, f);
      if (c && *c != whileTrue) break;
    }
    EFlow flow = ExecBlock(s.blocks[0], f);
    if (flow == EFlow::ExitDo) break;
    if (flow == EFlow::ExitProc || flow == EFlow::ExitFor) return flow;
    CheckInterrupt();
    if (!top && s.a) {
      std::optional<bool> c = Condition(*s.a, f);
      if (!c || *c != whileTrue) break;
    }
  }
  return EFlow::Normal;
}

namespace {

// Bounds 0 to each upper bound; 9 for a bound below -1, 7 when the array would be too big.
std::vector<SArrayBound> BoundsOf(const std::vector<int32_t>& uppers) {
  std::vector<SArrayBound> bounds;
  uint64_t total = 1;
  for (int32_t u : uppers) {
    if (u < -1) Raise(kErrSubscript);
    bounds.push_back(SArrayBound{0, u + 1});
    total *= static_cast<uint64_t>(u + 1);
    if (total > SArray::kMaxElements) Raise(kErrOutOfMemory);
  }
  return bounds;
}

SVariant MakeArray(const std::vector<int32_t>& uppers) {
  return SVariant::FromArray(SArray(BoundsOf(uppers)));
}

}  // namespace

// Dim declares: its arrays exist from the scope's entry, once, wherever the statement stands (a
// Dim in a loop body does not make a fresh array on each pass). Constants take their values there too.
void SInterpreter::DeclareDims(const std::vector<const SStmt*>& dims, const SProgram* program, SFrame& f) {
  for (const SStmt* s : dims) {
    m_stmt = s;  // a bound too large is the declaration's error
    m_stmtProgram = program;
    if (s->kind == EStmt::Const) {
      ExecConst(*s, f);
      continue;
    }
    for (const auto& d : s->decls) {
      SVariant* cell;
      if (f.proc) {
        auto it = f.proc->slots.find(d.key);
        cell = it != f.proc->slots.end() ? f.cells[it->second] : CreateVariable(d.key, f);
      } else {
        cell = &GlobalEntry(d.key).value;
      }
      if (!d.isArray) continue;
      // The mark stays with the variable, so a ReDim through a by-reference parameter sees it too.
      cell->SetFixedArray(!d.bounds.empty());
      if (d.bounds.empty()) {
        *cell = SVariant::FromArray(SArray());
      } else {
        std::vector<int32_t> uppers;
        for (const auto& b : d.bounds) uppers.push_back(ToLong(Eval(*b, f), *this));
        *cell = MakeArray(uppers);
      }
    }
  }
}

void SInterpreter::ExecReDim(const SStmt& s, SFrame& f) {
  for (const auto& d : s.decls) {
    SExpr name;
    name.kind = EExpr::Name;
    name.key = d.key;
    name.name = d.name;
    std::vector<int32_t> uppers;
    for (const auto& b : d.bounds) uppers.push_back(ToLong(Eval(*b, f), *this));
    bool isConst = false;
    SVariant* cell = FindVariable(name, f, &isConst);
    if (isConst) Raise(501);
    if (cell && cell->IsFixedArray()) Raise(kErrArrayLocked);
    if (!cell) cell = CreateVariable(d.key, f);
    // Preserve keeps an array's elements; a value that is no array has none to keep.
    if (s.preserve && !cell->IsArray() && !cell->IsEmpty()) RaiseNamed(kErrTypeMismatch, d.name);
    if (s.preserve && cell->IsArray() && cell->ArrayValue().Rank() > 0) {
      cell->MutableArray().Redim(BoundsOf(uppers), true);
    } else {
      *cell = MakeArray(uppers);
    }
  }
}

// `s = s & a & b ...` on a text variable appends to its own text when nothing else shares it, so
// building a text piece by piece takes linear time. False: not this shape (the caller assigns).
bool SInterpreter::AppendInPlace(const SStmt& s, SFrame& f) {
  const SExpr& target = *s.a;
  if (target.kind != EExpr::Name || target.hasParens || !target.args.empty()) return false;
  constexpr size_t kMaxPieces = 8;  // longer chains are joined the ordinary way
  const SExpr* pieces[kMaxPieces];   // the right operands, last first
  size_t count = 0;
  const SExpr* e = s.b.get();
  while (e->kind == EExpr::Binary && e->op == EOp::Concat) {
    if (count == kMaxPieces) return false;
    pieces[count++] = e->right.get();
    e = e->object.get();
  }
  if (count == 0 || e->kind != EExpr::Name || e->key != target.key || e->hasParens || !e->args.empty()) return false;
  // Only a plain variable: a name that is a property of the class reads through its Get.
  if (f.self && !LocalCell(target, f) && !(f.dynamic && f.dynamic->count(target.key))) {
    auto it = f.self->Class().memberIndex.find(target.key);
    if (it != f.self->Class().memberIndex.end() && f.self->Class().members[it->second].field < 0) return false;
  }
  bool isConst = false;
  SVariant* cell = FindVariable(target, f, &isConst);
  if (!cell || isConst || !cell->IsString()) return false;
  SVariant left = *cell;  // the left operand, read first as the language evaluates
  SVariant texts[kMaxPieces];
  size_t total = left.StringValue().size();
  for (size_t i = 0; i < count; ++i) {
    SVariant& v = texts[i];
    v = Eval(*pieces[count - 1 - i], f);
    if (v.IsObject()) v = PlainValue(v, *this);
    if (v.IsNull()) v = SVariant(std::wstring());
    else if (!v.IsString()) v = SVariant(ToString(v, *this));
    total += v.StringValue().size();
    if (total > kMaxStringLength) Raise(kErrOutOfStringSpace);
  }
  if (!cell->SharesTextWith(left)) {
    // The right side changed the variable: join what was read, as the expression says.
    std::wstring joined = left.StringValue();
    for (size_t i = 0; i < count; ++i) joined += texts[i].StringValue();
    *cell = SVariant(std::move(joined));
    return true;
  }
  left = SVariant();
  std::wstring& text = cell->MutableString(total);
  for (size_t i = 0; i < count; ++i) text += texts[i].StringValue();
  return true;
}

void SInterpreter::ExecConst(const SStmt& s, SFrame& f) {
  for (const auto& d : s.decls) {
    SVariant value = Eval(*d.value, f);
    if (f.proc) {
      auto it = f.proc->slots.find(d.key);
      if (it != f.proc->slots.end()) {
        *f.cells[it->second] = std::move(value);
        continue;
      }
      if (!f.dynamic) f.dynamic = std::make_unique<std::unordered_map<std::wstring, SVariant>>();
      (*f.dynamic)[d.key] = std::move(value);
      continue;
    }
    SGlobal& g = GlobalEntry(d.key);
    g.value = std::move(value);
    g.isConst = true;
  }
}

void SInterpreter::ExecErase(const SStmt& s, SFrame& f) {
  SExpr name;
  name.kind = EExpr::Name;
  name.key = s.key;
  name.name = s.name;
  SVariant* cell = FindVariable(name, f);
  if (!cell || !cell->IsArray()) Raise(kErrTypeMismatch);
  // A fixed array keeps its bounds and loses its values; a dynamic one is freed.
  if (cell->IsFixedArray()) {
    for (auto& item : cell->MutableArray().Items()) item = SVariant();
  } else {
    *cell = SVariant::FromArray(SArray());
  }
}

// ---------------------------------------------------------------------------------------------
// Names

SVariant* SInterpreter::LocalCell(const SExpr& e, SFrame& f) {
  if (!f.proc) return nullptr;
  int32_t slot = e.slot.load(std::memory_order_relaxed);
  if (slot == -2) {
    auto it = f.proc->slots.find(e.key);
    slot = it == f.proc->slots.end() ? -1 : it->second;
    e.slot.store(slot, std::memory_order_relaxed);
  }
  if (slot >= 0 && static_cast<size_t>(slot) < f.cells.size()) return f.cells[slot];
  return nullptr;
}

const SVariant* SInterpreter::PeekValue(const SExpr& e, SFrame& f) {
  if (e.kind == EExpr::Literal) return &e.value;
  if (e.kind != EExpr::Name || e.hasParens || !e.args.empty()) return nullptr;
  if (SVariant* cell = LocalCell(e, f)) return cell;
  void* global = NameCache(e, f).global;
  if (f.dynamic || f.self || !global) return nullptr;  // EvalName decides (and caches the global)
  return &static_cast<SGlobal*>(global)->value;
}

SVariant* SInterpreter::FindVariable(const SExpr& e, SFrame& f, bool* isConst) {
  if (SVariant* cell = LocalCell(e, f)) {
    if (isConst && f.proc->constSlots[e.slot.load(std::memory_order_relaxed)]) *isConst = true;
    return cell;
  }
  if (f.dynamic) {
    auto it = f.dynamic->find(e.key);
    if (it != f.dynamic->end()) return &it->second;
  }
  if (f.self) {
    auto it = f.self->Class().memberIndex.find(e.key);
    if (it != f.self->Class().memberIndex.end()) {
      int field = f.self->Class().members[it->second].field;
      if (field >= 0) return &f.self->Fields()[field];
    }
  }
  Ast::SNameCache& cache = NameCache(e, f);
  if (!cache.global) {
    auto it = m_globals.find(e.key);
    if (it == m_globals.end()) return nullptr;
    cache.global = &it->second;  // globals are never removed, so the entry stays where it is
  }
  auto* global = static_cast<SGlobal*>(cache.global);
  if (isConst && global->isConst) *isConst = true;
  return &global->value;
}

SVariant* SInterpreter::CreateVariable(const std::wstring& key, SFrame& f) {
  if (f.proc) {
    if (!f.dynamic) f.dynamic = std::make_unique<std::unordered_map<std::wstring, SVariant>>();
    return &(*f.dynamic)[key];
  }
  return &GlobalEntry(key).value;
}

const SClass* SInterpreter::FindClass(const std::wstring& key) const {
  auto it = m_classes.find(key);
  return it == m_classes.end() ? nullptr : it->second;
}

const SProc* SInterpreter::FindProc(const std::wstring& key) const {
  auto it = m_procs.find(key);
  return it == m_procs.end() ? nullptr : it->second;
}

std::vector<int32_t> SInterpreter::Indexes(const std::vector<SExprPtr>& args, SFrame& f) {
  std::vector<int32_t> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (!a) Raise(kErrSubscript);
    out.push_back(ToLong(Eval(*a, f), *this));
  }
  return out;
}

// A cell a by-reference argument can bind to: a variable, or an element of an array variable.
SVariant* SInterpreter::Reference(const SExpr& e, SFrame& f, std::optional<std::vector<int32_t>>& element) {
  if (e.kind != EExpr::Name) return nullptr;
  if (f.proc && f.proc->resultSlot >= 0 && e.hasParens && e.key == f.proc->key) return nullptr;
  SVariant* cell = FindVariable(e, f);
  if (!cell) {
    if (e.hasParens || FindProc(e.key) || Explicit(f)) return nullptr;
    if (f.self && f.self->Class().memberIndex.count(e.key)) return nullptr;
    if (SBuiltins::Find(e.key) || SBuiltins::FindConstant(e.key)) return nullptr;
    return CreateVariable(e.key, f);
  }
  if (!e.hasParens) return cell;
  if (!cell->IsArray()) return nullptr;
  element = Indexes(e.args, f);
  cell->ArrayValue().At(element->data(), element->size());  // 9 now, as for any use of the element
  return cell;
}

void SInterpreter::BuildCells(const std::vector<SExprPtr>& args, SFrame& f, SArgs& out, const SProc* proc) {
  out.temps.reserve(args.size());
  out.cells.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const SExpr* a = args[i].get();
    if (!a) {
      out.temps.push_back(SVariant::Error(kMissingArgument));
      out.cells.push_back(&out.temps.back());
      continue;
    }
    bool byRef = !proc || (i < proc->params.size() && proc->params[i].byRef);
    if (byRef) {
      std::optional<std::vector<int32_t>> element;
      if (SVariant* cell = Reference(*a, f, element)) {
        if (element) {
          out.temps.push_back(cell->ArrayValue().At(element->data(), element->size()));
          out.elements.push_back({cell, std::move(*element), &out.temps.back()});
          out.context = this;
          cell = &out.temps.back();
        }
        out.cells.push_back(cell);
        continue;
      }
    }
    out.temps.push_back(Eval(*a, f));
    out.cells.push_back(&out.temps.back());
  }
}

// ---------------------------------------------------------------------------------------------
// Calls

SVariant SInterpreter::CallProc(const SProc& proc, SClassInstance* self, std::vector<SVariant*>& cells,
                                bool wantResult) {
  CheckInterrupt();
  EnterCall();
  if (cells.size() != proc.params.size()) Raise(kErrWrongArgCount);
  SFrame frame;
  frame.proc = &proc;
  frame.self = self;
  frame.program = proc.program;
  frame.names = NamesOf(proc.program);
  frame.storage.resize(proc.slotCount);
  frame.cells.resize(proc.slotCount);
  for (int i = 0; i < proc.slotCount; ++i) frame.cells[i] = &frame.storage[i];
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (proc.params[i].byRef) frame.cells[i] = cells[i];
    else frame.storage[i] = *cells[i];
  }
  SObjectRef keep(self);  // Me lives while its method runs
  const SStmt* callerStmt = m_stmt;
  const SProgram* callerProgram = m_stmtProgram;
  struct SDepthGuard {
    int& depth;
    explicit SDepthGuard(int& d) : depth(d) { ++depth; }
    ~SDepthGuard() { --depth; }
  } depthGuard(m_depth);
  DeclareDims(proc.dims, proc.program, frame);
  ExecBlock(proc.body, frame);
  // Errors after the call are the caller's statement's.
  m_stmt = callerStmt;
  m_stmtProgram = callerProgram;
  if (frame.resumeNext) m_err = SErrState();
  if (wantResult && proc.resultSlot >= 0) return std::move(frame.storage[proc.resultSlot]);
  return SVariant();
}

SVariant SInterpreter::CallWithArgs(const SProc& proc, SClassInstance* self, const std::vector<SExprPtr>& args,
                                    SFrame& f, bool wantResult) {
  SArgs a;
  BuildCells(args, f, a, &proc);
  return CallProc(proc, self, a.cells, wantResult);
}

SVariant SInterpreter::InvokeHost(SHostObject& object, DispId id, unsigned kind, std::vector<SVariant*>& cells,
                                  bool wantResult) {
  SVariant result;
  SHostError error;
  SObjectRef keep(&object);
  if (!object.Invoke(id, kind, std::span<SVariant* const>(cells.data(), cells.size()), wantResult ? &result : nullptr,
                     error)) {
    CheckInterrupt();
    SRuntimeError failure(ErrorNumberOf(error.scode), error.description, error.source);
    failure.SetHelp(error.helpFile, error.helpContext);
    throw failure;
  }
  CheckInterrupt();
  return result;
}

SVariant SInterpreter::InvokeObject(const SObjectRef& object, const std::wstring& key, const std::wstring& name,
                                    const std::vector<SExprPtr>& args, unsigned kind, SFrame& f, bool wantResult,
                                    SVariant* putValue) {
  if (!object) Raise(kErrObjectNotSet);
  if (auto* inst = object.As<SClassInstance>()) {
    if (!m_link->interpreter) Raise(kErrObjectRequired);
    const SClass& cls = inst->Class();
    int index = -1;
    if (key.empty()) {
      index = cls.defaultMember;
    } else {
      auto it = cls.memberIndex.find(key);
      if (it != cls.memberIndex.end()) index = it->second;
    }
    bool inside = f.self == inst;
    if (index < 0 || (!inside && !cls.members[index].isPublic)) RaiseNamed(kErrNoSuchMember, name);
    const SMember& m = cls.members[index];
    const SProc* target = nullptr;
    if (kind & InvokePutRef) target = m.set;
    else if (kind & InvokePut) target = m.let;
    else target = m.method ? m.method : m.get;
    SArgs a;
    a.temps.reserve(args.size() + 1);
    BuildCells(args, f, a, target);
    if (putValue) {
      a.temps.push_back(*putValue);
      a.cells.push_back(&a.temps.back());
    }
    return inst->CallMember(index, kind, a.cells, inside, wantResult);
  }
  auto* host = object.As<SHostObject>();
  if (!host) RaiseNamed(kErrNoSuchMember, name);
  DispId id = DispIdValue;
  if (!key.empty() && !host->GetMemberId(key, id)) RaiseNamed(kErrNoSuchMember, name);
  SArgs a;
  a.temps.reserve(args.size() + 1);
  BuildCells(args, f, a, nullptr);
  if (putValue) {
    a.temps.push_back(*putValue);
    a.cells.push_back(&a.temps.back());
  }
  return InvokeHost(*host, id, kind, a.cells, wantResult);
}

SVariant SInterpreter::WithObject(SFrame& f, const SExpr& e) {
  if (f.with.empty()) Raise(kErrObjectRequired);
  return f.with.back();
}

namespace {

// How error texts name a member: 'object.member' when the object is a plain name.
std::wstring MemberDisplay(const SExpr& e) {
  return e.object && e.object->kind == EExpr::Name ? e.object->name + L"." + e.name : e.name;
}

}  // namespace

SVariant SInterpreter::EvalMember(const SExpr& e, SFrame& f, unsigned kind, bool wantResult) {
  SVariant object = e.object ? Eval(*e.object, f) : WithObject(f, e);
  if (!object.IsObject() || !object.ObjectRef())
    RaiseNamed(kErrObjectRequired, e.object && e.object->kind == EExpr::Name ? e.object->name : e.name);
  return InvokeObject(object.ObjectRef(), e.key, MemberDisplay(e), e.args, kind, f, wantResult);
}

// Arguments applied to a value: an array element, or the default member of an object.
SVariant SInterpreter::ApplyArgs(SVariant target, const std::vector<SExprPtr>& args, SFrame& f, bool wantResult,
                                 const std::wstring& name) {
  if (target.IsArray()) {
    std::vector<int32_t> idx = Indexes(args, f);
    return target.ArrayValue().At(idx.data(), idx.size());
  }
  if (target.IsObject()) {
    if (args.empty() && wantResult) return target;
    return InvokeObject(target.ObjectRef(), std::wstring(), name, args, InvokeMethod | InvokeGet, f, wantResult);
  }
  if (args.empty()) return target;
  RaiseNamed(kErrTypeMismatch, name);
}

SVariant SInterpreter::EvalName(const SExpr& e, SFrame& f, bool wantResult) {
  // The function's own name with arguments calls it again; without, it is the result variable.
  if (e.hasParens && f.proc && f.proc->resultSlot >= 0 && e.key == f.proc->key) {
    if (f.self) {
      auto it = f.self->Class().memberIndex.find(e.key);
      SArgs a;
      BuildCells(e.args, f, a, f.proc);
      return f.self->CallMember(it->second, InvokeMethod | InvokeGet, a.cells, true, wantResult);
    }
    return CallWithArgs(*f.proc, nullptr, e.args, f, wantResult);
  }
  // A statement naming a variable calls what it holds (a procedure reference) with its arguments.
  const bool apply = e.hasParens || !e.args.empty() || !wantResult;
  if (SVariant* cell = LocalCell(e, f)) return apply ? ApplyArgs(*cell, e.args, f, wantResult, e.name) : *cell;
  if (f.dynamic) {
    auto it = f.dynamic->find(e.key);
    if (it != f.dynamic->end()) return apply ? ApplyArgs(it->second, e.args, f, wantResult, e.name) : it->second;
  }
  if (f.self) {
    auto it = f.self->Class().memberIndex.find(e.key);
    if (it != f.self->Class().memberIndex.end()) {
      const SMember& m = f.self->Class().members[it->second];
      if (m.field >= 0) {
        SVariant& cell = f.self->Fields()[m.field];
        return apply ? ApplyArgs(cell, e.args, f, wantResult, e.name) : cell;
      }
      const SProc* target = m.method ? m.method : m.get;
      SArgs a;
      BuildCells(e.args, f, a, target);
      return f.self->CallMember(it->second, InvokeMethod | InvokeGet, a.cells, true, wantResult);
    }
  }
  // A name that was a built-in function or constant stays one while no global name is added.
  Ast::SNameCache& cache = NameCache(e, f);
  if (cache.builtinGeneration == m_nameGeneration) {
    if (cache.builtin) return InvokeBuiltin(*static_cast<const SBuiltin*>(cache.builtin), e, f);
    if (cache.constant) return *static_cast<const SVariant*>(cache.constant);
  }
  if (!cache.global) {
    auto it = m_globals.find(e.key);
    if (it != m_globals.end()) cache.global = &it->second;
  }
  if (cache.global) {
    SVariant& cell = static_cast<SGlobal*>(cache.global)->value;
    return apply ? ApplyArgs(cell, e.args, f, wantResult, e.name) : cell;
  }
  if (const SProc* proc = FindProc(e.key)) return CallWithArgs(*proc, nullptr, e.args, f, wantResult);
  bool found = false;
  SVariant v = CallBuiltin(e, f, found);
  if (found) return v;
  if (e.hasParens || !e.args.empty()) RaiseNamed(kErrTypeMismatch, e.name);
  if (Explicit(f)) RaiseNamed(kErrUndefinedVariable, e.name);
  if (!wantResult) RaiseNamed(kErrTypeMismatch, e.name);
  return SVariant();
}

SVariant SInterpreter::CallBuiltin(const SExpr& e, SFrame& f, bool& found) {
  found = true;
  const std::wstring& k = e.key;
  auto textArg = [&](size_t i) {
    if (i >= e.args.size() || !e.args[i]) Raise(kErrWrongArgCount);
    return ToString(Eval(*e.args[i], f), *this);
  };
  auto count = [&](size_t lo, size_t hi) {
    if (e.args.size() < lo || e.args.size() > hi) RaiseNamed(kErrWrongArgCount, e.name);
  };
  if (k == L"err") {
    count(0, 0);
    return SVariant::Object(m_errObject);
  }
  if (k == L"eval") {
    count(1, 1);
    return DoEval(textArg(0), f);
  }
  if (k == L"execute" || k == L"executeglobal") {
    count(1, 1);
    DoExecute(textArg(0), f, k == L"executeglobal");
    return SVariant();
  }
  if (k == L"getref") {
    count(1, 1);
    return DoGetRef(textArg(0));
  }
  if (k == L"createobject") {
    count(1, 2);
    return DoCreateObject(textArg(0));
  }
  if (k == L"msgbox" || k == L"inputbox") {
    for (const auto& a : e.args)
      if (a) Eval(*a, f);
    Raise(kErrPermissionDenied);
  }
  if (k == L"getobject" || k == L"loadpicture") {
    for (const auto& a : e.args)
      if (a) Eval(*a, f);
    Raise(kErrCannotCreateObject);
  }
  Ast::SNameCache& cache = NameCache(e, f);
  if (const SBuiltin* b = SBuiltins::Find(k)) {
    cache.builtin = b;
    cache.constant = nullptr;
    cache.builtinGeneration = m_nameGeneration;
    return InvokeBuiltin(*b, e, f);
  }
  if (!e.hasParens) {
    if (const SVariant* c = SBuiltins::FindConstant(k)) {
      cache.builtin = nullptr;
      cache.constant = c;
      cache.builtinGeneration = m_nameGeneration;
      return *c;
    }
  }
  found = false;
  return SVariant();
}

SVariant SInterpreter::InvokeBuiltin(const SBuiltin& b, const SExpr& e, SFrame& f) {
  if (e.args.size() < b.minArgs || e.args.size() > b.maxArgs) RaiseNamed(kErrWrongArgCount, e.name);
  std::vector<SVariant> values;
  values.reserve(e.args.size());
  for (const auto& a : e.args) values.push_back(a ? Eval(*a, f) : SVariant::Error(kMissingArgument));
  try {
    return b.function(values, *this);
  } catch (SRuntimeError& err) {
    // The report of a standard error names the function, as in "Type mismatch: 'CInt'".
    if (err.Name().empty() && err.IsStandard()) err.SetName(b.name);
    throw;
  }
}

SVariant SInterpreter::EvalIndex(const SExpr& e, SFrame& f, bool wantResult) {
  SVariant target = Eval(*e.object, f);
  return ApplyArgs(std::move(target), e.args, f, wantResult, e.object->name);
}

SVariant SInterpreter::EvalCall(const SExpr& e, SFrame& f, bool wantResult) {
  switch (e.kind) {
    case EExpr::Name: return EvalName(e, f, wantResult);
    case EExpr::Member: return EvalMember(e, f, wantResult ? (InvokeMethod | InvokeGet) : InvokeMethod, wantResult);
    case EExpr::Index: return EvalIndex(e, f, wantResult);
    default: return Eval(e, f);
  }
}

// ---------------------------------------------------------------------------------------------
// Expressions

SVariant SInterpreter::Eval(const SExpr& e, SFrame& f) {
  switch (e.kind) {
    case EExpr::Literal: return e.value;
    case EExpr::Name: return EvalName(e, f, true);
    case EExpr::Member: return EvalMember(e, f, e.hasParens ? (InvokeMethod | InvokeGet) : InvokeGet, true);
    case EExpr::Index: return EvalIndex(e, f, true);
    case EExpr::Paren: return Eval(*e.object, f);
    case EExpr::Unary: {
      SVariant v = Eval(*e.object, f);
      return e.op == EOp::Neg ? Negate(v, *this) : Not(v, *this);
    }
    case EExpr::Binary: {
      // Operands that are literals or plain variables are read in place. The left one only when
      // the right one has no effects, so that the left value is the one from before the right ran.
      const EBinaryOp op = BinaryOf(e.op);
      const bool leftLiteral = IsLiteral(*e.object), rightLiteral = IsLiteral(*e.right);
      if (PeekValue(*e.right, f)) {
        if (const SVariant* a = PeekValue(*e.object, f))
          return BinaryOperation(op, *a, *PeekValue(*e.right, f), *this, leftLiteral, rightLiteral);
        SVariant a = Eval(*e.object, f);
        const SVariant* b = PeekValue(*e.right, f);
        if (b) return BinaryOperation(op, a, *b, *this, leftLiteral, rightLiteral);
        return BinaryOperation(op, a, Eval(*e.right, f), *this, leftLiteral, rightLiteral);
      }
      SVariant a = Eval(*e.object, f);
      SVariant b = Eval(*e.right, f);
      return BinaryOperation(op, a, b, *this, leftLiteral, rightLiteral);
    }
    case EExpr::New: {
      const SClass* cls = FindClass(e.key);
      // RegExp is the one class of the language itself that New makes.
      if (!cls && e.key == L"regexp") return SVariant::Object(CreateLibraryObject(L"VBScript.RegExp", *this));
      if (!cls) RaiseNamed(kErrCannotCreateObject, e.name);
      return NewInstance(*cls);
    }
    case EExpr::Me:
      if (!f.self) Raise(kErrObjectRequired);
      return SVariant::Object(SObjectRef(f.self));
  }
  return SVariant();
}

SVariant SInterpreter::NewInstance(const SClass& cls) {
  auto* inst = new SClassInstance(cls, m_link);
  SObjectRef ref(inst);
  for (size_t i = 0; i < cls.fields.size(); ++i) {
    const SField& field = cls.fields[i];
    if (!field.isArray) continue;
    inst->Fields()[i] = field.bounds.empty() ? SVariant::FromArray(SArray()) : MakeArray(field.bounds);
    inst->Fields()[i].SetFixedArray(!field.bounds.empty());
  }
  if (cls.initialize) {
    std::vector<SVariant*> none;
    CallProc(*cls.initialize, inst, none, false);
  }
  return SVariant::Object(std::move(ref));
}

void SInterpreter::TrackInstance(SClassInstance* instance, bool alive) {
  if (alive) m_instances.insert(instance);
  else m_instances.erase(instance);
}

void SInterpreter::RunTerminate(SClassInstance& instance) {
  const SProc* term = instance.Class().terminate;
  if (!term) return;
  std::vector<SVariant*> none;
  const SStmt* stmt = m_stmt;
  const SProgram* program = m_stmtProgram;
  try {
    CallProc(*term, &instance, none, false);
  } catch (const SRuntimeError&) {
    // An error in Class_Terminate ends the terminator only, as nobody could catch it.
  } catch (const std::bad_alloc&) {
  }
  m_stmt = stmt;
  m_stmtProgram = program;
}

// ---------------------------------------------------------------------------------------------
// Assignment

void SInterpreter::Assign(const SExpr& target, SVariant value, bool isSet, SFrame& f) {
  if (!isSet && value.IsObject()) value = PlainValue(value, *this);
  switch (target.kind) {
    case EExpr::Name: {
      if (!target.hasParens) {
        bool isConst = false;
        SVariant* cell = FindVariable(target, f, &isConst);
        if (isConst) RaiseNamed(501, target.name);
        if (!cell) {
          // A Property Let/Set of the class itself.
          if (f.self) {
            auto it = f.self->Class().memberIndex.find(target.key);
            if (it != f.self->Class().memberIndex.end()) {
              std::vector<SVariant*> cells{&value};
              f.self->CallMember(it->second, isSet ? InvokePutRef : InvokePut, cells, true, false);
              return;
            }
          }
          if (Explicit(f)) RaiseNamed(kErrUndefinedVariable, target.name);
          if (FindProc(target.key)) RaiseNamed(501, target.name);
          cell = CreateVariable(target.key, f);
        }
        *cell = std::move(value);
        return;
      }
      SVariant* cell = FindVariable(target, f);
      if (!cell) {
        if (f.self) {
          auto it = f.self->Class().memberIndex.find(target.key);
          if (it != f.self->Class().memberIndex.end()) {
            SArgs a;
            a.temps.reserve(target.args.size() + 1);
            const SMember& m = f.self->Class().members[it->second];
            BuildCells(target.args, f, a, isSet ? m.set : m.let);
            a.temps.push_back(std::move(value));
            a.cells.push_back(&a.temps.back());
            f.self->CallMember(it->second, isSet ? InvokePutRef : InvokePut, a.cells, true, false);
            return;
          }
        }
        if (Explicit(f)) RaiseNamed(kErrUndefinedVariable, target.name);
        RaiseNamed(kErrTypeMismatch, target.name);
      }
      if (cell->IsArray()) {
        std::vector<int32_t> idx = Indexes(target.args, f);
        StoreElement(cell->MutableArray(), idx.data(), idx.size(), std::move(value), *this);
        return;
      }
      if (cell->IsObject()) {
        SVariant object = *cell;
        InvokeObject(object.ObjectRef(), std::wstring(), target.name, target.args, isSet ? InvokePutRef : InvokePut, f,
                     false, &value);
        return;
      }
      RaiseNamed(kErrTypeMismatch, target.name);
    }
    case EExpr::Member: {
      SVariant object = target.object ? Eval(*target.object, f) : WithObject(f, target);
      if (!object.IsObject() || !object.ObjectRef())
        RaiseNamed(kErrObjectRequired,
                   target.object && target.object->kind == EExpr::Name ? target.object->name : target.name);
      InvokeObject(object.ObjectRef(), target.key, MemberDisplay(target), target.args, isSet ? InvokePutRef : InvokePut, f,
                   false, &value);
      return;
    }
    case EExpr::Index: {
      SVariant object = Eval(*target.object, f);
      if (object.IsObject()) {
        InvokeObject(object.ObjectRef(), std::wstring(), target.object->name, target.args,
                     isSet ? InvokePutRef : InvokePut, f, false, &value);
        return;
      }
      Raise(kErrTypeMismatch);
    }
    default: Raise(kErrTypeMismatch);
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluator-bound built-ins

SVariant SInterpreter::DoEval(const std::wstring& text, SFrame& f) {
  EnterCall();
  std::unique_ptr<SProgram> program;
  try {
    program = ParseProgram(text, L"", EParse::Expression);
  } catch (const SCompileError& e) {
    throw SRuntimeError(e.number, CompileErrorText(e.number), kCompileErrorSource);
  }
  // The text's names are looked up in a table of its own while it runs in the caller's frame.
  auto names = std::make_unique<Ast::SNameCache[]>(program->nameCount);
  Ast::SNameCache* callerNames = std::exchange(f.names, names.get());
  ++m_depth;
  try {
    SVariant v = Eval(*program->expression, f);
    --m_depth;
    f.names = callerNames;
    return v;
  } catch (...) {
    --m_depth;
    f.names = callerNames;
    throw;
  }
}

void SInterpreter::DoExecute(const std::wstring& text, SFrame& f, bool global) {
  EnterCall();
  std::unique_ptr<SProgram> program;
  try {
    program = ParseProgram(text, f.program ? f.program->blockName : std::wstring(), EParse::Block);
  } catch (const SCompileError& e) {
    throw SRuntimeError(e.number, CompileErrorText(e.number), kCompileErrorSource);
  }
  const SProgram* p = program.get();
  try {
    AddProgram(std::move(program), false);
  } catch (const SCompileError& e) {
    throw SRuntimeError(e.number, CompileErrorText(e.number), kCompileErrorSource);
  }
  SFrame globalFrame;
  SFrame& target = global || !f.proc ? globalFrame : f;
  if (&target == &globalFrame) {
    globalFrame.program = p;
    for (const auto& key : p->globalNames) GlobalEntry(key);
  }
  // The text runs in the target frame with its own table of name lookups.
  Ast::SNameCache* targetNames = std::exchange(target.names, NamesOf(p));
  // Text that defines no procedure or class is not needed once it ran.
  auto forget = [this, p, &target, targetNames] {
    target.names = targetNames;
    if (!p->procs.empty() || !p->classes.empty()) return;
    auto it = std::find_if(m_executed.begin(), m_executed.end(), [p](const auto& q) { return q.get() == p; });
    if (it != m_executed.end()) m_executed.erase(it);
    m_nameTables.erase(p);
  };
  const SStmt* callerStmt = m_stmt;
  const SProgram* callerProgram = m_stmtProgram;
  ++target.executeDepth;
  ++m_depth;
  try {
    DeclareDims(p->dims, p, target);
    ExecBlock(p->body, target);
  } catch (...) {
    // Errors of executed text are the Execute statement's.
    m_stmt = callerStmt;
    m_stmtProgram = callerProgram;
    --target.executeDepth;
    --m_depth;
    forget();
    throw;
  }
  m_stmt = callerStmt;
  m_stmtProgram = callerProgram;
  --target.executeDepth;
  --m_depth;
  forget();
}

SVariant SInterpreter::DoGetRef(const std::wstring& name) {
  const SProc* proc = FindProc(LowerName(name));
  if (!proc) Raise(kErrInvalidCall);
  return SVariant::Object(MakeObject<SProcRef>(*proc, m_link));
}

SVariant SInterpreter::DoCreateObject(const std::wstring& progId) {
  if (m_gate && !m_gate(progId)) RaiseNamed(kErrCannotCreateObject, progId);
  if (SObjectRef object = CreateLibraryObject(progId, *this)) return SVariant::Object(std::move(object));
  for (const auto& factory : m_factories) {
    SObjectRef object = factory(progId);
    if (object) return SVariant::Object(std::move(object));
  }
  RaiseNamed(kErrCannotCreateObject, progId);
}

}  // namespace Vbs
