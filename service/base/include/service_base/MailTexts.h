// Narrow texts shared by the mail queue, its SMTP client and the voicemail e-mail: failure reasons,
// the notification mails sent back to a sender, queue trace texts, the words of the spool files and
// of the SMTP dialogue, and MIME types. Line breaks inside the mail bodies are single line feeds.
// The mail library and the voicemail share no lower library than this one.
#pragma once

namespace Srv::Mail {

// Failure reasons of mail files and of the SMTP dialogue.
inline constexpr char ErrOpenMailFile[] = "Could not open mail file.";
inline constexpr char ErrWriteMailFile[] = "Could not write to mail file.";
inline constexpr char ErrCreateMailFile[] = "Could not create mail file.";
inline constexpr char ErrNoRecipient[] = "No mail recipient specified.";
inline constexpr char ErrCommandRefused[] = "SMTP command refused.";
inline constexpr char ErrNoDataSection[] = "mail file did not contain DATA section.";
inline constexpr char ErrDataRefused[] = "smtp server refused mail data.";
inline constexpr char ErrDataTransmission[] = "transmission of mail data failed.";
inline constexpr char ErrQueueElementInvalid[] = "Mail queue element invalid.";
inline constexpr char ErrSocketRead[] = "Reading from TCP socket failed.";
inline constexpr char ErrSocketWrite[] = "Writing to TCP socket failed.";
inline constexpr char ErrHostAddress[] = "Could not get hosts IP address.";
inline constexpr char ErrConnect[] = "Could not connect to SMTP server.";
inline constexpr char ErrNoServerReady[] = "SMTP server does not send a 'server ready'.";
inline constexpr char ErrNegativeGreeting[] = "SMTP server refused connection (negative welcome greeting).";
inline constexpr char ErrNoStartTls[] =
    "Secure layer is required by configuration but SMTP server does not support it (no STARTTLS).";
inline constexpr char ErrSecureRequestRefused[] = "SMTP server does not accept secure connection request.";
inline constexpr char ErrTls[] = "TLS/SSL failure.";
inline constexpr char ErrNoAuthentication[] =
    "Authentication is required by configuration but SMTP server does not support it.";
inline constexpr char ErrNoAuthMechanism[] = "None of the SMTP servers authentication mechanisms is supported.";
inline constexpr char ErrOutOfMemory[] = "Out of memory.";
inline constexpr char ErrAuthRefused[] = "SMTP server refused authentication request.";
inline constexpr char ErrLineTooLong[] = "SMTP line from server too long.";
inline constexpr char ErrAuthParametersRefused[] = "SMTP server refuses authentication parameters.";
inline constexpr char ErrResponseCorrupt[] = "SMTP server response corrupt.";

// The queue's sub-folder of undeliverable mail files.
inline constexpr char UndeliverableFolder[] = "Undeliverable";

// Final failure notice; the second body is the one sent when the time limit ran out.
inline constexpr char FailureSubject[] = "Mail delivery failure, i give up.";
inline constexpr char FailureBody[] =
    "Hello,\n\n"
    "this is an automaticly created failure message.\n\n"
    "I am sorry, but I am not able to deliver your mail, so I gave up.\n\n"
    "Please ask your administrator for assistance on how to re-send your mail.\n";
inline constexpr char FailureBodyTimeLimit[] =
    "Hello,\n\n"
    "this is an automaticly created failure message.\n\n"
    "I am sorry, but I reached the maximum time limit while trying to deliver your mail, so I gave up.\n\n"
    "Please ask your administrator for assistance on how to re-send your mail.\n";
// Put before the server's answer.
inline constexpr char ServerSaidSeparator[] = "\nThe server said:\n";

// Warning notice.
inline constexpr char WarningSubject[] = "warning: could not send mail for some time, will keep on trying";
inline constexpr char WarningBody[] =
    "Hello,\n\n"
    "this is an automaticly created warning message.\n\n"
    "Your mail could not be send for some time. But don't worry, I will keep on trying. You need not do "
    "anything, this is just a warning.\n\n";

// Queue trace texts.
inline constexpr char TraceAddedMailFile[] = "added mail file for queuing: ";
inline constexpr char TraceRemovedMailFile[] = "removed mail file from queue: ";
inline constexpr char TraceQueueThreadStarted[] = "queue thread started";
inline constexpr char TraceError[] = "error: ";
inline constexpr char TraceGaveUp[] = " I gave up.";
inline constexpr char TraceMailFileMoved[] = " Mail file moved to ";

// Spool file words: the mark of a mail the server generated itself, the keys of the SMTP account
// lines and the header names.
inline constexpr char SystemGenerated[] = "system_generated";
inline constexpr char UserNameKey[] = "USERNAME=";
inline constexpr char PasswordKey[] = "PASSWORD=";
inline constexpr char HeaderSubject[] = "Subject: ";
inline constexpr char HeaderFrom[] = "From: ";
inline constexpr char HeaderReplyTo[] = "Reply-To: ";
inline constexpr char HeaderDate[] = "Date: ";
inline constexpr char HeaderMessageId[] = "Message-ID: ";
inline constexpr char HeaderTo[] = "To: ";
inline constexpr char HeaderCc[] = "Cc: ";

}  // namespace Srv::Mail

// Words of the SMTP dialogue.
namespace Srv::Smtp {
inline constexpr char LineEnd[] = "\r\n";
inline constexpr char Ehlo[] = "EHLO";
inline constexpr char StartTls[] = "STARTTLS";
inline constexpr char Auth[] = "AUTH";
inline constexpr char MailFrom[] = "MAIL FROM:";
inline constexpr char RcptTo[] = "RCPT TO:";
inline constexpr char Data[] = "DATA";
inline constexpr char Quit[] = "QUIT";
}  // namespace Srv::Smtp

// MIME types of mail bodies and attachments.
namespace Srv::Mime {
inline constexpr char TextPlain[] = "text/plain";
inline constexpr char TextHtml[] = "text/html";
inline constexpr char AudioAiff[] = "audio/aiff";
inline constexpr char AudioBasic[] = "audio/basic";
inline constexpr char AudioWav[] = "audio/wav";
inline constexpr char ImageGif[] = "image/gif";
inline constexpr char ImageBitmap[] = "image/x-bitmap";
inline constexpr char ImageTiff[] = "image/tiff";
inline constexpr char ImageDcx[] = "image/x-dcx";
inline constexpr char ImageJpeg[] = "image/jpeg";
inline constexpr char VideoAvi[] = "video/avi";
inline constexpr char VideoMpeg[] = "video/mpeg";
inline constexpr char VideoQuickTime[] = "video/quicktime";
inline constexpr char ApplicationOctetStream[] = "application/octet-stream";
}  // namespace Srv::Mime
