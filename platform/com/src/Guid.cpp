#include "com/Guid.h"

#include <cstdio>

namespace Com {

bool ParseGuid(const std::string& text, GUID& out) { return Detail::ParseBraced(std::string_view(text), out); }

bool ParseGuid(const std::wstring& text, GUID& out) { return Detail::ParseBraced(std::wstring_view(text), out); }

std::string GuidToString(REFGUID g, bool lowerCase) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer,
                lowerCase ? "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"
                          : "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

std::wstring GuidToWString(REFGUID guid, bool lowerCase) {
  std::string narrow = GuidToString(guid, lowerCase);
  return std::wstring(narrow.begin(), narrow.end());
}

}  // namespace Com

HRESULT CLSIDFromString(const wchar_t* text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  GUID parsed;
  if (!text || !Com::ParseGuid(std::wstring(text), parsed)) {
    *clsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  *clsid = parsed;
  return S_OK;
}

HRESULT IIDFromString(const wchar_t* text, IID* iid) {
  if (!iid) return E_INVALIDARG;
  GUID parsed;
  if (!text || !Com::ParseGuid(std::wstring(text), parsed)) return E_INVALIDARG;
  *iid = parsed;
  return S_OK;
}

int StringFromGUID2(REFGUID guid, wchar_t* buffer, int size) {
  if (!buffer || size < 39) return 0;
  std::wstring text = Com::GuidToWString(guid);
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
  buffer[text.size()] = L'\0';
  return static_cast<int>(text.size() + 1);
}

std::ostream& operator<<(std::ostream& out, const GUID& guid) { return out << Com::GuidToString(guid); }
