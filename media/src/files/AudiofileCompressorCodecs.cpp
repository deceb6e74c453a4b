// The codec list file: read once at Init, validated against its schema, and the codecs above 127 it
// defines entered beside the built-in ones.
#include "media/files/AudiofileCompressorImpl.h"

#include "AudiofileCompressorTrace.h"

#include "service_base/XMLParserErrorHandler.h"

#include "velklib/EventLog.h"
#include "velklib/File.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <cwchar>
#include <memory>

namespace Media {

namespace {

using namespace xercesc;

// A UTF-16 copy of a narrow text for the parser's interfaces.
class XmlText {
public:
  explicit XmlText(const std::string& text) : value(XMLString::transcode(text.c_str())) {}
  ~XmlText() { XMLString::release(&value); }
  XmlText(const XmlText&) = delete;
  XmlText& operator=(const XmlText&) = delete;
  const XMLCh* get() const { return value; }

private:
  XMLCh* value;
};

// The text of the first element of that name within the codec element; empty when missing or empty.
std::wstring Field(const DOMElement* codec, const char* name) {
  XmlText tag(name);
  DOMNodeList* list = codec->getElementsByTagName(tag.get());
  if (!list || list->getLength() == 0) return std::wstring();
  const DOMNode* child = list->item(0)->getFirstChild();
  return child ? XmlToWide(child->getNodeValue()) : std::wstring();
}

// A decimal number; text that is no whole number gives 0.
int Id(const std::wstring& text) {
  if (text.empty() || text.size() > 9) return 0;
  int value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return 0;
    value = value * 10 + int(c - L'0');
  }
  return value;
}

// Pairs the library's use with its end, whatever happens in between.
struct XercesUse {
  XercesUse() { XMLPlatformUtils::Initialize(); }
  ~XercesUse() { XMLPlatformUtils::Terminate(); }
};

}  // namespace

void SAudiofileCompressorImpl::ReadParseUsrCodec() {
  const std::wstring path = folder + L"/" + kCodecListFile;
  const std::wstring schema = folder + L"/" + kSchemaFile;
  if (!Tools::FileExists(path)) {
    CMP_TRACE(Tools::TraceInfo, "ReadParseUsrCodec", "() no user defined recording codecs found");
    return;
  }
  std::unique_ptr<XercesUse> use;
  try {
    use = std::make_unique<XercesUse>();
  } catch (const XMLException& e) {
    CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec", "() XML library: " << Narrow(XmlToWide(e.getMessage())));
    return;
  }
  try {
    SXMLParserErrorHandler errors(CompressorTraceModule());
    {
      XercesDOMParser parser;
      SetSafeParserOptions(parser);
      parser.setValidationScheme(XercesDOMParser::Val_Always);
      parser.setDoNamespaces(true);
      parser.setDoSchema(true);
      parser.setValidationConstraintFatal(true);
      std::string location = Narrow(schema);
      for (size_t at = location.find(' '); at != std::string::npos; at = location.find(' ', at))
        location.replace(at, 1, "%20");
      XmlText external(std::string(kSchemaNamespace) + " " + location);
      parser.setExternalSchemaLocation(external.get());
      parser.setErrorHandler(&errors);
      // Only the shipped schema counts: it is loaded here from its file, and no location named in
      // the document makes the parser read another.
      if (Tools::FileExists(schema)) {
        XmlText schemaPath(Narrow(schema));
        LocalFileInputSource source(schemaPath.get());
        parser.loadGrammar(source, Grammar::SchemaGrammarType, true);
        parser.useCachedGrammarInParse(true);
      }
      parser.setLoadSchema(false);
      XmlText file(Narrow(path));
      LocalFileInputSource input(file.get());
      parser.parse(input);
      if (errors.HasErrors()) {
        CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec",
                  "() the recording codec list " << Narrow(path) << " is invalid: " << Narrow(errors.GetMessage()));
        WriteCompressorEvent(0x81021018, Tools::EventLogWarningType, 1, {path, errors.GetMessage()});
        return;
      }
      DOMDocument* document = parser.getDocument();
      XmlText rootName("rl:recordingcodecslist");
      DOMNodeList* roots = document ? document->getElementsByTagName(rootName.get()) : nullptr;
      if (!roots || roots->getLength() != 1) {
        CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec",
                  "() the recording codec list has no single list element (" << NoSingleList << ")");
        return;
      }
      auto* root = static_cast<DOMElement*>(roots->item(0));
      XmlText codecName("recordingcodec");
      DOMNodeList* entries = root->getElementsByTagName(codecName.get());
      for (XMLSize_t i = 0; entries && i < entries->getLength(); ++i) {
        const auto* entry = static_cast<const DOMElement*>(entries->item(i));
        SRecordingCodecListItem item;
        item.id = Id(Field(entry, "id"));
        item.name = Field(entry, "codecname");
        item.extension = Field(entry, "extension");
        item.encoderCommandLine = Field(entry, "encodercommandline");
        item.decoderCommandLine = Field(entry, "decodercommandline");
        item.mimeType = Field(entry, "mimetype");
        Tools::SWaitAndSignal guard(lock);
        if (item.id > 127 && !item.name.empty() && !item.extension.empty() && !item.encoderCommandLine.empty() &&
            !codecs.count(static_cast<unsigned long>(item.id))) {
          codecs[static_cast<unsigned long>(item.id)] = item;
          CMP_TRACE(Tools::TraceInfo, "ReadParseUsrCodec",
                    "() recording codec found\nID:       " << item.id << "\nName:     " << Narrow(item.name)
                                                          << "\nExt:      " << Narrow(item.extension)
                                                          << "\nEnc:      " << Narrow(item.encoderCommandLine)
                                                          << "\nDec:      " << Narrow(item.decoderCommandLine)
                                                          << "\nMimeType: " << Narrow(item.mimeType));
        } else {
          CMP_TRACE(Tools::TraceWarning, "ReadParseUsrCodec", "() ignored invalid recording codec in config file");
        }
      }
    }
  } catch (const XMLException& e) {
    CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec", "() XMLException: " << Narrow(XmlToWide(e.getMessage())));
  } catch (const DOMException& e) {
    CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec", "() DOMException: " << Narrow(XmlToWide(e.getMessage())));
  } catch (const std::exception& e) {
    CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec", "() exception: " << e.what());
  } catch (...) {
    CMP_TRACE(Tools::TraceError, "ReadParseUsrCodec", "() unknown exception");
  }
}

}  // namespace Media
