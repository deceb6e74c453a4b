// The error handler installed on the XML parsers of the server: it traces every warning and error
// with file, line and column, collects the messages for the caller and remembers whether an error
// occurred. It never throws, so the parser decides by itself whether to go on after an error.
#pragma once

#include <string>

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "velklib/String.h"

class SXMLParserErrorHandler : public xercesc::ErrorHandler {
public:
  // `traceModule`: the caller's own trace module.
  explicit SXMLParserErrorHandler(unsigned traceModule);
  ~SXMLParserErrorHandler() override;
  SXMLParserErrorHandler(const SXMLParserErrorHandler&) = delete;
  SXMLParserErrorHandler& operator=(const SXMLParserErrorHandler&) = delete;

  void warning(const xercesc::SAXParseException& e) override;
  void error(const xercesc::SAXParseException& e) override;
  void fatalError(const xercesc::SAXParseException& e) override;
  void resetErrors() override;

  bool HasErrors() const { return errors; }
  // One line per reported problem: "Line <n>, char <n>: <message>", lines joined by a line feed.
  std::wstring GetMessage() const { return messages; }

private:
  void HandleError(const xercesc::SAXParseException& e, const char* kind);

  unsigned traceModule;
  Tools::SWStringStream messages;
  bool errors = false;
};

// Text of the parser's UTF-16 strings; null gives an empty text, an unpaired surrogate U+FFFD.
std::wstring XmlToWide(const XMLCh* text);

// The parser settings every XML reader of the server uses: no DTD is loaded and no external entity
// is resolved, so a document cannot make the parser read other files or hosts, and the expansion of
// entities declared inside a document is bounded. Validation settings stay the caller's.
void SetSafeParserOptions(xercesc::XercesDOMParser& parser);
