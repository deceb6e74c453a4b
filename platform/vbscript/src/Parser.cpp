/*
 * Turns script text into a syntax tree by recursive descent over a token list that is made once,
 * before parsing starts. ParseProgram picks one of two entry points: a whole block of declarations
 * and statements, or a single expression. Statement methods call the expression methods, which
 * climb from the loosest operator down to literals and name chains, and each method leaves the
 * token position just after what it read. The current procedure, current class, loop counts and
 * nesting depth are shared parser state that decides which words are legal at a given point. The
 * first error throws SCompileError and ends the parse, so there is no recovery and no partial
 * result.
 */
#include "Parser.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "vbscript/Conversions.h"

namespace Vbs {

using namespace Ast;

namespace {

// Words that cannot be used as plain names. Property, default, erase, preserve, step, error,
// explicit and get are left out on purpose of the grammar: they act as keywords only where a
// statement looks for them. The entries are lower case because they are compared with the token's
// key, not its text.
const std::unordered_set<std::wstring>& Reserved() {
  static const std::unordered_set<std::wstring> words = {
      L"and", L"byref", L"byval", L"call", L"case", L"class", L"const", L"dim", L"do", L"each", L"else",
      L"elseif", L"empty", L"end", L"eqv", L"exit", L"false", L"for", L"function", L"if",
      L"imp", L"in", L"is", L"loop", L"me", L"mod", L"new", L"next", L"not", L"nothing", L"null", L"on",
      L"option", L"or", L"private", L"public", L"redim", L"rem", L"select", L"set", L"stop",
      L"sub", L"then", L"to", L"true", L"until", L"wend", L"while", L"with", L"xor", L"let", L"goto",
      L"resume"};
  return words;
}

// Good for one parse: both entry points move the program out, after which the object must not be
// used again.
class SParser {
public:
  SParser(std::wstring_view text, std::wstring_view blockName) : prog(std::make_unique<SProgram>()) {
    prog->blockName = std::wstring(blockName);
    // The tokenizer also fills the program's line list, which ErrorPos needs to place an error at
    // the end of the text.
    t = Tokenize(text, &prog->lines);
  }

  std::unique_ptr<SProgram> ParseBlock() {
    SkipSeparators();
    while (!At(ETok::End)) {
      // Option, Class and procedures are recognised here, ahead of ordinary statements, because
      // ParseStatement rejects them. Class and Option are accepted nowhere else, so a class inside
      // an If block is an error.
      if (IsWord(L"option")) {
        ParseOption();
      } else if (IsWord(L"class")) {
        ParseClass();
      } else if (IsProcStart()) {
        ParseProcedure(nullptr);
      } else {
        // A stray Loop or Next gets its own error number. Both words also satisfy IsBlockEnd, so
        // these two tests have to come first.
        if (IsWord(L"loop")) Fail(1038);
        if (IsWord(L"next")) Fail(1055);
        if (IsBlockEnd()) Fail(1024);
        ParseStatementInto(prog->body);
      }
      // Two statements must be parted by a newline or colon: `x = 1 y = 2` stops here with 1025.
      EndOfStatement();
    }
    // The back pointers can be set before the program is moved out, because moving a unique_ptr
    // does not change the address of the object it owns. Class methods live in their class's own
    // list and need the second loop.
    for (auto& each : prog->procs) each->program = prog.get();
    for (auto& each : prog->classes)
      for (auto& method : each->procs) method->program = prog.get();
    return std::move(prog);
  }

  // Newlines may surround the expression, but colons may not. Empty text reaches ParsePrimary at
  // the End token and fails with 1023.
  std::unique_ptr<SProgram> ParseExpressionText() {
    SkipNewlines();
    prog->expression = ParseExpr();
    SkipNewlines();
    if (!At(ETok::End)) Fail(1025);
    return std::move(prog);
  }

private:
  // ---- tokens ----
  const SToken& Cur() const { return t[p]; }
  // Looking past the end yields the last token again, so callers may peek several tokens ahead
  // without a bounds check.
  const SToken& Peek(size_t n = 1) const { return t[std::min(p + n, t.size() - 1)]; }
  bool At(ETok k) const { return Cur().kind == k; }
  // A bracketed name such as `[end]` never counts as a keyword. The word passed in must be lower
  // case, since it is compared exactly with the key.
  bool IsWord(const wchar_t* w) const { return Cur().kind == ETok::Ident && !Cur().bracketed && Cur().key == w; }
  bool PeekWord(size_t n, const wchar_t* w) const {
    const SToken& k = Peek(n);
    return k.kind == ETok::Ident && !k.bracketed && k.key == w;
  }
  // Stays on the last token once it is reached, so repeated calls at the end of the text cannot
  // run out of the list.
  void Next() {
    if (p + 1 < t.size()) ++p;
  }
  bool Accept(ETok k) {
    if (!At(k)) return false;
    Next();
    return true;
  }
  bool AcceptWord(const wchar_t* w) {
    if (!IsWord(w)) return false;
    Next();
    return true;
  }
  void Expect(ETok k, int number) {
    if (!Accept(k)) Fail(number);
  }
  void ExpectWord(const wchar_t* w, int number) {
    if (!AcceptWord(w)) Fail(number);
  }
  [[noreturn]] void Fail(int number) { throw SCompileError{number, ErrorPos()}; }
  [[noreturn]] void FailAt(int number, SPos pos) { throw SCompileError{number, pos}; }

  // At the end of the text an error points after the last line's text.
  SPos ErrorPos() const {
    if (!At(ETok::End)) return Cur().pos;
    SPos pos;
    pos.line = static_cast<uint32_t>(prog->lines.empty() ? 1 : prog->lines.size());
    pos.col = prog->lines.empty() ? 0 : static_cast<uint32_t>(prog->lines.back().size());
    return pos;
  }

  bool AtStatementEnd() const { return At(ETok::Newline) || At(ETok::Colon) || At(ETok::End); }
  // `End Sub` (Function, Property) of the procedure being parsed: it may close the body on the
  // line of its last statement (`Function f() f = 1 End Function`).
  bool AtProcEnd() const {
    // Only the ending that matches the current procedure's kind counts, so `End Function` inside a
    // Sub is not taken as its end. Global code has no current procedure and always gets false.
    if (!proc || !IsWord(L"end")) return false;
    return PeekWord(1, proc->kind == EProc::Sub ? L"sub" : proc->kind == EProc::Function ? L"function" : L"property");
  }
  // Whether `End <word>` stands further on the current line.
  bool EndsOnThisLine(const wchar_t* word) const {
    // Colons do not stop the scan, only a newline or the end of the text, so `Sub f() a = 1 : b =
    // 2 End Sub` is found to end on its own line.
    for (size_t k = p; k + 1 < t.size() && t[k].kind != ETok::Newline && t[k].kind != ETok::End; ++k) {
      const SToken& a = t[k];
      const SToken& b = t[k + 1];
      if (a.kind == ETok::Ident && !a.bracketed && a.key == L"end" && b.kind == ETok::Ident && !b.bracketed && b.key == word)
        return true;
    }
    return false;
  }
  // Where a call's arguments without parentheses end.
  bool AtCallEnd() const {
    // Without the Else and End tests, `If a Then f Else g` would try to read `Else` as the first
    // argument of f.
    return AtStatementEnd() || IsWord(L"else") || (IsWord(L"end") && PeekWord(1, L"if")) || AtProcEnd();
  }
  void EndOfStatement() {
    if (!AtStatementEnd()) Fail(1025);
    SkipSeparators();
  }
  void SkipSeparators() {
    while (At(ETok::Newline) || At(ETok::Colon)) Next();
  }
  void SkipNewlines() {
    while (At(ETok::Newline)) Next();
  }

