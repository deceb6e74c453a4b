// Run-time errors of the script library: built-ins, operators and conversions throw `SRuntimeError`;
// the evaluator catches it into `Err` (or reports it) at the statement that raised it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Vbs {

// The standard run-time error numbers the library raises.
enum ERuntimeErrorNumber : int32_t {
  kErrInvalidCall = 5,          // Invalid procedure call or argument
  kErrOverflow = 6,
  kErrOutOfMemory = 7,
  kErrSubscript = 9,            // Subscript out of range
  kErrArrayLocked = 10,         // This array is fixed or temporarily locked
  kErrDivisionByZero = 11,
  kErrTypeMismatch = 13,
  kErrOutOfStringSpace = 14,
  kErrOutOfStack = 28,
  kErrPermissionDenied = 70,
  kErrObjectNotSet = 91,        // Object variable not set
  kErrInvalidNull = 94,         // Invalid use of Null
  kErrObjectRequired = 424,
  kErrCannotCreateObject = 429,
  kErrNoSuchMember = 438,       // Object doesn't support this property or method
  kErrNotOptional = 449,
  kErrWrongArgCount = 450,
  kErrKeyExists = 457,
  kErrUndefinedVariable = 500,
  kErrRegExpSyntax = 5017,
  kErrElementNotFound = 32811,
};

// Err.Number, Err.Description, Err.Source, Err.HelpFile and Err.HelpContext of one raised error.
// `number` is the VBScript number (13) or, for errors an object raised, its own number or HRESULT.
// An empty description or source means the standard one (`StandardErrorText`,
// "Microsoft VBScript runtime error").
//
// One rule for texts: Err.Description is always the plain description ("Type mismatch"); the report
// of an error no On Error takes (the host's error sink, the line tarvo-vbs prints) adds the name of
// the function or variable when the error concerns one ("Type mismatch: 'CInt'").
class SRuntimeError : public std::exception {
public:
  explicit SRuntimeError(int32_t number, std::wstring description = {}, std::wstring source = {});
  // The standard error about a named function, variable or member.
  static SRuntimeError Named(int32_t number, std::wstring name);

  int32_t Number() const { return number; }
  // The description as Err.Description shows it: the given one, else the standard text.
  const std::wstring& Description() const { return description; }
  const std::wstring& Source() const { return source; }
  // The name the report adds, or empty.
  const std::wstring& Name() const { return name; }
  void SetName(std::wstring named);
  const std::wstring& HelpFile() const { return helpFile; }
  int32_t HelpContext() const { return helpContext; }
  void SetHelp(std::wstring file, int32_t context);
  // The description as the error report gives it: "Description: 'name'" when there is a name.
  std::wstring ReportText() const;
  // True for the engine's own errors with their standard texts (not raised by a script or object).
  bool IsStandard() const;
  const char* what() const noexcept override { return narrow.c_str(); }

private:
  void MakeNarrow();
  int32_t number;
  std::wstring description;
  std::wstring source;
  std::wstring name;
  std::wstring helpFile;
  int32_t helpContext = 0;
  std::string narrow;
};

// Throws the error with its standard text.
[[noreturn]] void Raise(int32_t number);

// The standard description of a run-time error number ("Type mismatch"), also of an HRESULT that
// stands for one of the language's errors (E_OUTOFMEMORY: "Out of memory"); for any other number
// the text VBScript gives: "Unknown runtime error".
std::wstring StandardErrorText(int32_t number);

// The language's error an Automation HRESULT stands for (0x800A0000 + n: n; DISP_E_TYPEMISMATCH: 13;
// E_OUTOFMEMORY: 7 ...), or 0 for none.
int32_t LanguageErrorOfHResult(int32_t hresult);

// The source texts of the library's own errors (Err.Source), run-time and compilation (a syntax
// error of Execute, ExecuteGlobal or Eval text).
inline constexpr const wchar_t* kRuntimeErrorSource = L"Microsoft VBScript runtime error";
inline constexpr const wchar_t* kCompileErrorSource = L"Microsoft VBScript compilation error";

}  // namespace Vbs
