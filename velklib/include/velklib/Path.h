// Taking paths apart. Separators are '\' and '/'.
#pragma once

#include "velklib/Directory.h"

#include <string>

namespace Tools {

// 2 for a path whose second character is ':'; for a path that begins with two equal separators, the
// position of the separator that ends the share name; else 0.
size_t GetRootLength(const std::wstring& path);
std::wstring GetRoot(const std::wstring& path);
// From the end of the root up to and including the last separator.
std::wstring GetFolderWithoutRoot(const std::wstring& path);
// The folder of the text up to and including the last separator (the current folder without one).
SDirectory GetDirectoryPart(const std::wstring& path);
std::wstring GetFileNameW(const std::wstring& path);
// The file name without its extension (a separator in the last position is ignored).
std::wstring GetBaseName(const std::wstring& path);
// From the last '.' to the end, the '.' included; empty when there is none.
std::wstring GetExtension(const std::wstring& path);
std::wstring SetExtension(const std::wstring& path, const std::wstring& extension);
// Creates the folder part of the path with all missing parents (mode 0700); true when it exists then.
bool CreatePathFolder(const std::wstring& path);
bool CreatePathFolder(const std::string& path);

}  // namespace Tools