  // Returns the key used for lookups and, when asked, stores the spelling from the source in
  // `name`. A reserved word is accepted only in brackets.
  std::wstring Identifier(std::wstring* name = nullptr) {
    if (!At(ETok::Ident) || (!Cur().bracketed && Reserved().count(Cur().key))) Fail(1010);
    if (name) *name = Cur().text;
    std::wstring key = Cur().key;
    Next();
    return key;
  }

  // Counts nesting for as long as it lives, so deeply nested input ends in a compile error rather
  // than exhausting the native stack. Any method that can recurse without passing through
  // ParseExpr or ParseBlockUntilEnd needs a guard of its own.
  struct SDepth {
    explicit SDepth(SParser& parser) : parser(parser) {
      // If this throws, the destructor does not run and the count stays raised. That has no
      // effect, since nothing in the parser catches the error and the parse is over.
      if (++parser.depth > kMaxParseDepth) parser.FailAt(28, parser.Cur().pos);
    }
    ~SDepth() { --parser.depth; }
    SParser& parser;
  };

  // ---- declarations ----
  void ParseOption() {
    Next();
    ExpectWord(L"explicit", 1002);
    prog->optionExplicit = true;
  }

  // Property, Default, Erase and Preserve are words only where the statement needs them; elsewhere
  // they are names like any other (a variable `property`, a field `Default`).
  bool IsProcWordAt(size_t n) const {
    // `property` alone is not enough: Get, Let or Set must follow, so `property = 1` remains an
    // assignment to a variable of that name.
    if (PeekWord(n, L"sub") || PeekWord(n, L"function")) return true;
    return PeekWord(n, L"property") && (PeekWord(n + 1, L"get") || PeekWord(n + 1, L"let") || PeekWord(n + 1, L"set"));
  }
  bool IsProcStart() const {
    size_t n = 0;
    if (IsWord(L"public") || IsWord(L"private")) {
      n = 1;
      // `Public Default Function` puts the procedure word at offset 2. When no procedure word
      // follows Default, n stays 1 and the test below fails, leaving Default to be read as a field
      // name.
      if (PeekWord(1, L"default") && IsProcWordAt(2)) n = 2;
    }
    return IsProcWordAt(n);
  }
  // `Default` after Public/Private that does not name a field.
  bool IsMisplacedDefault() const {
    if (!IsWord(L"default")) return false;
    // `Public Default, x` and `Public Default(3)` declare a field called Default. `Public Default
    // x` does not, and is reported by the callers.
    ETok next = Peek().kind;
    return next != ETok::Newline && next != ETok::Colon && next != ETok::End && next != ETok::Comma &&
           next != ETok::LParen;
  }

  bool IsBlockEnd() const {
    return IsWord(L"end") || IsWord(L"else") || IsWord(L"elseif") || IsWord(L"loop") || IsWord(L"next") ||
           IsWord(L"wend") || IsWord(L"case");
  }

  // Gives a name its number in the procedure's local storage. A name already present keeps its
  // slot, so the caller can ask for the same name twice. constSlots runs parallel to the slot
  // numbers and has to grow together with slotCount.
  int DeclareSlot(const std::wstring& key, bool isConst) {
    auto [it, fresh] = proc->slots.emplace(key, proc->slotCount);
    if (fresh) {
      ++proc->slotCount;
      proc->constSlots.push_back(isConst);
    } else if (isConst) {
      proc->constSlots[it->second] = true;
    }
    return it->second;
  }

  // A second declaration of a name at the same level is refused, as for procedures.
  void DeclareName(const std::wstring& key, bool isConst, SPos pos) {
    // Inside a procedure the names are its slots, which already hold the parameters and, for a
    // Function or Property Get, its own name. `Dim f` inside `Function f` is therefore refused
    // too. Global names are kept in a separate list, so a local may reuse a global name.
    if (proc) {
      if (proc->slots.count(key)) FailAt(1041, pos);
      DeclareSlot(key, isConst);
    } else if (!cls) {
      if (std::find(prog->globalNames.begin(), prog->globalNames.end(), key) != prog->globalNames.end())
        FailAt(1041, pos);
      prog->globalNames.push_back(key);
    }
  }

