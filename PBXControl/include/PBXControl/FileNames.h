// Names of the files the call hub makes: call recordings and voicemail attachments. A template's
// placeholders are filled with the call's values, then the characters that no file name may hold are
// left out.
#pragma once

#include <string>

namespace PBXCtl {

// The fifteen characters of the Windows file-name rules that a recording or attachment name never
// holds.
bool IsForbiddenFileNameChar(wchar_t c);

// Every occurrence of `placeholder` becomes `value`; the search goes on behind the inserted value, so
// a value that holds the placeholder itself is not filled again.
void ReplacePlaceholder(std::wstring& text, const std::wstring& placeholder, const std::wstring& value);

// The name without forbidden characters, control characters and DEL, cut to at most 200 bytes of
// UTF-8 on a character boundary. False for "." and ".." (which name folders, not files).
bool MakeFileName(const std::wstring& text, std::wstring& name);

}  // namespace PBXCtl
