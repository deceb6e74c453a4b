// The wildcard match of numbers against patterns and of file names against masks.
#pragma once

#include <string>

// True when the whole text matches the pattern: '?' stands for any one character, '*' for any run of
// characters (none included); every other character must be equal, case included.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& text);