  // Parses header and body, then hands the procedure to its class or, with a null owner, to the
  // program. An owner is required for Default and for Property procedures.
  void ParseProcedure(SClass* owner) {
    SPos pos = Cur().pos;
    bool isPublic = true, isDefault = false, explicitAccess = false;
    if (IsWord(L"public") || IsWord(L"private")) {
      isPublic = IsWord(L"public");
      explicitAccess = true;
      Next();
      if (IsWord(L"default")) {
        if (!isPublic) Fail(1057);
        if (!owner) Fail(1048);
        isDefault = true;
        Next();
      }
    }
    (void)explicitAccess;
    auto pr = std::make_unique<SProc>();
    pr->pos = pos;
    pr->isPublic = isPublic;
    pr->isDefault = isDefault;
    pr->owner = owner;
    pr->blockName = prog->blockName;
    const wchar_t* endWord;
    int expectEnd;
    if (AcceptWord(L"sub")) {
      pr->kind = EProc::Sub;
      endWord = L"sub";
      expectEnd = 1016;
    } else if (AcceptWord(L"function")) {
      pr->kind = EProc::Function;
      endWord = L"function";
      expectEnd = 1015;
    } else {
      ExpectWord(L"property", 1024);
      if (!owner) FailAt(1048, pos);
      if (AcceptWord(L"get")) pr->kind = EProc::PropertyGet;
      else if (AcceptWord(L"let")) pr->kind = EProc::PropertyLet;
      else if (AcceptWord(L"set")) pr->kind = EProc::PropertySet;
      else Fail(1049);
      endWord = L"property";
      expectEnd = 1050;
    }
    if (isDefault && pr->kind != EProc::PropertyGet && pr->kind != EProc::Function && pr->kind != EProc::Sub) Fail(1058);
    pr->key = Identifier(&pr->name);
    if (Accept(ETok::LParen)) {
      if (!At(ETok::RParen)) {
        for (;;) {
          SParam param;
          // Parameters are by reference unless ByVal is written; a ByRef word is only skipped.
          if (AcceptWord(L"byval")) param.byRef = false;
          else AcceptWord(L"byref");
          param.key = Identifier(&param.name);
          // A parameter may be written `a()`, but the empty parentheses leave no mark in the tree.
          if (Accept(ETok::LParen)) Expect(ETok::RParen, 1006);
          pr->params.push_back(std::move(param));
          if (!Accept(ETok::Comma)) break;
        }
      }
      Expect(ETok::RParen, 1006);
    }
    // Let and Set need at least the assigned value as a parameter. AddClassProc relies on this
    // when it subtracts one from their parameter count.
    if ((pr->kind == EProc::PropertyLet || pr->kind == EProc::PropertySet) && pr->params.empty()) FailAt(1054, pos);
    SProc* saved = proc;
    proc = pr.get();
    // A Sub may be declared inside a global loop. Its body starts with both counts at zero,
    // because an `Exit For` in it cannot leave the loop that surrounds the declaration.
    int savedDo = std::exchange(doDepth, 0);
    int savedFor = std::exchange(forDepth, 0);
    // Parameters take the first slots, in order: `Function f(a, b)` gives a slot 0, b slot 1 and
    // the result slot 2. They must be declared before anything in the body asks for a slot.
    for (auto& param : pr->params) {
      if (pr->slots.count(param.key)) Fail(1041);
      DeclareSlot(param.key, false);
    }
    // The result is a local with the function's own name, which is how `f = 1` sets it. If a
    // parameter has that name as well, DeclareSlot returns the parameter's slot and the two share
    // it.
    if (pr->kind == EProc::Function || pr->kind == EProc::PropertyGet) pr->resultSlot = DeclareSlot(pr->key, false);
    // The body may begin on the header's line when the procedure ends on it too; anything else
    // there (`Function f() As Integer`) is the header's error.
    if (AtStatementEnd() || !EndsOnThisLine(endWord)) EndOfStatement();
    ParseBlockUntilEnd(pr->body);
    if (!IsWord(L"end")) Fail(1014);
    Next();
    ExpectWord(endWord, expectEnd);
    // The state must be put back before parsing goes on, or later global declarations would land
    // in this procedure's slots.
    proc = saved;
    doDepth = savedDo;
    forDepth = savedFor;
    if (owner) {
      AddClassProc(*owner, std::move(pr), pos);
    } else {
      // A global procedure defined again replaces the earlier one for every call, those before
      // both included: the program's procedures are bound before it runs, the later last.
      prog->procs.push_back(std::move(pr));
    }
  }

  // Takes ownership of the procedure and files it under its member name. Get, Let and Set of one
  // name share a single member, while a Sub or Function needs a member to itself.
  void AddClassProc(SClass& c, SProcPtr pr, SPos pos) {
    if (pr->key == L"class_initialize" || pr->key == L"class_terminate") {
      if (!pr->params.empty()) FailAt(1053, pos);
      (pr->key == L"class_initialize" ? c.initialize : c.terminate) = pr.get();
    }
    int index = MemberFor(c, pr->key, pr->name);
    // The reference points into the members vector, so no member may be added while it is in use.
    SMember& m = c.members[index];
    if (m.field >= 0) FailAt(1041, pos);
    SProc** slot = nullptr;
    switch (pr->kind) {
      case EProc::Sub:
      case EProc::Function: slot = &m.method; break;
      case EProc::PropertyGet: slot = &m.get; break;
      case EProc::PropertyLet: slot = &m.let; break;
      case EProc::PropertySet: slot = &m.set; break;
    }
    // Unlike global procedures, a second definition of the same kind is refused rather than
    // replacing the first. The other two conditions refuse mixing a property part with a Sub or
    // Function, whichever came first.
    if (*slot || (m.method && pr->kind != EProc::Sub && pr->kind != EProc::Function) ||
        ((pr->kind == EProc::Sub || pr->kind == EProc::Function) && (m.get || m.let || m.set)))
      FailAt(1041, pos);
    // Get takes n arguments, Let and Set n + 1.
    auto arity = [](const SProc* q) { return q->kind == EProc::PropertyGet ? q->params.size() : q->params.size() - 1; };
    for (SProc* other : {m.get, m.let, m.set})
      if (other && pr->kind != EProc::Sub && pr->kind != EProc::Function && arity(other) != arity(pr.get()))
        FailAt(1051, pos);
    *slot = pr.get();
    // When the parts of a property differ in access, the part parsed last decides for the member.
    m.isPublic = pr->isPublic;
    if (pr->isDefault) {
      // Several parts of one property may be marked Default, since they share an index. A second
      // member with the mark is an error.
      if (c.defaultMember >= 0 && c.defaultMember != index) FailAt(1052, pos);
      c.defaultMember = index;
    }
    c.procs.push_back(std::move(pr));
  }

  // Returns the index of the member called `key`, adding an empty one if it is new. members and
  // memberNames grow together and share that index; the stored spelling is that of the first
  // declaration.
  int MemberFor(SClass& c, const std::wstring& key, const std::wstring& name) {
    auto [it, fresh] = c.memberIndex.emplace(key, static_cast<int>(c.members.size()));
    if (fresh) {
      c.members.emplace_back();
      c.memberNames.push_back(name);
    }
    return it->second;
  }

  void ParseClass() {
    SPos pos = Cur().pos;
    Next();
    if (proc || cls) FailAt(1024, pos);
    auto c = std::make_unique<SClass>();
    c->pos = pos;
    c->key = Identifier(&c->name);
    // While this is set, Me is allowed and procedures inside a block are no longer taken as
    // global. It is cleared only when the class has ended.
    cls = c.get();
    EndOfStatement();
    for (;;) {
      if (At(ETok::End)) Fail(1014);
      if (IsWord(L"end")) {
        Next();
        ExpectWord(L"class", 1047);
        break;
      }
      // Has to come before the field branch: `Public Sub` and `Public x` begin with the same word.
      if (IsProcStart()) {
        ParseProcedure(c.get());
      } else if (IsWord(L"dim") || IsWord(L"public") || IsWord(L"private")) {
        bool isPublic = !IsWord(L"private");
        Next();
        if (IsMisplacedDefault()) Fail(1056);
        for (;;) {
          SField f;
          SPos fpos = Cur().pos;
          f.isPublic = isPublic;
          f.key = Identifier(&f.name);
          if (Accept(ETok::LParen)) {
            // `Dim a()` gives an array with no bounds, `Dim a(2, 3)` one with two. Bounds are
            // whole constants here, not expressions.
            f.isArray = true;
            if (!At(ETok::RParen)) {
              for (;;) {
                f.bounds.push_back(IntegerConstant());
                if (!Accept(ETok::Comma)) break;
              }
            }
            Expect(ETok::RParen, 1006);
          }
          int index = MemberFor(*c, f.key, f.name);
          SMember& m = c->members[index];
          // A field cannot share its name with any other member, so a fresh member is the only one
          // that passes.
          if (m.field >= 0 || m.method || m.get || m.let || m.set) FailAt(1041, fpos);
          m.field = static_cast<int>(c->fields.size());
          m.isPublic = isPublic;
          c->fields.push_back(std::move(f));
          if (!Accept(ETok::Comma)) break;
        }
      } else if (IsWord(L"default") && IsProcWordAt(1)) {
        Fail(1057);
      } else {
        Fail(1024);
      }
      EndOfStatement();
    }
    cls = nullptr;
    prog->classes.push_back(std::move(c));
  }

