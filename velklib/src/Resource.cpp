#include "velklib/Resource.h"

#include "ChannelPlat.h"
#include "velklib/String.h"
#include "velklib/TextFile.h"
#include "velklib/Trace.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace Tools {

namespace {

struct Catalogue {
  std::string version;
  bool hasVersion = false;
  std::string language;
  bool hasLanguage = false;
  std::map<unsigned, std::string> texts;
};

struct ModuleTable {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const Catalogue>> modules;
  std::string defaultKey;
};

ModuleTable& Modules() {
  static ModuleTable table;
  return table;
}

struct LanguageName {
  unsigned short id;
  const char* name;
};

const LanguageName languageNames[] = {
    {0x0401, "ar-SA"}, {0x0402, "bg-BG"}, {0x0403, "ca-ES"}, {0x0404, "zh-TW"}, {0x0405, "cs-CZ"},
    {0x0406, "da-DK"}, {0x0407, "de-DE"}, {0x0408, "el-GR"}, {0x0409, "en-US"}, {0x040A, "es-ES"},
    {0x040B, "fi-FI"}, {0x040C, "fr-FR"}, {0x040D, "he-IL"}, {0x040E, "hu-HU"}, {0x040F, "is-IS"},
    {0x0410, "it-IT"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"}, {0x0413, "nl-NL"}, {0x0414, "nb-NO"},
    {0x0415, "pl-PL"}, {0x0416, "pt-BR"}, {0x0418, "ro-RO"}, {0x0419, "ru-RU"}, {0x041A, "hr-HR"},
    {0x041B, "sk-SK"}, {0x041D, "sv-SE"}, {0x041E, "th-TH"}, {0x041F, "tr-TR"}, {0x0422, "uk-UA"},
    {0x0424, "sl-SI"}, {0x0425, "et-EE"}, {0x0426, "lv-LV"}, {0x0427, "lt-LT"}, {0x0804, "zh-CN"},
    {0x0807, "de-CH"}, {0x0809, "en-GB"}, {0x080A, "es-MX"}, {0x080C, "fr-BE"}, {0x0810, "it-CH"},
    {0x0813, "nl-BE"}, {0x0816, "pt-PT"}, {0x0C07, "de-AT"}, {0x0C09, "en-AU"}, {0x0C0A, "es-ES"},
    {0x0C0C, "fr-CA"}, {0x1007, "de-LU"}, {0x1009, "en-CA"}, {0x100C, "fr-CH"}, {0x1407, "de-LI"},
    {0x1409, "en-NZ"}, {0x1809, "en-IE"},
};

std::string Trim(const std::string& text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

bool ParseId(const std::string& text, unsigned& id) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT_MAX) return false;
  id = static_cast<unsigned>(v);
  return true;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: return false;
    }
  }
  return true;
}

bool SameNoCase(const std::string& a, const std::string& b) { return ToLower(a) == ToLower(b); }

std::string PrimaryLanguage(const std::string& name) { return name.substr(0, name.find('-')); }

// 0 and the catalogue, or the result code.
int ReadCatalogue(const std::wstring& path, Catalogue& catalogue) {
  STextFile file(path, FileModeRead, -1, 4096);
  if (!file.IsOpen()) return ResourceNotLoaded;
  std::string line;
  int number = 0;
  bool more = true;
  while (more) {
    more = file.ReadLine(line);
    if (!more && (file.GetLastErrorCode() != ChannelNoError)) return ResourceUnreadable;
    if (!more && line.empty()) break;
    ++number;
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    unsigned id = 0;
    bool bad = key.empty() || ToWideString(line).empty();
    if (!bad && SameNoCase(key, "ResourceVersion")) {
      catalogue.version = Trim(value);
      catalogue.hasVersion = true;
    } else if (!bad && SameNoCase(key, "Language")) {
      catalogue.language = Trim(value);
      catalogue.hasLanguage = !catalogue.language.empty();
    } else if (!bad && ParseId(key, id)) {
      std::string text;
      bad = !Unescape(value, text);
      if (!bad) catalogue.texts[id] = text;
    } else {
      bad = true;
    }
    if (bad) {
      VK_TRACE(TraceWarning, Plat::IoTraceModule(), nullptr, 0, "LoadResourceLibrary",
               "() resource catalogue " << path << " line " << number << " is malformed");
      return ResourceUnreadable;
    }
  }
  return ResourceLoaded;
}

