// A mail bound to an SMTP client: written as a mail queue file (the whole SMTP transaction as text: a
// control line, the envelope commands and the MIME message), replayed from such a file over the
// client's session, or sent at once without a file.
//
// The queue file, line by line (each ended by CR LF):
//   "# " ["system_generated"] [" USERNAME=" user]      the control line; never a password
//   "MAIL FROM: <" sender ">"
//   "RCPT TO: <" address ">"                            one per envelope recipient
//   "DATA"
//   the header lines, an empty line, the text, and the MIME parts
#pragma once

#include <string>

#include "mail/Mail.h"
#include "velklib/TextFile.h"

namespace Tools {
class SFile;
}

namespace Mail {

class CSmtpClient;

// The line reader of the queue files: one carriage return at the end of a line is removed.
class CTextFile : public Tools::STextFile {
public:
  CTextFile() : Tools::STextFile(65536) {}
  // A last line without line end counts as a line; false at the end of the file or on a read error.
  bool ReadLine(std::string& line) {
    if (Tools::STextFile::ReadLine(line)) return true;
    return !line.empty() && GetErrorCode(Tools::ChannelSlotRead) == 0;
  }
};

class CMailSmtp : public CMail {
public:
  CMailSmtp(CSmtpClient* client, const void* traceContext);
  ~CMailSmtp() override;

  bool WriteToFile(const std::string& path) override;
  // Replays a queue file; true when the server accepted the whole mail. `transient` tells a failure
  // worth a retry: a 4xx reply, or a connection that broke off without a reply.
  bool SendFromFile(const std::string& path, bool& transient) override;
  // Sends the mail at once (text parts only).
  bool Send(bool& transient) override;
  // Fills the mail from the file's envelope; the text holds up to `maxLines` lines after DATA, each
  // followed by a line feed.
  std::string ReadFirstLinesFromFile(const std::string& path, int maxLines) override;
  virtual bool WriteAdditionalHeaderToFile(Tools::SFile& file) { return true; }
  // Writes the bytes; on failure the file is closed and deleted.
  bool WriteDataToFile(Tools::SFile& file, const std::string& text);

  // The error of this mail's own file operations, else the client's last one.
  std::string GetLastError() const;
  const std::string& GetBoundary();
  CSmtpClient* GetClient() const { return client; }

  // Overwrites a stored password (files of older versions) with asterisks; true when the file holds
  // none or it was overwritten.
  static bool RemovePasswordFromFile(const std::string& path);
  // Doubles a leading dot on every line.
  static std::string StuffDots(const std::string& text);

protected:
  unsigned TraceModule() const override;
  // The header and body lines of a part as the queue file and the direct send write them.
  std::string PartHeader(const Part& part) const;
  bool WritePartContent(Tools::SFile& file, Part& part);
  // The lines from "Date" to "X-Mailer" (without the additional ones).
  std::string HeaderLines() const;
  // The mail's Message-ID header line, the same for every write of it.
  std::string MessageIdLine() const;
  // The envelope command of a queue file's "MAIL FROM: <...>" or "RCPT TO: <...>" line as it goes
  // on the wire (no blank after the colon); other lines as they are.
  static std::string WireCommand(const std::string& line);

  CSmtpClient* client;
  std::string boundary;
  mutable std::string messageId;
  // Writing a queue file is the caller's own operation: its error stays with the mail and never
  // touches the client, whose last error and reply belong to the sending thread's session.
  std::string fileError;
};

}  // namespace Mail
