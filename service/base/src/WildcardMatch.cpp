#include "service_base/WildcardMatch.h"

bool WildcardMatch(const std::wstring& pattern, const std::wstring& text) {
  const size_t none = std::wstring::npos;
  size_t p = 0, t = 0;
  size_t star = none;  // position of the last '*' seen in the pattern
  size_t resume = 0;   // where in the text the run of that '*' ends for now
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != none) {
      // Let the last star take one more character and compare again from behind it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}
