/*
 * Tells from the raw bytes of a routing script whether it carries the version tag or the
 * encoded-script marker, and returns an empty string if it does or a message if it does not.
 */
#include "cds/RoutingScript.h"

namespace SConfigStore {

namespace {

// The ASCII text as UTF-16 code units of the given byte order.
std::string Utf16(std::string_view text, bool bigEndian) {
  std::string out;
  for (char c : text) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

}  // namespace

std::string RoutingScriptProblem(std::string_view bytes) {
  static constexpr std::string_view kTag = "ScriptVersion:";
  static constexpr std::string_view kEncoded = "'$$$Encoded$$$";
  const bool littleBom = bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe';
  const bool bigBom = bytes.size() >= 2 && bytes[0] == '\xfe' && bytes[1] == '\xff';
  std::string_view text = bytes;
  if (text.size() >= 3 && text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  if (littleBom || bigBom) {
    const std::string tag = Utf16(kTag, bigBom), encoded = Utf16(kEncoded, bigBom);
    // The marker counts only directly after the two BOM bytes, the tag anywhere. Both are searched
    // in the script's own byte order: 'S' is 53 00 in little-endian text but 00 53 in big-endian
    // text.
    if (bytes.substr(2, encoded.size()) == encoded || bytes.find(tag) != std::string_view::npos) return std::string();
  } else if (text.substr(0, kEncoded.size()) == kEncoded || text.find(kTag) != std::string_view::npos) {
    return std::string();
  }
  return "the script has no line with \"ScriptVersion:\" (e.g. ' ScriptVersion: 1.0): the server refuses it "
         "as a pre v4.00 script and fails every call it routes";
}

}  // namespace SConfigStore
