// Script files as text: the bytes of a script decoded the one way the engine, tarvo-vbs and the
// script file cache all read them.
#pragma once

#include <string>
#include <string_view>

namespace Vbs {

enum class EScriptEncoding { Utf8Bom, Utf16LE, Utf16BE, Utf8, Windows1252 };

// A byte-order mark decides (UTF-8, UTF-16 LE, UTF-16 BE; the mark is dropped); without one the
// bytes are UTF-8 when they are valid UTF-8, else Windows-1252. Nothing is refused: ill-formed
// UTF-16 (a lone surrogate, an odd last byte) and ill-formed UTF-8 after a UTF-8 mark become
// U+FFFD. `used`, when given, tells which reading was taken.
std::wstring DecodeScriptBytes(std::string_view bytes, EScriptEncoding* used = nullptr);

}  // namespace Vbs
