// The pieces of the CDR text file that the line renderer and the manager's writer share: column
// names, reason names, costs, file names and the date and time patterns.
#pragma once

#include <cstdint>
#include <string>

namespace VkGk {

// The 34 names of the header line, in column order.
extern const char* const CDRColumnNames[34];

// The text-file name of a disconnect reason (a call result); empty for 29 and every value outside
// 0..28.
const char* CDRReasonName(int64_t reason);

// Costs with two decimals; a delimiter other than 0 replaces the decimal point.
std::string FormatCDRCosts(double costs, wchar_t delimiter);

// The file of index `index` for the path pattern: directory part, base name, index, extension.
std::wstring ComposeCDRFileName(const std::wstring& pattern, int index);

// A relative CDR path lies under the home folder ($TARVO_HOME); an absolute one stays.
std::wstring ResolveCDRPath(const std::wstring& path);

// One CSV field: the value in double quotes, an inner quote doubled, CR and LF as blanks.
void AppendCDRField(std::string& line, const std::string& value);

// Re-reads "CDRDateFormat" and "CDRTimeFormat"; the renderer otherwise reads them once per process.
void ReloadCDRLineFormat();

}  // namespace VkGk
