// Helpers for trace texts that run over several physical lines: every line after the first starts
// with the continuation character, so the whole text stays one trace entry.
#pragma once

#include <ostream>

namespace Tools {

extern const char TraceContinuationChar;  // '~', never changed

// Manipulators: a line feed and the continuation character. `s << TraceNewLine` or TraceNewLine(s).
std::ostream& TraceNewLine(std::ostream& s);
std::ostream& TraceNextLine(std::ostream& s);

// Starts a new line of a wide dump: a line feed, the continuation character, and (numbered form) the
// number zero-padded to 8 digits and a blank.
std::wostream& WriteDumpLineHeaderW(std::wostream& s, unsigned long number);
std::wostream& WriteDumpLineHeaderW(std::wostream& s);

}  // namespace Tools
