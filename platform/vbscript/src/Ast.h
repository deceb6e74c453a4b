// The syntax tree of a script block. Every node carries its position (line 1-based, column 0-based);
// names keep the script's spelling and a lower-case key for lookups.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vbscript/Variant.h"

namespace Vbs::Ast {

struct SPos {
  uint32_t line = 0;
  uint32_t col = 0;
};

enum class EOp : uint8_t {
  Add, Sub, Mul, Div, IntDiv, Mod, Pow, Concat,
  Eq, Ne, Lt, Gt, Le, Ge, Is,
  And, Or, Xor, Eqv, Imp,
  Neg, Not,
};

enum class EExpr : uint8_t {
  Literal,  // value
  Name,     // name [ (args) ]
  Member,   // object.name [ (args) ]; object null inside With: .name
  Index,    // object(args): a call or index on a value
  Unary,    // op object
  Binary,   // object op right
  Paren,    // (object): a value, never a reference
  New,      // New name
  Me,
};

struct SExpr;
using SExprPtr = std::unique_ptr<SExpr>;

struct SExpr {
  EExpr kind = EExpr::Literal;
  EOp op = EOp::Add;
  bool hasParens = false;  // Name/Member written with an argument list
  SPos pos;
  SVariant value;
  std::wstring name;
  std::wstring key;
  SExprPtr object;
  SExprPtr right;
  std::vector<SExprPtr> args;  // null entries are omitted arguments
  // A local slot of the procedure the name stands in (-1: none), found at its first use. It is the
  // same for every interpreter, so interpreters sharing the program may each store it.
  mutable std::atomic<int32_t> slot{-2};
  // A Name's entry in the table of global-name lookups an interpreter keeps for the program; names
  // the evaluator makes up for itself have none.
  static constexpr uint32_t kNoNameIndex = UINT32_MAX;
  uint32_t nameIndex = kNoNameIndex;
};

struct SStmt;
using SStmtPtr = std::unique_ptr<SStmt>;
using SBlock = std::vector<SStmtPtr>;

enum class EStmt : uint8_t {
  Call,        // a: the call (Name/Member/Index); explicit `Call` or not
  Assign,      // a = b
  Set,         // Set a = b
  Dim,         // decls (arrays are made when it runs)
  ReDim,       // decls with bounds; preserve
  Const,       // decls with values
  If,          // conds[i] -> blocks[i]; hasElse: blocks.back()
  Select,      // a: subject; cases[i] -> blocks[i]; hasElse: blocks.back()
  For,         // name = a To b Step c; blocks[0]
  ForEach,     // For Each name In a; blocks[0]
  Do,          // loopKind; a: condition (may be null); blocks[0]
  While,       // a; blocks[0]
  Exit,        // exitKind
  Erase,       // name
  OnErrorResumeNext,
  OnErrorGoto0,
  With,        // a; blocks[0]
  Nothing,     // declarations and Option Explicit leave this behind
};

enum class ELoop : uint8_t { None, PreWhile, PreUntil, PostWhile, PostUntil };
enum class EExit : uint8_t { Do, For, Sub, Function, Property };

struct SDecl {
  std::wstring name;
  std::wstring key;
  SPos pos;
  bool isArray = false;           // Dim a() / a(3)
  std::vector<SExprPtr> bounds;   // upper bounds
  SExprPtr value;                 // Const
};

struct SStmt {
  EStmt kind = EStmt::Nothing;
  ELoop loop = ELoop::None;
  EExit exit = EExit::Do;
  bool hasElse = false;
  bool preserve = false;
  SPos pos;
  std::wstring name;
  std::wstring key;
  SExprPtr a, b, c;
  std::vector<SExprPtr> conds;
  std::vector<std::vector<SExprPtr>> cases;
  std::vector<SBlock> blocks;
  std::vector<SDecl> decls;
};

enum class EProc : uint8_t { Sub, Function, PropertyGet, PropertyLet, PropertySet };

struct SParam {
  std::wstring name;
  std::wstring key;
  bool byRef = true;
};

struct SClass;

struct SProc {
  EProc kind = EProc::Sub;
  bool isPublic = true;
  bool isDefault = false;
  SPos pos;
  std::wstring name;
  std::wstring key;
  std::vector<SParam> params;
  SBlock body;
  // Slots: the parameters first, then the result (Function, Property Get), then every other
  // name the procedure declares or assigns.
  std::unordered_map<std::wstring, int> slots;
  std::vector<bool> constSlots;  // per slot: declared with Const
  // Dim and Const statements anywhere in the body: declarations, so they take effect once at entry.
  std::vector<const SStmt*> dims;
  int resultSlot = -1;
  int slotCount = 0;
  SClass* owner = nullptr;
  std::wstring blockName;
  const struct SProgram* program = nullptr;
};
using SProcPtr = std::unique_ptr<SProc>;

struct SField {
  std::wstring name;
  std::wstring key;
  bool isPublic = true;
  bool isArray = false;
  std::vector<int32_t> bounds;
};

// One name of a class as callers see it: a field or the procedures that share the name.
struct SMember {
  int field = -1;
  SProc* method = nullptr;  // Sub or Function
  SProc* get = nullptr;
  SProc* let = nullptr;
  SProc* set = nullptr;
  bool isPublic = true;
};

struct SClass {
  std::wstring name;
  std::wstring key;
  SPos pos;
  std::vector<SField> fields;
  std::vector<SProcPtr> procs;
  std::vector<SMember> members;
  std::vector<std::wstring> memberNames;
  std::unordered_map<std::wstring, int> memberIndex;
  int defaultMember = -1;
  SProc* initialize = nullptr;
  SProc* terminate = nullptr;
};
using SClassPtr = std::unique_ptr<SClass>;

// One parsed text: a script block, or the text of Execute/ExecuteGlobal/Eval.
struct SProgram {
  std::wstring blockName;
  std::vector<std::wstring> lines;
  SBlock body;
  std::vector<SProcPtr> procs;
  std::vector<SClassPtr> classes;
  std::vector<std::wstring> globalNames;  // keys declared with Dim/Public/Private/Const at this level
  std::vector<const SStmt*> dims;         // Dim and Const at this level, done before the code runs
  bool optionExplicit = false;
  SExprPtr expression;  // Eval
  uint32_t nameCount = 0;  // Name expressions, numbered by their nameIndex
};

// What an interpreter learned of a global name: the global's entry, or a built-in function or
// constant, the latter valid for the interpreter's generation of names. A parsed program is not
// changed by running it (apart from the slots, which are the same everywhere), so interpreters may
// share one; each keeps these per program.
struct SNameCache {
  void* global = nullptr;
  const void* builtin = nullptr;
  const void* constant = nullptr;
  uint32_t builtinGeneration = 0;
};

}  // namespace Vbs::Ast