  // Accepts a whole number with an optional minus. The value is negated in 64 bits before it is
  // narrowed.
  int32_t IntegerConstant() {
    bool negative = Accept(ETok::Minus);
    if (!At(ETok::Number)) Fail(1026);
    const SVariant& v = Cur().number;
    if (v.Type() != EVarType::Integer && v.Type() != EVarType::Long) Fail(1026);
    int64_t n = v.IntValue();
    Next();
    return static_cast<int32_t>(negative ? -n : n);
  }

  // ---- statements ----
  // Statements up to a word that closes the enclosing block; the caller checks which.
  void ParseBlockUntilEnd(SBlock& block) {
    SDepth guard(*this);
    SkipSeparators();
    while (!At(ETok::End) && !IsBlockEnd()) {
      if (IsProcStart() && !proc && !cls) {
        // A Sub or Function inside a block of the global code is declared like any other: the
        // block's condition does not matter.
        ParseProcedure(nullptr);
      } else {
        if (IsProcStart() || IsWord(L"class") || IsWord(L"option")) Fail(1024);
        ParseStatementInto(block);
      }
      // Lets the closing `End Function` follow the last statement directly. After any other
      // statement a newline or colon is required.
      if (!AtProcEnd()) EndOfStatement();
    }
  }

  SStmtPtr NewStmt(EStmt kind, SPos pos) {
    auto s = std::make_unique<SStmt>();
    s->kind = kind;
    s->pos = pos;
    return s;
  }

  void ParseStatementInto(SBlock& block) {
    SStmtPtr s = ParseStatement();
    // Drops statements that have nothing to run, such as Stop, so the tree holds no empty entries.
    if (s && s->kind != EStmt::Nothing) block.push_back(std::move(s));
  }

  SStmtPtr ParseStatement() {
    SPos pos = Cur().pos;
    if (At(ETok::Ident) && !Cur().bracketed) {
      // The reference stays valid after Next, because the token list does not change while
      // parsing.
      const std::wstring& k = Cur().key;
      if (k == L"dim") return ParseDim(pos, false);
      if (k == L"public" || k == L"private") {
        // Public and Private declare variables at global level only. Class fields do not come this
        // way; ParseClass reads them itself.
        if (proc) Fail(1024);
        return ParseDim(pos, true);
      }
      if (k == L"const") return ParseConst(pos);
      if (k == L"redim") return ParseReDim(pos);
      if (k == L"if") return ParseIf(pos);
      if (k == L"select") return ParseSelect(pos);
      if (k == L"for") return ParseFor(pos);
      if (k == L"do") return ParseDo(pos);
      if (k == L"while") return ParseWhile(pos);
      if (k == L"exit") return ParseExit(pos);
      // Erase is a statement only when a name follows. `erase = 1` and `erase(x)` fall through and
      // treat it as a name.
      if (k == L"erase" && Peek().kind == ETok::Ident) {
        Next();
        auto s = NewStmt(EStmt::Erase, pos);
        s->key = Identifier(&s->name);
        return s;
      }
      if (k == L"on") return ParseOnError(pos);
      if (k == L"with") return ParseWith(pos);
      if (k == L"set") return ParseAssign(pos, true);
      if (k == L"call") return ParseCallKeyword(pos);
      if (k == L"stop") {
        Next();
        return NewStmt(EStmt::Nothing, pos);
      }
      if (k == L"let") Fail(1024);
      if (k == L"class" || k == L"sub" || k == L"function" || k == L"option" || IsProcWordAt(0)) Fail(1024);
      if (k == L"loop") Fail(1038);
      if (k == L"next") Fail(1055);
      // Catches the reserved words that cannot start a statement. Me is let through for lines like
      // `Me.x = 1`.
      if (Reserved().count(k) && k != L"me") Fail(1024);
    }
    if (At(ETok::Ident) || At(ETok::Dot)) return ParseAssign(pos, false);
    Fail(1024);
  }

  // Handles Dim and, with `access` set, Public or Private outside a class. `Public Const` is
  // passed on with the position at Const, which ParseConst then skips as usual.
  SStmtPtr ParseDim(SPos pos, bool access) {
    Next();
    if (access && cls == nullptr && IsWord(L"const")) return ParseConst(pos);
    if (access && IsMisplacedDefault()) Fail(1056);
    auto s = NewStmt(EStmt::Dim, pos);
    for (;;) {
      SDecl d;
      d.pos = Cur().pos;
      d.key = Identifier(&d.name);
      if (Accept(ETok::LParen)) {
        d.isArray = true;
        if (!At(ETok::RParen)) {
          for (;;) {
            SPos bpos = Cur().pos;
            // The bound is wrapped in a literal expression, so Dim and ReDim fill the same bounds
            // list.
            auto e = std::make_unique<SExpr>();
            e->pos = bpos;
            e->value = SVariant::Long(IntegerConstant());
            d.bounds.push_back(std::move(e));
            if (!Accept(ETok::Comma)) break;
          }
        }
        Expect(ETok::RParen, 1006);
      }
      DeclareName(d.key, false, d.pos);
      s->decls.push_back(std::move(d));
      if (!Accept(ETok::Comma)) break;
    }
    // dims holds plain pointers while the statement itself is owned by the block it goes into.
    // Moving the owning pointer into that block leaves the address unchanged.
    if (proc) proc->dims.push_back(s.get());
    else prog->dims.push_back(s.get());
    return s;
  }

  SStmtPtr ParseConst(SPos pos) {
    Next();
    auto s = NewStmt(EStmt::Const, pos);
    for (;;) {
      SDecl d;
      d.pos = Cur().pos;
      d.key = Identifier(&d.name);
      Expect(ETok::Eq, 1011);
      d.value = ParseConstValue();
      DeclareName(d.key, true, d.pos);
      s->decls.push_back(std::move(d));
      if (!Accept(ETok::Comma)) break;
    }
    // A constant holds from the scope's entry, like a Dim: a procedure called before the line
    // runs sees it too.
    if (proc) proc->dims.push_back(s.get());
    else prog->dims.push_back(s.get());
    return s;
  }

  // A literal, optionally signed or in parentheses.
  SExprPtr ParseConstValue() {
    SPos pos = Cur().pos;
    if (Accept(ETok::LParen)) {
      SDepth guard(*this);
      auto e = ParseConstValue();
      Expect(ETok::RParen, 1006);
      return e;
    }
    if (At(ETok::Minus) || At(ETok::Plus)) {
      bool minus = At(ETok::Minus);
      Next();
      SDepth guard(*this);
      auto inner = ParseConstValue();
      if (!minus) return inner;
      auto e = std::make_unique<SExpr>();
      e->kind = EExpr::Unary;
      e->op = EOp::Neg;
      e->pos = pos;
      e->object = std::move(inner);
      return e;
    }
    if (At(ETok::Number) || At(ETok::String) || At(ETok::Date) || IsWord(L"true") || IsWord(L"false") ||
        IsWord(L"empty") || IsWord(L"null") || IsWord(L"nothing"))
      return ParsePrimary();
    Fail(1045);
  }

