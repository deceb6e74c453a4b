// Reading and writing of the XML bodies (presence, resource lists, RLMI, dialog state). Received
// documents come from other phones and servers, so the reader is locked down: no DTD is loaded, no
// external entity is fetched, internal entity expansion is bounded and large bodies are refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sipstack/Data.h"
#include "sipstack/Uri.h"

namespace sipstack::xml {

// The system's presence namespace; written with the prefix "tarvo", found under any prefix.
inline constexpr std::string_view kPresenceNamespace = "http://schemas.tarvo.net/presence/";
inline constexpr std::string_view kPrefix = "tarvo";
// Bodies beyond this are refused before the parser sees them.
inline constexpr size_t kMaxBodySize = 64 * 1024;

struct Element {
  Data name;                                      // qualified name as written
  std::vector<std::pair<Data, Data>> attributes;  // in document order
  std::vector<Element> children;
  Data text;  // the element's own character data

  // Null when the element has no such attribute.
  const Data* attribute(std::string_view attributeName) const;
};

struct Document {
  bool hasDoctype = false;
  Element root;
};

// Throws ParseException (message naming `what`) for malformed, oversized or hostile text.
Document parse(const Data& body, const char* what);

// The prefix under which the root declares the presence namespace ("" when none): the first
// attribute "xmlns:<prefix>" whose value is that namespace.
Data presencePrefix(const Element& root);

// Text and attribute values with & < > " ' replaced by their entities, tab and line ends by
// character references (so they read back unchanged), other control characters by '?'.
void appendEscaped(std::string& out, std::string_view text);
// name="escaped value"
void appendAttribute(std::string& out, std::string_view name, std::string_view value);
// An attribute's URI; an empty value is the empty URI (what the writers put for one). Throws
// ParseException for a value that is not a URI.
Uri readUri(const Data& value);
// A URI as the stack encodes it; empty for an empty URI.
Data uriText(const Uri& uri);
// A float in the stream's default notation: six significant digits, 0.5 as "0.5", 1 as "1".
Data floatText(float value);
// <tag>escaped text</tag>
void appendElement(std::string& out, std::string_view tag, std::string_view text);

}  // namespace sipstack::xml
