// The program's resource catalogue: the translatable texts that the server loads at start-up.
//
// A catalogue is a UTF-8 text file beside the program, named after the program file followed by "Res",
// the language when it is part of the name, and ".txt" (program /opt/tarvo/bin/tarvosrv:
// /opt/tarvo/bin/tarvosrvRes.txt). Lines:
//   # comment                 (also ';'; blank lines are ignored)
//   ResourceVersion=6.20.73   the version the program asks for (compared without regard to case)
//   Language=de-DE            the catalogue's language (an RFC 1766 name or a numeric language id)
//   101=Text of string 101    numbered texts; "\n", "\r", "\t" and "\\" are escapes
// A line of any other form makes the catalogue unreadable (result 4, with a trace line naming it).
#pragma once

#include <map>
#include <string>

namespace Tools {

enum : int {
  ResourceLoaded = 0,
  ResourceVersionMismatch = 1,   // "ResourceVersion" missing or different
  ResourceLanguageMismatch = 2,
  ResourceNotLoaded = 3,         // the catalogue could not be opened
  ResourceUnreadable = 4         // no program file name, or the catalogue is malformed
};

// Loads, checks and registers a catalogue under `language` (the first one registered becomes the
// default). An empty `path` takes the program's catalogue; with `languageInName` the language is put
// between the file name's stem and its extension. On any result but 0 `path` receives the path tried.
int LoadResourceLibrary(const std::string& resourceVersion, std::wstring& path, const std::string& language,
                        bool languageInName);
// Reads a file of the catalogue form without registering it (no version or language is asked for):
// its numbered texts into `texts`. ResourceLoaded, ResourceNotLoaded or ResourceUnreadable.
int ReadResourceFile(const std::wstring& path, std::map<unsigned, std::string>& texts);
// Text `id` of the catalogue registered under `key` (the default when empty), cut to 2047 bytes; true
// when both exist, else false and `text` unchanged.
bool LoadResourceString(unsigned id, std::string& text, const std::string& key);
// The same, the empty string when missing.
std::string LoadResourceString(unsigned id, const std::string& key);
// Text of string resource `id` of the named module (empty name: the default module); empty when the
// module or the resource is unknown.
std::string GetResourceString(unsigned id, const std::string& module = std::string());
std::wstring GetResourceStringW(unsigned id, const std::string& module = std::string());
// A text of the default module, or `def` when it has none of that number.
std::wstring GetResourceStringW(unsigned id, const std::wstring& def);
// The RFC 1766 name of a Windows language id (0x0407 gives "de-DE"); false for an unknown id.
bool GetLanguageName(unsigned short languageId, std::string& name);

}  // namespace Tools