  SStmtPtr ParseReDim(SPos pos) {
    Next();
    auto s = NewStmt(EStmt::ReDim, pos);
    // `ReDim Preserve a(3)` sets the flag, whereas `ReDim Preserve(3)` resizes an array of that
    // name, because a parenthesis follows the word.
    if (IsWord(L"preserve") && Peek().kind == ETok::Ident) {
      s->preserve = true;
      Next();
    }
    for (;;) {
      SDecl d;
      d.pos = Cur().pos;
      d.key = Identifier(&d.name);
      d.isArray = true;
      Expect(ETok::LParen, 1005);
      for (;;) {
        // Bounds here may be any expression. The array name is not passed to DeclareName, so ReDim
        // of an existing array is no duplicate.
        d.bounds.push_back(ParseExpr());
        if (!Accept(ETok::Comma)) break;
      }
      Expect(ETok::RParen, 1006);
      s->decls.push_back(std::move(d));
      if (!Accept(ETok::Comma)) break;
    }
    return s;
  }

  // conds and blocks run in parallel, and an Else adds one last block without a condition. `If a
  // .. ElseIf b .. Else ..` gives two conditions, three blocks and hasElse.
  SStmtPtr ParseIf(SPos pos) {
    Next();
    SDepth guard(*this);
    auto s = NewStmt(EStmt::If, pos);
    s->conds.push_back(ParseExpr());
    ExpectWord(L"then", 1017);
    // What follows Then chooses the form. Anything but a newline or the end of the text, even a
    // colon, makes it a one-line If.
    if (!At(ETok::Newline) && !At(ETok::End)) {
      // One line: statements up to the line end, an Else part likewise.
      s->blocks.emplace_back();
      ParseLineStatements(s->blocks.back());
      if (AcceptWord(L"else")) {
        s->hasElse = true;
        s->blocks.emplace_back();
        ParseLineStatements(s->blocks.back());
      }
      // `End If` is optional in the one-line form and is consumed here if present.
      if (IsWord(L"end") && PeekWord(1, L"if")) {
        Next();
        Next();
      }
      return s;
    }
    for (;;) {
      s->blocks.emplace_back();
      ParseBlockUntilEnd(s->blocks.back());
      // ElseIf and a second Else are refused once an Else was seen, which keeps the Else block
      // last.
      if (IsWord(L"elseif")) {
        if (s->hasElse) Fail(1012);
        Next();
        s->conds.push_back(ParseExpr());
        ExpectWord(L"then", 1017);
        continue;
      }
      if (IsWord(L"else")) {
        if (s->hasElse) Fail(1012);
        Next();
        s->hasElse = true;
        continue;
      }
      if (!IsWord(L"end")) Fail(At(ETok::End) ? 1014 : 1012);
      Next();
      ExpectWord(L"if", 1012);
      return s;
    }
  }

  // Reads one branch of a one-line If and stops before Else, `End If`, the line's end or the
  // procedure's end. In `If a Then If b Then x Else y` the inner If consumes the Else, so y
  // belongs to b.
  void ParseLineStatements(SBlock& block) {
    for (;;) {
      while (Accept(ETok::Colon)) {
      }
      if (At(ETok::Newline) || At(ETok::End) || IsWord(L"else") || AtProcEnd()) return;
      if (IsWord(L"end") && PeekWord(1, L"if")) return;
      ParseStatementInto(block);
      if (!At(ETok::Colon) && !At(ETok::Newline) && !At(ETok::End) && !IsWord(L"else") &&
          !(IsWord(L"end") && PeekWord(1, L"if")) && !AtProcEnd())
        Fail(1025);
    }
  }

  // cases[i] belongs to blocks[i], and Case Else adds a final block without a list. `Case 1, 2`
  // followed by `Case Else` gives one list of two values and two blocks. A Select with no Case at
  // all is accepted.
  SStmtPtr ParseSelect(SPos pos) {
    Next();
    ExpectWord(L"case", 1021);
    SDepth guard(*this);
    auto s = NewStmt(EStmt::Select, pos);
    s->a = ParseExpr();
    EndOfStatement();
    for (;;) {
      if (IsWord(L"end")) {
        Next();
        ExpectWord(L"select", 1022);
        return s;
      }
      if (At(ETok::End)) Fail(1014);
      ExpectWord(L"case", 1021);
      // Nothing may follow Case Else, or the Else block would no longer be the last one.
      if (s->hasElse) Fail(1022);
      if (AcceptWord(L"else")) {
        s->hasElse = true;
      } else {
        std::vector<SExprPtr> list;
        for (;;) {
          list.push_back(ParseExpr());
          if (!Accept(ETok::Comma)) break;
        }
        s->cases.push_back(std::move(list));
      }
      s->blocks.emplace_back();
      ParseBlockUntilEnd(s->blocks.back());
      if (!IsWord(L"case") && !IsWord(L"end")) Fail(At(ETok::End) ? 1014 : 1022);
    }
  }

  SStmtPtr ParseFor(SPos pos) {
    Next();
    SDepth guard(*this);
    if (AcceptWord(L"each")) {
      auto s = NewStmt(EStmt::ForEach, pos);
      s->key = Identifier(&s->name);
      NoteAssigned(s->key);
      ExpectWord(L"in", 1046);
      s->a = ParseExpr();
      EndOfStatement();
      // Raised for the body only, so that Exit For is accepted there. Next takes no variable:
      // `Next i` fails at the end of the statement.
      ++forDepth;
      s->blocks.emplace_back();
      ParseBlockUntilEnd(s->blocks.back());
      --forDepth;
      if (!AcceptWord(L"next")) Fail(1020);
      return s;
    }
    auto s = NewStmt(EStmt::For, pos);
    if (!At(ETok::Ident)) Fail(1040);
    s->key = Identifier(&s->name);
    NoteAssigned(s->key);
    Expect(ETok::Eq, 1011);
    s->a = ParseExpr();
    ExpectWord(L"to", 1013);
    s->b = ParseExpr();
    // c stays empty when no Step is written.
    if (AcceptWord(L"step")) s->c = ParseExpr();
    EndOfStatement();
    ++forDepth;
    s->blocks.emplace_back();
    ParseBlockUntilEnd(s->blocks.back());
    --forDepth;
    if (!AcceptWord(L"next")) Fail(1020);
    return s;
  }

  void NoteAssigned(const std::wstring&) {}

