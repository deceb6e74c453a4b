#include "service_base/XMLParserErrorHandler.h"

#include <xercesc/util/SecurityManager.hpp>

#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

std::wstring XmlToWide(const XMLCh* text) {
  std::wstring out;
  if (!text) return out;
  for (const XMLCh* p = text; *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

SXMLParserErrorHandler::SXMLParserErrorHandler(unsigned module) : traceModule(module) {}

SXMLParserErrorHandler::~SXMLParserErrorHandler() = default;

void SXMLParserErrorHandler::warning(const xercesc::SAXParseException& e) { HandleError(e, "Warning"); }

void SXMLParserErrorHandler::error(const xercesc::SAXParseException& e) {
  errors = true;
  HandleError(e, "Error");
}

void SXMLParserErrorHandler::fatalError(const xercesc::SAXParseException& e) {
  errors = true;
  HandleError(e, "Error");
}

void SXMLParserErrorHandler::resetErrors() {}

void SXMLParserErrorHandler::HandleError(const xercesc::SAXParseException& e, const char* kind) {
  const std::wstring file = XmlToWide(e.getSystemId());
  const std::wstring message = XmlToWide(e.getMessage());
  const auto line = e.getLineNumber();
  const auto column = e.getColumnNumber();
  VK_TRACE(Tools::TraceError, traceModule, this, 0, "SXMLParserErrorHandler::HandleError",
           "() File " << file << Tools::TraceNewLine << kind << " at line " << line << ", char " << column << ": "
                      << message);
  if (!messages.empty()) messages << L'\n';
  messages << L"Line " << line << L", char " << column << L": " << message;
}

void SetSafeParserOptions(xercesc::XercesDOMParser& parser) {
  // Shared by every parser; it holds nothing but its limit.
  static xercesc::SecurityManager limits;
  parser.setLoadExternalDTD(false);
  parser.setDisableDefaultEntityResolution(true);
  parser.setCreateEntityReferenceNodes(false);
  // Bounds the expansion of entities declared inside the document itself.
  parser.setSecurityManager(&limits);
}
