// Base64 (the base library's codec: the standard alphabet with "=" padding): whole strings for the SMTP
// client's AUTH exchange, and a channel-to-channel stream encoder with CR LF line breaks for MIME
// attachments.
#pragma once

#include <string>

namespace Tools {
class SChannel;
}

namespace Mail {

class CBase64 {
public:
  CBase64();
  virtual ~CBase64() = default;

  // Three bytes give four characters.
  static void EncodeGroup(const unsigned char bytes[3], char out[4]);
  // The tails: two bytes give three characters and "=", one byte two characters and "==".
  static void EncodeTail(const unsigned char* bytes, int count, char out[4]);
  // Decodes four characters into up to three bytes; false when the quartet is invalid.
  static bool DecodeQuartet(const char in[4], unsigned char out[3], int& count);

  // The trace module "base64".
  static unsigned TraceModule();
};

// Whole texts: no line breaks, strict decoding.
class CBase64String : public CBase64 {
public:
  std::string Encode(const std::string& bytes) const;
  // Empty (with a trace line) when the text is not valid base64.
  std::string Decode(const std::string& text) const;
};

// Channel to channel, in fixed buffers, with CR LF after each line of the line length (rounded up to
// a multiple of four characters; 0 means 996).
class CBase64Stream : public CBase64 {
public:
  explicit CBase64Stream(int lineLength);
  // False when a read reports an error or a write fails; what was written before stays written.
  bool Encode(Tools::SChannel& input, Tools::SChannel& output);

private:
  bool Flush(Tools::SChannel& output);
  bool Put(Tools::SChannel& output, const char* text, size_t count);
  bool PutLines(Tools::SChannel& output, const std::string& text);

  unsigned lineCount = 0;
  int lineLength;
  unsigned char input[1024];
  char output[1024];
  int outputUsed = 0;
};

}  // namespace Mail