  SStmtPtr ParseDo(SPos pos) {
    Next();
    SDepth guard(*this);
    auto s = NewStmt(EStmt::Do, pos);
    // The condition may stand at the top or at the bottom, never both: after `Do While a`, a `Loop
    // While b` is left unread and fails at the end of the statement. With neither, loop stays None
    // and only an Exit or an error inside the body ends it.
    if (AcceptWord(L"while")) s->loop = ELoop::PreWhile, s->a = ParseExpr();
    else if (AcceptWord(L"until")) s->loop = ELoop::PreUntil, s->a = ParseExpr();
    else if (!AtStatementEnd()) Fail(1028);
    EndOfStatement();
    ++doDepth;
    s->blocks.emplace_back();
    ParseBlockUntilEnd(s->blocks.back());
    --doDepth;
    if (!AcceptWord(L"loop")) Fail(1019);
    if (s->loop == ELoop::None) {
      if (AcceptWord(L"while")) s->loop = ELoop::PostWhile, s->a = ParseExpr();
      else if (AcceptWord(L"until")) s->loop = ELoop::PostUntil, s->a = ParseExpr();
      else if (!AtStatementEnd()) Fail(1028);
    }
    return s;
  }

  // `Keyword expression` and the block after it (While, With).
  SStmtPtr ParseHeadedBlock(EStmt kind, SPos pos) {
    Next();
    auto s = NewStmt(kind, pos);
    s->a = ParseExpr();
    EndOfStatement();
    s->blocks.emplace_back();
    ParseBlockUntilEnd(s->blocks.back());
    return s;
  }

  SStmtPtr ParseWhile(SPos pos) {
    SDepth guard(*this);
    auto s = ParseHeadedBlock(EStmt::While, pos);
    if (!AcceptWord(L"wend")) Fail(1018);
    return s;
  }

  // Checks that the statement has something to leave. The loop counts cover every enclosing level
  // of the procedure, so Exit Do is legal in a For that stands inside a Do.
  SStmtPtr ParseExit(SPos pos) {
    Next();
    auto s = NewStmt(EStmt::Exit, pos);
    if (AcceptWord(L"do")) {
      if (doDepth == 0) FailAt(1039, pos);
      s->exit = EExit::Do;
    } else if (AcceptWord(L"for")) {
      if (forDepth == 0) FailAt(1039, pos);
      s->exit = EExit::For;
    } else if (AcceptWord(L"sub")) {
      if (!proc || proc->kind != EProc::Sub) FailAt(1039, pos);
      s->exit = EExit::Sub;
    } else if (AcceptWord(L"function")) {
      if (!proc || proc->kind != EProc::Function) FailAt(1039, pos);
      s->exit = EExit::Function;
    } else if (AcceptWord(L"property")) {
      if (!proc || (proc->kind != EProc::PropertyGet && proc->kind != EProc::PropertyLet &&
                    proc->kind != EProc::PropertySet))
        FailAt(1039, pos);
      s->exit = EExit::Property;
    } else {
      Fail(1039);
    }
    return s;
  }

  SStmtPtr ParseOnError(SPos pos) {
    Next();
    ExpectWord(L"error", 1002);
    if (AcceptWord(L"resume")) {
      ExpectWord(L"next", 1002);
      return NewStmt(EStmt::OnErrorResumeNext, pos);
    }
    ExpectWord(L"goto", 1002);
    // Only a whole zero is accepted. Double is ruled out by type before the value is read as an
    // integer.
    if (!At(ETok::Number) || Cur().number.Type() == EVarType::Double || Cur().number.IntValue() != 0) Fail(1002);
    Next();
    return NewStmt(EStmt::OnErrorGoto0, pos);
  }

  SStmtPtr ParseWith(SPos pos) {
    SDepth guard(*this);
    auto s = ParseHeadedBlock(EStmt::With, pos);
    if (!IsWord(L"end")) Fail(At(ETok::End) ? 1014 : 1029);
    Next();
    ExpectWord(L"with", 1029);
    return s;
  }

  SStmtPtr ParseCallKeyword(SPos pos) {
    Next();
    auto s = NewStmt(EStmt::Call, pos);
    s->a = ParseCallTarget();
    // `Call New C` creates an object but calls nothing and is refused, while `Call New C.Run` ends
    // in a member and passes.
    if (!IsCallable(*s->a)) Fail(1002);
    return s;
  }

  // What Call calls: a name or member chain, which may stand in parentheses of its own
  // (`Call (((f))) ((x))` calls f with (x)).
  SExprPtr ParseCallTarget() {
    if (At(ETok::LParen)) {
      Next();
      SDepth guard(*this);
      SExprPtr inner = ParseCallTarget();
      Expect(ETok::RParen, 1006);
      // The inner chain ended at its own closing parenthesis, so arguments and members after it
      // still have to be attached.
      return ParseChainRest(std::move(inner), nullptr);
    }
    if (IsWord(L"new")) return ParseChainRest(ParseNew(), nullptr);
    if (!At(ETok::Ident) && !At(ETok::Dot)) Fail(1010);
    return ParseChain();
  }

  static bool IsCallable(const SExpr& e) {
    return e.kind == EExpr::Name || e.kind == EExpr::Member || e.kind == EExpr::Index;
  }

  // Assignment (`a = b`, `Set a = b`) or a call without the Call keyword.
  SStmtPtr ParseAssign(SPos pos, bool isSet) {
    if (isSet) Next();
    // Zero means that the chain did not end in an argument list. It cannot be a real position,
    // because at least one token comes before any such parenthesis.
    size_t lastParen = 0;
    SExprPtr target = ParseChain(&lastParen);
    // Only the first `=` assigns. The rest belongs to the expression, so `a = b = c` stores the
    // result of comparing b with c.
    if (At(ETok::Eq)) {
      if (target->kind == EExpr::Me) Fail(1037);
      Next();
      auto s = NewStmt(isSet ? EStmt::Set : EStmt::Assign, pos);
      s->a = std::move(target);
      s->b = ParseExpr();
      return s;
    }
    if (isSet) Fail(1011);
    if (!IsCallable(*target)) Fail(1002);
    auto s = NewStmt(EStmt::Call, pos);
    if (AtCallEnd()) {
      // `f(x)` passes x by value; more than one argument in parentheses needs Call.
      SExpr* last = target.get();
      if ((last->kind == EExpr::Name || last->kind == EExpr::Member) && last->hasParens && last->args.size() > 1)
        FailAt(1044, pos);
      if (last->kind == EExpr::Index && last->args.size() > 1) FailAt(1044, pos);
      // The single argument is wrapped in a Paren node, the same shape that `f ((x))` or `Call
      // f((x))` would give it.
      if ((last->kind == EExpr::Name || last->kind == EExpr::Member || last->kind == EExpr::Index) &&
          last->args.size() == 1 && last->args[0]) {
        auto inner = std::move(last->args[0]);
        auto paren = std::make_unique<SExpr>();
        paren->kind = EExpr::Paren;
        paren->pos = inner->pos;
        paren->object = std::move(inner);
        last->args[0] = std::move(paren);
      }
      s->a = std::move(target);
      return s;
    }
    // Arguments without parentheses: a trailing parenthesised group belonged to the first argument.
    if (lastParen) {
      p = lastParen;
      SExpr* last = target.get();
      if (last->kind == EExpr::Index) {
        // The object is released from the Index node before that node is destroyed, so `last` must
        // not be used after this.
        target = std::move(last->object);
      } else {
        last->args.clear();
        last->hasParens = false;
      }
    }
    // `f(1)(2), 3` still has the parentheses of f(1) after the last group is removed, and such a
    // target cannot take a bare argument list.
    if (target->kind == EExpr::Index || target->hasParens) Fail(1025);
    ParseArgList(target->args, false);
    s->a = std::move(target);
    return s;
  }

