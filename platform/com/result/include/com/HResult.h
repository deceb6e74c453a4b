// Result codes of the COM runtime. The server compares and prints the Windows numbers, so they keep
// their values here; Win32 error codes travel inside HRESULTs in the HRESULT_FROM_WIN32 form.
#pragma once

#include <cstdint>
#include <string>

using HRESULT = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A positive code keeps its low 16 bits under the Win32 facility prefix; zero and negative values
// pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(long code) {
  return code <= 0 ? static_cast<HRESULT>(code)
                   : static_cast<HRESULT>((static_cast<uint32_t>(code) & 0x0000FFFFu) | 0x80070000u);
}
// The Win32 code inside an HRESULT of facility 7, else the value itself.
constexpr long WIN32_FROM_HRESULT(HRESULT hr) {
  return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u ? static_cast<long>(hr & 0xFFFF) : hr;
}

constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);

constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHResult(0x80040151u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FBu);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105u);
constexpr HRESULT RPC_E_CALL_COMPLETE = MakeHResult(0x80010117u);
constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);

// Win32 error codes used by the server and this runtime.
enum : long {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_BAD_FORMAT = 11,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_MORE_DATA = 234,
  ERROR_NO_TOKEN = 1008,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_SHUTDOWN_IN_PROGRESS = 1115,
  ERROR_INVALID_DLL = 1154,
  ERROR_DLL_NOT_FOUND = 1157,
  ERROR_NONE_MAPPED = 1332,
  ERROR_INVALID_ACL = 1336,
  ERROR_INVALID_SID = 1337,
  ERROR_INVALID_SECURITY_DESCR = 1338,
  ERROR_NO_SUCH_DOMAIN = 1355,
  ERROR_UNKNOWN_PRODUCT = 1605,
  ERROR_FUNCTION_FAILED = 1627,
  RPC_S_SERVER_UNAVAILABLE = 1722
};

namespace Com {

// The Win32 code for a C runtime errno (ERROR_FUNCTION_FAILED for codes without a counterpart).
long Win32FromErrno(int error);
inline HRESULT HResultFromErrno(int error) { return HRESULT_FROM_WIN32(Win32FromErrno(error)); }

// The system's message for a result, without a trailing line break; "IDispatch error #n" for
// 0x80040200..0x8004FFFF and "Unknown error 0x%0lX" for codes without a message.
std::string GetErrorText(HRESULT hr);
std::wstring GetErrorTextW(HRESULT hr);
// "0x80004005": the form the server's trace lines print a result in.
std::string FormatHResult(HRESULT hr);

}  // namespace Com
