// Runs parsed script blocks: global, procedure and class scopes, by-reference cells, On Error and
// Err, the evaluator-bound built-ins (Eval, Execute, ExecuteGlobal, GetRef, CreateObject ...).
// One thread at a time, bar Interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Ast.h"
#include "vbscript/ErrorInfo.h"
#include "vbscript/HostObject.h"
#include "vbscript/RuntimeContext.h"
#include "vbscript/RuntimeError.h"
#include "vbscript/Variant.h"

namespace Vbs {

class SClassInstance;
struct SBuiltin;
struct SEngineLink;

// Thrown when the host interrupts the script: no On Error catches it.
struct SInterrupted {
  int32_t scode;
};

using FCreateObjectGate = std::function<bool(const std::wstring& progId)>;
// Makes the object of a ProgID (any case); a null reference when the ProgID is not its own.
using FObjectFactory = std::function<SObjectRef(const std::wstring& progId)>;

class SInterpreter : public SRuntimeContext {
public:
  SInterpreter();
  ~SInterpreter() override;
  SInterpreter(const SInterpreter&) = delete;
  SInterpreter& operator=(const SInterpreter&) = delete;

  // Takes a parsed block: its procedures and classes join the one namespace at once; its global
  // code runs at RunPending. Errors (a name defined twice) are thrown as SCompileError.
  // The program may be shared with other interpreters: nothing of it is changed here.
  void AddProgram(std::shared_ptr<const Ast::SProgram> program, bool runLater = true);
  // This interpreter's table of global-name lookups of a program it holds.
  Ast::SNameCache* NamesOf(const Ast::SProgram* program);
  enum class ECall { Done, NotFound, Error, Interrupted };
  // Runs the global code of the blocks added since the last call, in order; a run-time error
  // ends it (reported through the sink).
  ECall RunPending();

  ECall CallGlobalProcedure(const std::wstring& name, std::vector<SVariant>& args, SVariant* result);

  void AddNamedItem(const std::wstring& name, SObjectRef object);
  void AddConstant(const std::wstring& name, SVariant value);
  // Room for `count` more globals, so that a long table of constants is added without rehashing.
  void ReserveGlobals(size_t count) { m_globals.reserve(m_globals.size() + count); }
  void SetErrorSink(SErrorSink sink) { m_sink = std::move(sink); }
  void SetCreateObjectGate(FCreateObjectGate gate) { m_gate = std::move(gate); }
  void AddObjectFactory(FObjectFactory factory) { m_factories.push_back(std::move(factory)); }
  void Interrupt(int32_t scode);
  // Drops every variable (running Class_Terminate) and detaches the instances still alive.
  void Close();
  // True when a class of the script has a Class_Terminate.
  bool HasTerminators() const;

  // Reports a compilation error of a block through the sink.
  void ReportCompileError(int number, const Ast::SPos& pos, const std::wstring& blockName,
                          const std::vector<std::wstring>& lines);

  // Used by script class instances and procedure references.
  SVariant CallProc(const Ast::SProc& proc, SClassInstance* self, std::vector<SVariant*>& cells, bool wantResult);
  void RunTerminate(SClassInstance& instance);
  // The instances of script classes alive now (Close frees those that hold each other).
  void TrackInstance(SClassInstance* instance, bool alive);

  // The Err object's state.
  struct SErrState {
    int32_t number = 0;
    std::wstring description;
    std::wstring source;
    std::wstring helpFile;
    int32_t helpContext = 0;
  };
  SErrState& Err() { return m_err; }

private:
  struct SGlobal {
    SVariant value;
    bool isConst = false;
  };
  struct SFrame;
  // The lookups of a Name as the running frame's program keeps them.
  Ast::SNameCache& NameCache(const Ast::SExpr& e, SFrame& f);
  enum class EFlow { Normal, ExitDo, ExitFor, ExitProc };
  struct SArgs;

  // statements
  EFlow ExecBlock(const Ast::SBlock& block, SFrame& f);
  EFlow ExecStmt(const Ast::SStmt& s, SFrame& f);
  // The truth of a condition; none when it failed under On Error Resume Next (Err holds the error).
  std::optional<bool> Condition(const Ast::SExpr& e, SFrame& f);
  std::optional<bool> ResumedCondition(const Ast::SExpr& e, SFrame& f);
  EFlow ExecIf(const Ast::SStmt& s, SFrame& f);
  EFlow ResumeIntoForBody(const Ast::SStmt& s, SFrame& f);
  EFlow ExecSelect(const Ast::SStmt& s, SFrame& f);
  EFlow ExecFor(const Ast::SStmt& s, SFrame& f);
  EFlow ExecForEach(const Ast::SStmt& s, SFrame& f);
  EFlow ExecDo(const Ast::SStmt& s, SFrame& f);
  void DeclareDims(const std::vector<const Ast::SStmt*>& dims, const Ast::SProgram* program, SFrame& f);
  void ExecReDim(const Ast::SStmt& s, SFrame& f);
  void ExecConst(const Ast::SStmt& s, SFrame& f);
  bool AppendInPlace(const Ast::SStmt& s, SFrame& f);
  void ExecErase(const Ast::SStmt& s, SFrame& f);
  void Assign(const Ast::SExpr& target, SVariant value, bool isSet, SFrame& f);