  // ---- expressions ----
  SExprPtr Make(EExpr kind, SPos pos) {
    auto e = std::make_unique<SExpr>();
    e->kind = kind;
    e->pos = pos;
    return e;
  }

  SExprPtr Binary(EOp op, SExprPtr l, SExprPtr r, SPos pos) {
    auto e = Make(EExpr::Binary, pos);
    e->op = op;
    e->object = std::move(l);
    e->right = std::move(r);
    return e;
  }

  SExprPtr ParseExpr() {
    SDepth guard(*this);
    return ParseLevel(0);
  }

  // The binary operators from the loosest to the tightest binding; Not and the comparisons sit
  // between And and &, ^ (with its signed operands) below *.
  struct SBinaryOp {
    ETok token;           // or ETok::Ident for a word
    // Null for symbol operators, which are then matched by token kind.
    const wchar_t* word;
    EOp op;
  };
  // Has to be the index of the empty row in MatchOp's table, and kLevels the number of rows.
  // Adding an operator level means changing both.
  static constexpr int kNotLevel = 5;
  static constexpr int kLevels = 10;

  bool MatchOp(int level, EOp& op) const {
    static const std::vector<SBinaryOp> levels[kLevels] = {
        {{ETok::Ident, L"imp", EOp::Imp}},
        {{ETok::Ident, L"eqv", EOp::Eqv}},
        {{ETok::Ident, L"xor", EOp::Xor}},
        {{ETok::Ident, L"or", EOp::Or}},
        {{ETok::Ident, L"and", EOp::And}},
        {},  // Not and the comparisons: ParseNot
        {{ETok::Amp, nullptr, EOp::Concat}},
        {{ETok::Plus, nullptr, EOp::Add}, {ETok::Minus, nullptr, EOp::Sub}},
        {{ETok::Ident, L"mod", EOp::Mod}},
        {{ETok::Backslash, nullptr, EOp::IntDiv}},
    };
    for (const auto& candidate : levels[level]) {
      if (candidate.word ? IsWord(candidate.word) : At(candidate.token)) {
        op = candidate.op;
        return true;
      }
    }
    return false;
  }

  // Reads the tighter level first and then folds equal operators to the left: `a - b - c` becomes
  // (a - b) - c. For `a + b * c`, level 7 takes a, sees the plus, and gets `b * c` whole from the
  // deeper levels.
  SExprPtr ParseLevel(int level) {
    if (level == kNotLevel) return ParseNot();
    if (level == kLevels) return ParseMul();
    auto l = ParseLevel(level + 1);
    EOp op;
    while (MatchOp(level, op)) {
      SPos pos = Cur().pos;
      Next();
      l = Binary(op, std::move(l), ParseLevel(level + 1), pos);
    }
    return l;
  }

  SExprPtr ParseNot() {
    if (IsWord(L"not")) {
      SPos pos = Cur().pos;
      Next();
      SDepth guard(*this);
      auto e = Make(EExpr::Unary, pos);
      e->op = EOp::Not;
      // Not covers a whole comparison: `Not a = b` is Not (a = b). Repeated Nots nest.
      e->object = ParseNot();
      return e;
    }
    return ParseCompare();
  }
  SExprPtr ParseCompare() {
    // Operands start below the Not level, so `a = Not b` is an error while `a = (Not b)` is fine.
    // Comparisons chain to the left: `1 < 2 < 3` compares the first result with 3.
    auto l = ParseLevel(kNotLevel + 1);
    for (;;) {
      EOp op;
      switch (Cur().kind) {
        case ETok::Eq: op = EOp::Eq; break;
        case ETok::Ne: op = EOp::Ne; break;
        case ETok::Lt: op = EOp::Lt; break;
        case ETok::Gt: op = EOp::Gt; break;
        case ETok::Le: op = EOp::Le; break;
        case ETok::Ge: op = EOp::Ge; break;
        default:
          if (!IsWord(L"is")) return l;
          op = EOp::Is;
      }
      SPos pos = Cur().pos;
      Next();
      // `=<` and `=>` are accepted as <= and >=.
      if (op == EOp::Eq && At(ETok::Lt)) op = EOp::Le, Next();
      else if (op == EOp::Eq && At(ETok::Gt)) op = EOp::Ge, Next();
      l = Binary(op, std::move(l), ParseLevel(kNotLevel + 1), pos);
    }
  }
  SExprPtr ParseMul() {
    auto l = ParsePow();
    while (At(ETok::Star) || At(ETok::Slash)) {
      EOp op = At(ETok::Star) ? EOp::Mul : EOp::Div;
      SPos pos = Cur().pos;
      Next();
      l = Binary(op, std::move(l), ParsePow(), pos);
    }
    return l;
  }
  // ^ takes signed operands: `-3^2` is 9, `2^-1` a half.
  SExprPtr ParsePow() {
    auto l = ParseUnary();
    // Powers fold to the left as well: `2^3^2` is (2^3)^2 = 64.
    while (At(ETok::Caret)) {
      SPos pos = Cur().pos;
      Next();
      l = Binary(EOp::Pow, std::move(l), ParseUnary(), pos);
    }
    return l;
  }
  SExprPtr ParseUnary() {
    if (At(ETok::Minus) || At(ETok::Plus)) {
      bool minus = At(ETok::Minus);
      SPos pos = Cur().pos;
      Next();
      SDepth guard(*this);
      auto operand = ParseUnary();
      // A plus sign leaves no node, so the operand stays exactly as it was.
      if (!minus) return operand;
      auto e = Make(EExpr::Unary, pos);
      e->op = EOp::Neg;
      e->object = std::move(operand);
      return e;
    }
    return ParsePostfix();
  }

  SExprPtr ParsePostfix() {
    if (At(ETok::Ident) || At(ETok::Dot)) {
      if (At(ETok::Ident) && !Cur().bracketed) {
        const std::wstring& k = Cur().key;
        // These words are reserved too, so they and New must be picked out before the general test
        // refuses reserved words.
        if (k == L"true" || k == L"false" || k == L"empty" || k == L"null" || k == L"nothing") return ParsePrimary();
        if (k == L"new") return ParseNew();
        if (k != L"me" && Reserved().count(k)) Fail(1023);
      }
      return ParseChain();
    }
    return ParsePrimary();
  }

