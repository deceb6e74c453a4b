#include "com/HResult.h"

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "velklib/String.h"

namespace Com {

namespace {

const std::unordered_map<long, const char*>& Win32Texts() {
  static const std::unordered_map<long, const char*> texts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {ERROR_WRITE_PROTECT, "The media is write protected."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
      {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
      {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
      {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
      {ERROR_INVALID_DLL, "One of the library files needed to run this application is damaged."},
      {ERROR_DLL_NOT_FOUND, "One of the library files needed to run this application cannot be found."},
      {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
      {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
      {ERROR_INVALID_SID, "The security ID structure is invalid."},
      {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
      {ERROR_NO_SUCH_DOMAIN, "The specified domain either does not exist or could not be contacted."},
      {ERROR_UNKNOWN_PRODUCT, "This action is only valid for products that are currently installed."},
      {ERROR_FUNCTION_FAILED, "Function failed during execution."},
      {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
  };
  return texts;
}

const std::unordered_map<uint32_t, const char*>& ResultTexts() {
  static const std::unordered_map<uint32_t, const char*> texts = {
      {0x80004001u, "Not implemented"},
      {0x80004002u, "No such interface supported"},
      {0x80004003u, "Invalid pointer"},
      {0x80004004u, "Operation aborted"},
      {0x80004005u, "Unspecified error"},
      {0x8000FFFFu, "Catastrophic failure"},
      {0x80040110u, "Class does not support aggregation (or class object is remote)"},
      {0x80040111u, "ClassFactory cannot supply requested class"},
      {0x80040151u, "Could not write key to registry"},
      {0x80040154u, "Class not registered"},
      {0x800401F0u, "CoInitialize has not been called."},
      {0x800401F3u, "Invalid class string"},
      {0x800401FBu, "Object is not registered"},
      {0x80020001u, "Unknown interface."},
      {0x80020003u, "Member not found."},
      {0x80020004u, "Parameter not found."},
      {0x80020005u, "Type mismatch."},
      {0x80020006u, "Unknown name."},
      {0x80020007u, "No named arguments."},
      {0x80020008u, "Bad variable type."},
      {0x80020009u, "Exception occurred."},
      {0x8002000Au, "Out of present range."},
      {0x8002000Bu, "Invalid index."},
      {0x8002000Cu, "Unknown language."},
      {0x8002000Du, "Memory is locked."},
      {0x8002000Eu, "Invalid number of parameters."},
      {0x8002000Fu, "Parameter not optional."},
      {0x80020010u, "Invalid callee."},
      {0x80020011u, "Does not support a collection."},
      {0x80020012u, "Division by zero."},
      {0x80020013u, "Buffer too small"},
      {0x8001000Du, "The server could not marshal the data of its answer."},
      {0x8001000Fu, "The data received is invalid."},
      {0x80010105u, "The server threw an exception."},
      {0x80010107u, "The method called does not exist on this interface."},
      {0x80010108u, "The object invoked has disconnected from its clients."},
      {0x8001010Au, "The server is busy: try the call again later."},
      {0x8001010Cu, "The data of the call is invalid."},
      {0x80010114u, "The requested object does not exist."},
      {0x8001011Fu, "This operation returned because the timeout period expired."},
      {0x80010106u, "Cannot change thread mode after it is set."},
      {0x80010117u, "Call context cannot be accessed after call completed."},
      {0x80010119u,
       "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be "
       "changed once initialized."},
  };
  return texts;
}

}  // namespace

long Win32FromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_FUNCTION_FAILED;
  }
}

std::string GetErrorText(HRESULT hr) {
  const auto value = static_cast<uint32_t>(hr);
  const char* text = nullptr;
  if ((value & 0xFFFF0000u) == 0x80070000u || value < 0x10000u) {
    auto it = Win32Texts().find(static_cast<long>(value & 0xFFFFu));
    if (it != Win32Texts().end()) text = it->second;
  } else {
    auto it = ResultTexts().find(value);
    if (it != ResultTexts().end()) text = it->second;
  }
  if (text) return text;
  char buffer[64];
  if (value >= 0x80040200u && value <= 0x8004FFFFu)
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(value - 0x80040200u));
  else
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(value));
  return buffer;
}

std::wstring GetErrorTextW(HRESULT hr) { return Tools::ToWideString(GetErrorText(hr)); }

std::string FormatHResult(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace Com
