// The mail queue as the PBX call hub reaches it (its mail-manager slot): voicemail mails whose
// attachments are files the adapter opens and keeps open until the mail is written.
#pragma once

#include <memory>
#include <vector>

#include "seam/Services.h"

namespace Tools {
class SFile;
}

namespace Mail {

class CVoxMail;
class MailManager;

class SVoxMailAdapter : public PBXCtl::SVoxMailItf {
public:
  explicit SVoxMailAdapter(CVoxMail* mail);
  ~SVoxMailAdapter() override;

  void SetSender(const std::string& address) override;
  void SetReplyTo(const std::string& address) override;
  void AddRecipient(const std::string& address) override;
  void AddCc(const std::string& address) override;
  void AddBcc(const std::string& address) override;
  void SetDate(const std::string& date) override;
  void SetSubject(const std::string& subject) override;
  void SetText(const std::string& text) override;
  void AddBodyPart(const std::string& text, const std::string& fileName) override;
  // The file is sent base64-encoded; one that cannot be opened leaves the part empty.
  void AddAttachment(const std::string& mimeType, const std::string& path, const std::string& fileName) override;
  void SetVoicemailData(const std::wstring& callerAddress, const std::wstring& callerName, const std::wstring& time,
                        int lengthMs) override;
  void SetCalledNumber(const std::wstring& number) override;
  void SetCallId(unsigned long callId) override;
  bool Send() override;
  std::string GetLastError() const override;

private:
  std::unique_ptr<CVoxMail> mail;
  std::vector<std::unique_ptr<Tools::SFile>> sources;
};

class SMailManagerAdapter : public PBXCtl::SMailManagerItf {
public:
  explicit SMailManagerAdapter(MailManager& manager) : manager(manager) {}
  PBXCtl::SVoxMailItf* CreateVoxMail() override;
  std::string MimeTypeForExtension(const std::string& extension) override;

private:
  MailManager& manager;
};

}  // namespace Mail
