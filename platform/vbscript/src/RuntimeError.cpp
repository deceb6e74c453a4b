#include "vbscript/RuntimeError.h"

#include "velklib/Utf8.h"

namespace Vbs {

SRuntimeError::SRuntimeError(int32_t number, std::wstring description, std::wstring source)
    : number(number),
      description(description.empty() ? StandardErrorText(number) : std::move(description)),
      source(source.empty() ? kRuntimeErrorSource : std::move(source)) {
  MakeNarrow();
}

SRuntimeError SRuntimeError::Named(int32_t number, std::wstring name) {
  SRuntimeError e(number);
  e.SetName(std::move(name));
  return e;
}

void SRuntimeError::SetName(std::wstring named) {
  name = std::move(named);
  MakeNarrow();
}

void SRuntimeError::SetHelp(std::wstring file, int32_t context) {
  helpFile = std::move(file);
  helpContext = context;
}

std::wstring SRuntimeError::ReportText() const {
  return name.empty() ? description : description + L": '" + name + L"'";
}

bool SRuntimeError::IsStandard() const {
  return source == kRuntimeErrorSource && description == StandardErrorText(number);
}

void SRuntimeError::MakeNarrow() {
  narrow = Tools::WideToUtf8(source + L" " + std::to_wstring(number) + L": " + ReportText());
}

void Raise(int32_t number) { throw SRuntimeError(number); }

int32_t LanguageErrorOfHResult(int32_t hresult) {
  const uint32_t hr = static_cast<uint32_t>(hresult);
  // The language's own facility: 0x800A0000 + n is error n.
  if ((hr & 0xFFFF0000u) == 0x800A0000u) return static_cast<int32_t>(hr & 0xFFFF);
  switch (hr) {
    case 0x8007000Eu: return kErrOutOfMemory;       // E_OUTOFMEMORY
    case 0x80070057u: return kErrInvalidCall;       // E_INVALIDARG
    case 0x80020003u:                               // DISP_E_MEMBERNOTFOUND
    case 0x80020006u: return kErrNoSuchMember;      // DISP_E_UNKNOWNNAME
    case 0x80020004u: return 448;                   // DISP_E_PARAMNOTFOUND: Named argument not found
    case 0x80020005u: return kErrTypeMismatch;      // DISP_E_TYPEMISMATCH
    case 0x80020007u: return 446;                   // DISP_E_NONAMEDARGS
    case 0x80020008u: return 458;                   // DISP_E_BADVARTYPE
    case 0x8002000Au: return kErrOverflow;          // DISP_E_OVERFLOW
    case 0x8002000Bu: return kErrSubscript;         // DISP_E_BADINDEX
    case 0x8002000Du: return kErrArrayLocked;       // DISP_E_ARRAYISLOCKED
    case 0x8002000Eu: return kErrWrongArgCount;     // DISP_E_BADPARAMCOUNT
    case 0x8002000Fu: return kErrNotOptional;       // DISP_E_PARAMNOTOPTIONAL
    case 0x80020012u: return kErrDivisionByZero;    // DISP_E_DIVBYZERO
    default: return 0;
  }
}

std::wstring StandardErrorText(int32_t number) {
  // An HRESULT that stands for one of the language's errors has that error's text.
  if (number < 0) {
    if (int32_t language = LanguageErrorOfHResult(number)) number = language;
  }
  switch (number) {
    case 5: return L"Invalid procedure call or argument";
    case 6: return L"Overflow";
    case 7: return L"Out of memory";
    case 9: return L"Subscript out of range";
    case 10: return L"This array is fixed or temporarily locked";
    case 11: return L"Division by zero";
    case 13: return L"Type mismatch";
    case 14: return L"Out of string space";
    case 17: return L"Can't perform requested operation";
    case 28: return L"Out of stack space";
    case 35: return L"Sub or Function not defined";
    case 48: return L"Error in loading DLL";
    case 51: return L"Internal error";
    case 52: return L"Bad file name or number";
    case 53: return L"File not found";
    case 54: return L"Bad file mode";
    case 55: return L"File already open";
    case 57: return L"Device I/O error";
    case 58: return L"File already exists";
    case 61: return L"Disk full";
    case 62: return L"Input past end of file";
    case 67: return L"Too many files";
    case 68: return L"Device unavailable";
    case 70: return L"Permission denied";
    case 71: return L"Disk not ready";
    case 74: return L"Can't rename with different drive";
    case 75: return L"Path/File access error";
    case 76: return L"Path not found";
    case 91: return L"Object variable not set";
    case 92: return L"For loop not initialized";
    case 94: return L"Invalid use of Null";
    case 322: return L"Can't create necessary temporary file";
    case 424: return L"Object required";
    case 429: return L"ActiveX component can't create object";
    case 430: return L"Class doesn't support Automation";
    case 432: return L"File name or class name not found during Automation operation";
    case 438: return L"Object doesn't support this property or method";
    case 440: return L"Automation error";
    case 445: return L"Object doesn't support this action";
    case 446: return L"Object doesn't support named arguments";
    case 447: return L"Object doesn't support current locale setting";
    case 448: return L"Named argument not found";
    case 449: return L"Argument not optional";
    case 450: return L"Wrong number of arguments or invalid property assignment";
    case 451: return L"Object not a collection";
    case 453: return L"Specified DLL function not found";
    case 457: return L"This key is already associated with an element of this collection";
    case 458: return L"Variable uses an Automation type not supported in VBScript";
    case 462: return L"The remote server machine does not exist or is unavailable";
    case 481: return L"Invalid picture";
    case 500: return L"Variable is undefined";
    case 501: return L"Illegal assignment";
    case 502: return L"Object not safe for scripting";
    case 503: return L"Object not safe for initializing";
    case 504: return L"Object not safe for creating";
    case 505: return L"Invalid or unqualified reference";
    case 506: return L"Class not defined";
    case 507: return L"An exception occurred";
    case 5008: return L"Illegal assignment";
    case 5017: return L"Syntax error in regular expression";
    case 5018: return L"Unexpected quantifier";
    case 5019: return L"Expected ']' in regular expression";
    case 5020: return L"Expected ')' in regular expression";
    case 5021: return L"Invalid range in character set";
    case 32811: return L"Element not found";
    default: return L"Unknown runtime error";
  }
}

}  // namespace Vbs
