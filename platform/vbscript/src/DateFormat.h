// Dates rendered through a locale's picture ("dddd, MMMM d, yyyy").
#pragma once

#include <string>
#include <string_view>

#include "DateMath.h"

namespace Vbs {
struct SLocale;
}

namespace Vbs::DateFormat {

std::wstring Picture(const DateMath::SDateParts& parts, std::wstring_view picture, const SLocale& locale);

}  // namespace Vbs::DateFormat