// The catalogue's language as an RFC 1766 name: numeric ids are looked up.
bool CatalogueLanguageName(const Catalogue& catalogue, std::string& name) {
  if (!catalogue.hasLanguage) return false;
  const std::string& text = catalogue.language;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    char* end = nullptr;
    unsigned long id = std::strtoul(text.c_str(), &end, 0);
    if (!end || *end != '\0' || id > 0xFFFF) return false;
    return GetLanguageName(static_cast<unsigned short>(id), name);
  }
  name = text;
  return true;
}

}  // namespace

bool GetLanguageName(unsigned short languageId, std::string& name) {
  for (const auto& entry : languageNames) {
    if (entry.id == languageId) {
      name = entry.name;
      return true;
    }
  }
  return false;
}

int LoadResourceLibrary(const std::string& resourceVersion, std::wstring& path, const std::string& language,
                        bool languageInName) {
  std::wstring tried = path;
  if (tried.empty()) {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ResourceUnreadable;
    std::string program(exe, static_cast<size_t>(n));
    size_t slash = program.find_last_of('/');
    size_t dot = program.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) program.erase(dot);
    program += "Res";
    if (languageInName) program += language;
    tried = ToWideString(program + ".txt");
  } else if (languageInName) {
    size_t slash = tried.find_last_of(L"/\\");
    size_t dot = tried.find_last_of(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) dot = tried.size();
    tried.insert(dot, ToWideString(language));
  }

  auto catalogue = std::make_shared<Catalogue>();
  int result = ReadCatalogue(tried, *catalogue);
  if (result == ResourceLoaded && !language.empty()) {
    std::string name;
    if (!CatalogueLanguageName(*catalogue, name)) {
      result = ResourceUnreadable;
    } else {
      bool primary = name.find('-') != std::string::npos || language.find('-') != std::string::npos;
      bool same = primary ? SameNoCase(PrimaryLanguage(name), PrimaryLanguage(language)) : SameNoCase(name, language);
      if (!same) result = ResourceLanguageMismatch;
    }
  }
  if (result == ResourceLoaded && (!catalogue->hasVersion || !SameNoCase(catalogue->version, resourceVersion)))
    result = ResourceVersionMismatch;
  if (result != ResourceLoaded) {
    path = tried;
    return result;
  }
  ModuleTable& table = Modules();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.modules.empty()) table.defaultKey = language;
  table.modules[language] = std::move(catalogue);
  return ResourceLoaded;
}

int ReadResourceFile(const std::wstring& path, std::map<unsigned, std::string>& texts) {
  Catalogue catalogue;
  const int result = ReadCatalogue(path, catalogue);
  if (result == ResourceLoaded) texts = std::move(catalogue.texts);
  return result;
}

bool LoadResourceString(unsigned id, std::string& text, const std::string& key) {
  std::shared_ptr<const Catalogue> catalogue;
  {
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(key.empty() ? table.defaultKey : key);
    if (it == table.modules.end()) return false;
    catalogue = it->second;
  }
  auto entry = catalogue->texts.find(id);
  if (entry == catalogue->texts.end()) return false;
  const std::string& value = entry->second;
  if (value.size() <= 2047) {
    text = value;
  } else {
    size_t cut = 2047;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    text = value.substr(0, cut);
  }
  return true;
}

std::string LoadResourceString(unsigned id, const std::string& key) {
  std::string text;
  LoadResourceString(id, text, key);
  return text;
}

std::string GetResourceString(unsigned id, const std::string& module) { return LoadResourceString(id, module); }

std::wstring GetResourceStringW(unsigned id, const std::string& module) {
  return ToWideString(GetResourceString(id, module));
}

std::wstring GetResourceStringW(unsigned id, const std::wstring& def) {
  std::string text;
  if (!LoadResourceString(id, text, std::string())) return def;
  return ToWideString(text);
}

}  // namespace Tools