  // expressions
  SVariant Eval(const Ast::SExpr& e, SFrame& f);
  SVariant EvalName(const Ast::SExpr& e, SFrame& f, bool wantResult);
  SVariant EvalMember(const Ast::SExpr& e, SFrame& f, unsigned kind, bool wantResult);
  SVariant EvalIndex(const Ast::SExpr& e, SFrame& f, bool wantResult);
  SVariant EvalCall(const Ast::SExpr& e, SFrame& f, bool wantResult);
  SVariant ApplyArgs(SVariant target, const std::vector<Ast::SExprPtr>& args, SFrame& f, bool wantResult,
                     const std::wstring& name);
  SVariant InvokeObject(const SObjectRef& object, const std::wstring& key, const std::wstring& name,
                        const std::vector<Ast::SExprPtr>& args, unsigned kind, SFrame& f, bool wantResult,
                        SVariant* putValue = nullptr);
  SVariant InvokeHost(SHostObject& object, DispId id, unsigned kind, std::vector<SVariant*>& cells, bool wantResult);
  SVariant CallBuiltin(const Ast::SExpr& e, SFrame& f, bool& found);
  SVariant InvokeBuiltin(const SBuiltin& b, const Ast::SExpr& e, SFrame& f);
  SVariant CallWithArgs(const Ast::SProc& proc, SClassInstance* self, const std::vector<Ast::SExprPtr>& args,
                        SFrame& f, bool wantResult);
  SVariant WithObject(SFrame& f, const Ast::SExpr& e);

  // names
  // The global of a key, made (Empty) when there is none yet.
  SGlobal& GlobalEntry(const std::wstring& key);
  SGlobal& GlobalEntry(std::wstring&& key);
  SVariant* LocalCell(const Ast::SExpr& e, SFrame& f);
  // The value of a literal or of a variable named plainly (a local, or a global already looked up),
  // read in place without effects; null for anything that needs Eval.
  const SVariant* PeekValue(const Ast::SExpr& e, SFrame& f);
  SVariant* FindVariable(const Ast::SExpr& e, SFrame& f, bool* isConst = nullptr);
  SVariant* CreateVariable(const std::wstring& key, SFrame& f);
  // `element` comes back with the indexes when `e` names an array element; the result is then the
  // array variable's cell.
  SVariant* Reference(const Ast::SExpr& e, SFrame& f, std::optional<std::vector<int32_t>>& element);
  void BuildCells(const std::vector<Ast::SExprPtr>& args, SFrame& f, SArgs& out, const Ast::SProc* proc);
  std::vector<int32_t> Indexes(const std::vector<Ast::SExprPtr>& args, SFrame& f);
  const Ast::SClass* FindClass(const std::wstring& key) const;
  const Ast::SProc* FindProc(const std::wstring& key) const;

  // evaluator-bound built-ins
  SVariant DoEval(const std::wstring& text, SFrame& f);
  void DoExecute(const std::wstring& text, SFrame& f, bool global);
  SVariant DoGetRef(const std::wstring& name);
  SVariant DoCreateObject(const std::wstring& progId);
  SVariant NewInstance(const Ast::SClass& cls);

  static bool Explicit(const SFrame& f);
  void CheckInterrupt() {
    if (m_interrupt.load(std::memory_order_relaxed)) [[unlikely]]
      throw SInterrupted{m_interrupt.load()};
  }
  void EnterCall();
  void SetErr(const SRuntimeError& e);
  // Inside a catch block: the error in flight into Err when a script may take it (its own errors,
  // out of memory, out of string space); anything else goes on.
  void TakeIntoErr();
  void ReportRuntimeError(const SRuntimeError& e);
  void ReportCurrentException();
  void ReportInterrupt(int32_t scode);
  [[noreturn]] void RaiseNamed(int32_t number, const std::wstring& name);

  std::unordered_map<std::wstring, SGlobal> m_globals;
  // Counts the global names (variables, procedures, classes) added: a name an expression once found
  // to be a built-in is looked up again when this has changed.
  uint32_t m_nameGeneration = 1;
  std::unordered_map<std::wstring, const Ast::SProc*> m_procs;
  std::unordered_map<std::wstring, const Ast::SClass*> m_classes;
  std::vector<std::shared_ptr<const Ast::SProgram>> m_programs;
  std::vector<std::shared_ptr<const Ast::SProgram>> m_executed;  // Execute, ExecuteGlobal
  // This interpreter's global-name lookups of each program it holds, by the Names' nameIndex.
  std::unordered_map<const Ast::SProgram*, std::unique_ptr<Ast::SNameCache[]>> m_nameTables;
  Ast::SNameCache m_unnumberedName;  // for a name without an entry: found anew each time
  size_t m_nextToRun = 0;
  SErrorSink m_sink;
  FCreateObjectGate m_gate;
  std::vector<FObjectFactory> m_factories;
  std::atomic<int32_t> m_interrupt{0};
  SErrState m_err;
  SObjectRef m_errObject;
  std::shared_ptr<SEngineLink> m_link;
  std::unordered_set<SClassInstance*> m_instances;
  int m_depth = 0;
  char* m_stackLimit = nullptr;
  // The statement running now and its block: where an error that nobody takes is reported.
  const Ast::SStmt* m_stmt = nullptr;
  const Ast::SProgram* m_stmtProgram = nullptr;
  const Ast::SPos* m_procPos = nullptr;  // an error before the first statement of InvokeProcedure
};

}  // namespace Vbs