  SExprPtr ParseNew() {
    SPos pos = Cur().pos;
    Next();
    auto e = Make(EExpr::New, pos);
    // Only a plain class name follows New. Anything after it, such as `.Run`, is left for the
    // caller.
    e->key = Identifier(&e->name);
    return e;
  }

  SExprPtr ParsePrimary() {
    SPos pos = Cur().pos;
    switch (Cur().kind) {
      case ETok::Number: {
        auto e = Make(EExpr::Literal, pos);
        e->value = Cur().number;
        Next();
        return e;
      }
      case ETok::String: {
        auto e = Make(EExpr::Literal, pos);
        e->value = SVariant(Cur().text);
        Next();
        return e;
      }
      case ETok::Date: {
        auto e = Make(EExpr::Literal, pos);
        // The text is converted while parsing, so an impossible date is a compile error and not a
        // runtime one.
        std::optional<double> days = DateLiteral(Cur().text);
        if (!days) Fail(1002);
        e->value = SVariant::Date(*days);
        Next();
        return e;
      }
      case ETok::LParen: {
        Next();
        SDepth guard(*this);
        auto e = Make(EExpr::Paren, pos);
        e->object = ParseExpr();
        Expect(ETok::RParen, 1006);
        // `(New C).Member`, `(a)(1)`
        if ((At(ETok::Dot) || At(ETok::LParen)) && !Cur().spaceBefore) return ParseChainRest(std::move(e), nullptr);
        return e;
      }
      case ETok::Ident: {
        auto e = Make(EExpr::Literal, pos);
        const std::wstring& k = Cur().key;
        if (k == L"true") e->value = SVariant::Boolean(true);
        else if (k == L"false") e->value = SVariant::Boolean(false);
        else if (k == L"empty") e->value = SVariant();
        else if (k == L"null") e->value = SVariant::Null();
        else if (k == L"nothing") e->value = SVariant::Nothing();
        else Fail(1023);
        Next();
        return e;
      }
      default: Fail(1023);
    }
  }

  // name, .name, Me, then any run of .member and (arguments). `lastParen` receives the token index
  // of the last argument list's "(" when the chain ends with one.
  SExprPtr ParseChain(size_t* lastParen = nullptr) {
    SPos pos = Cur().pos;
    SExprPtr e;
    if (lastParen) *lastParen = 0;
    if (At(ETok::Dot)) {
      // A leading dot gives a Member without an object, which marks it as relative to a With
      // block. Whether such a block surrounds it is not checked here.
      Next();
      e = Make(EExpr::Member, pos);
      e->key = MemberName(&e->name);
    } else if (IsWord(L"me")) {
      Next();
      if (!cls) FailAt(1037, pos);
      e = Make(EExpr::Me, pos);
    } else {
      e = Make(EExpr::Name, pos);
      // Gives every Name node its own number within the program, even when the same name appears
      // again.
      e->nameIndex = prog->nameCount++;
      if (!Cur().bracketed && Reserved().count(Cur().key)) Fail(1010);
      e->name = Cur().text;
      e->key = Cur().key;
      Next();
    }
    return ParseChainRest(std::move(e), lastParen);
  }

  // Any run of .member and (arguments) after `e`.
  SExprPtr ParseChainRest(SExprPtr e, size_t* lastParen) {
    bool spacedGroup = false;  // the last group was `name (..)` with a blank before it
    for (;;) {
      // A blank before the dot ends the chain, so that `f .x` inside a With calls f with the
      // argument .x.
      if (At(ETok::Dot) && !Cur().spaceBefore) {
        // A statement `f (x).y`: the group began f's first argument, `(x).y`.
        if (lastParen && *lastParen && spacedGroup) return e;
        if (lastParen) *lastParen = 0;
        SPos mpos = Cur().pos;
        Next();
        auto m = Make(EExpr::Member, mpos);
        m->object = std::move(e);
        m->key = MemberName(&m->name);
        e = std::move(m);
        continue;
      }
      if (At(ETok::LParen)) {
        // `f (a)(b)` likewise: the first argument is `(a)(b)`.
        if (lastParen && *lastParen && spacedGroup && !Cur().spaceBefore) return e;
        size_t at = p;
        SPos apos = Cur().pos;
        spacedGroup = Cur().spaceBefore;
        Next();
        SDepth guard(*this);
        // The first group is stored on the name or member itself and later ones become Index
        // nodes: `a(1)(2)` is an Index with argument 2 whose object is a with argument 1.
        // hasParens tells `f()` from `f`, as both have no arguments.
        if ((e->kind == EExpr::Name || e->kind == EExpr::Member) && !e->hasParens) {
          e->hasParens = true;
          ParseArgList(e->args, true);
        } else {
          auto x = Make(EExpr::Index, apos);
          x->object = std::move(e);
          ParseArgList(x->args, true);
          e = std::move(x);
        }
        Expect(ETok::RParen, 1006);
        // Set after the group has been read, so it marks the last complete group of this chain.
        // Groups nested in the arguments are not recorded.
        if (lastParen) *lastParen = at;
        continue;
      }
      return e;
    }
  }

  // Reserved words are allowed after a dot, so `x.Next` and `x.End` are ordinary members.
  std::wstring MemberName(std::wstring* name) {
    if (!At(ETok::Ident)) Fail(1010);
    *name = Cur().text;
    std::wstring key = Cur().key;
    Next();
    return key;
  }

  // Arguments up to ")" (inParens) or the statement's end; empty places are omitted arguments.
  void ParseArgList(std::vector<SExprPtr>& args, bool inParens) {
    auto atEnd = [&] {
      return inParens ? At(ETok::RParen) : AtCallEnd();
    };
    if (atEnd()) return;
    for (;;) {
      // The comma is consumed below, not here. `f(a,,b)` gives a, null, b, and `f(a,)` gives a,
      // null, because a closing comma still opens one more place.
      if (At(ETok::Comma)) args.push_back(nullptr);
      else args.push_back(ParseExpr());
      if (!Accept(ETok::Comma)) break;
      if (atEnd()) {
        args.push_back(nullptr);
        break;
      }
    }
  }

  std::vector<SToken> t;
  // Index of the current token. It only moves forward, except where ParseAssign goes back to read
  // arguments again.
  size_t p = 0;
  std::unique_ptr<SProgram> prog;
  // Not owned. Null while global code or the class level itself is parsed; otherwise new locals go
  // into this procedure's slots.
  SProc* proc = nullptr;
  SClass* cls = nullptr;
  // One count for blocks and expressions together, so nesting of both kinds adds up towards the
  // limit.
  int depth = 0;
  int doDepth = 0;
  int forDepth = 0;
};

}  // namespace

// The caller owns the returned program. A syntax error leaves by way of SCompileError, and any
// mode other than Block is read as a single expression.
std::unique_ptr<SProgram> ParseProgram(std::wstring_view text, std::wstring_view blockName, EParse mode) {
  SParser parser(text, blockName);
  return mode == EParse::Block ? parser.ParseBlock() : parser.ParseExpressionText();
}

}  // namespace Vbs
