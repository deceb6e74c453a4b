// tarvo-scriptsign: keys, signatures and encoding of routing scripts, the same way the server checks
// them. Scripts are read as the server reads them (byte-order mark, else UTF-8, else Windows-1252);
// a signed file keeps its bytes and its encoding and gains the signature block at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scriptsign/Signing.h"
#include "vbscript/ScriptText.h"
#include "velklib/File.h"
#include "velklib/Utf8.h"

namespace {

using namespace ScriptSign;

// Runs one command per call: main picks the handler, which takes its options out of the arguments,
// loads keys and input, works in memory and writes the result last. Problems at any depth are
// thrown as SUsage or SFailure, and main alone turns them into messages and exit codes. A script
// travels as its raw bytes together with the decoded text, because signatures are made over the
// text while a signed file must keep its bytes.
constexpr char kUsage[] =
    "usage: tarvo-scriptsign COMMAND ...\n"
    "  keygen PRIVATE.pem PUBLIC.pem                 a new Ed25519 key pair (the private key file 0600)\n"
    "  keygen --encode-key FILE                      a new key for encoded scripts (0600)\n"
    "  sign --key PRIVATE.pem IN OUT                 IN with a signature block at its end\n"
    "  verify --cert PUBLIC.pem [--encode-key FILE] IN\n"
    "                                                checks the signature (of the decoded text when IN is encoded)\n"
    "  encode --encode-key FILE [--key PRIVATE.pem] IN OUT\n"
    "                                                the encoded form of IN (signed first with --key)\n"
    "Exit codes: 0 done, 1 refused or failed (the message says why), 2 usage.\n";

// Thrown for a wrong command line; main prints the message with the usage text and returns 2.
struct SUsage {
  std::string message;
};
// Thrown when the command line was fine but the work was refused or failed; main prints the
// message alone and returns 1.
struct SFailure {
  std::string message;
};

// Throws on failure, so callers never mistake an unreadable file for an empty one.
std::string ReadFile(const std::string& path) {
  std::string bytes, error;
  if (!Tools::ReadRegularFile(path, bytes, error)) throw SFailure{"cannot read " + error};
  return bytes;
}

// Writes a temporary file and renames it over the target, so the target has either its old content
// or the complete new one. An existing target is replaced.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  // Beside the target, since rename can't move a file to another file system.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw SFailure{"cannot write " + temp + ": " + std::strerror(errno)};
  // The mode is set again because open applies the umask and leaves the mode of an already
  // existing temporary file alone. A short write counts as a failure, and fsync comes before the
  // rename so that the new name doesn't stand for unwritten data.
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw SFailure{"cannot write " + path};
  }
}

// The bytes of `text` in the encoding a file was read in (the byte-order mark is not included).
std::string EncodeAs(Vbs::EScriptEncoding encoding, std::wstring_view text) {
  std::string out;
  switch (encoding) {
    case Vbs::EScriptEncoding::Utf16LE:
    case Vbs::EScriptEncoding::Utf16BE:
      for (wchar_t c : text) {
        auto unit = [&](uint32_t u) {
          const char hi = static_cast<char>(u >> 8);
          const char lo = static_cast<char>(u & 0xFF);
          // The low byte comes first in little endian: U+0041 gives 41 00 here and 00 41 in the
          // other branch.
          if (encoding == Vbs::EScriptEncoding::Utf16LE) out += lo, out += hi;
          else out += hi, out += lo;
        };
        const auto v = static_cast<uint32_t>(c);
        // Characters above U+FFFF need two units. For U+1F600 the rest after subtracting 0x10000
        // is 0xF600; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (v > 0xFFFF) {
          unit(0xD800 + ((v - 0x10000) >> 10));
          unit(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
          unit(v);
        }
      }
      return out;
    case Vbs::EScriptEncoding::Windows1252:
      // Only what the tool adds goes through here: block and line breaks are ASCII.
      for (wchar_t c : text) out += static_cast<char>(c);
      return out;
    default:
      return Tools::WideToUtf8(text);
  }
}

// EncodeAs leaves the mark out, so byte offsets into a file must add this size.
size_t BomSize(Vbs::EScriptEncoding encoding) {
  switch (encoding) {
    case Vbs::EScriptEncoding::Utf8Bom: return 3;
    case Vbs::EScriptEncoding::Utf16LE:
    case Vbs::EScriptEncoding::Utf16BE: return 2;
    default: return 0;
  }
}

// The file as read and the same content decoded. The encoding is needed to turn positions in the
// text back into byte positions and to append in the file's own form.
struct SScript {
  std::string bytes;
  std::wstring text;
  Vbs::EScriptEncoding encoding = Vbs::EScriptEncoding::Utf8;
};

SScript ReadScript(const std::string& path) {
  SScript script;
  script.bytes = ReadFile(path);
  script.text = Vbs::DecodeScriptBytes(script.bytes, &script.encoding);
  return script;
}

// The caller says which half it needs, and a PEM file of the other kind is refused with a message
// naming the expected one.
SKey LoadKey(const std::string& path, bool isPrivate) {
  SKey key;
  const std::string pem = ReadFile(path);
  if (!(isPrivate ? key.LoadPrivatePem(pem) : key.LoadPublicPem(pem)))
    throw SFailure{path + ": no Ed25519 " + (isPrivate ? "private" : "public") + " key in PEM form"};
  return key;
}

SCipherKey LoadCipherKey(const std::string& path) {
  SCipherKey key{};
  std::string error;
  if (!ReadCipherKeyFile(path, key, error)) throw SFailure{error};
  return key;
}

// The signed form of a script, in its own encoding. An earlier block is replaced.
std::string SignScript(const SScript& script, const SKey& key) {
  const std::wstring_view prefix = L"'";
  size_t keep = script.text.size();
  const SBlock old = FindSignatureBlock(script.text, prefix);
  // Anything but NotFound cuts the text where the block begins, so a damaged block is replaced
  // like a good one.
  if (old.state != SBlock::NotFound) keep = old.contentEnd;
  std::wstring content = script.text.substr(0, keep);
  // The kept part is the file's own bytes: a byte offset follows from the characters before it.
  const size_t keptBytes = BomSize(script.encoding) + EncodeAs(script.encoding, content).size();
  std::string out = script.bytes.substr(0, keptBytes);
  // One CRLF anywhere makes the added lines CRLF; otherwise they get LF.
  const std::wstring eol = script.text.find(L"\r\n") != std::wstring::npos ? L"\r\n" : L"\n";
  // The block must start on a line of its own. The missing line break goes into the signed content
  // and into the output alike, because the signature would not match the file otherwise. Empty
  // content needs none.
  if (!content.empty() && content.back() != L'\n') {
    content += eol;
    out += EncodeAs(script.encoding, eol);
  }
  const std::wstring block = MakeSignatureBlock(content, prefix, key, eol);
  if (block.empty()) throw SFailure{"signing failed"};
  return out + EncodeAs(script.encoding, block);
}

int Keygen(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--encode-key") {
    SCipherKey key{};
    std::string error;
    // The two steps share one failure: an empty error text means that no key could be generated,
    // as only the writing step fills it.
    if (!GenerateCipherKey(key) || !WriteCipherKeyFile(args[1], key, error))
      throw SFailure{error.empty() ? "no random bytes" : error};
    std::cout << "wrote " << args[1] << "\n";
    return 0;
  }
  // A first argument starting with -- is refused, so that a mistyped option doesn't become the
  // name of a key file.
  if (args.size() != 2 || args[0].rfind("--", 0) == 0) throw SUsage{"keygen takes PRIVATE.pem PUBLIC.pem or --encode-key FILE"};
  SKey key;
  if (!key.Generate()) throw SFailure{"key generation failed"};
  // O_EXCL makes the check for an existing file and its creation one step, so a private key is
  // never overwritten. The mode is 0600 from the start, which leaves no moment when others could
  // open the file.
  const int fd = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw SFailure{"cannot create " + args[0] + ": " + std::strerror(errno)};
  const std::string pem = key.PrivatePem();
  const bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!ok) throw SFailure{"cannot write " + args[0]};
  // Unlike the private key, an existing public key file is replaced.
  WriteFile(args[1], key.PublicPem());
  std::cout << "wrote " << args[0] << " and " << args[1] << "\n";
  return 0;
}

// Options of the form --name VALUE out of `args`; the rest stays in order.
std::string TakeOption(std::vector<std::string>& args, const std::string& name) {
  // Takes the first match wherever it stands: --key k a b returns k and leaves a b. A second --key
  // stays in the list and is refused by NoMoreOptions. An empty result means the option wasn't
  // given, which callers check for the required ones.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) throw SUsage{name + " needs a value"};
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return {};
}

// Call it after the last TakeOption, or known options would be reported as unknown. File names
// starting with -- can't be used for the same reason.
void NoMoreOptions(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.rfind("--", 0) == 0) throw SUsage{"unknown option " + a};
}

int Sign(std::vector<std::string> args) {
  const std::string keyPath = TakeOption(args, "--key");
  NoMoreOptions(args);
  if (keyPath.empty() || args.size() != 2) throw SUsage{"sign takes --key PRIVATE.pem IN OUT"};
  const SKey key = LoadKey(keyPath, true);
  // The input is completely read and signed before WriteFile starts, so IN and OUT may be the same
  // file.
  WriteFile(args[1], SignScript(ReadScript(args[0]), key));
  std::cout << "signed " << args[1] << "\n";
  return 0;
}

int Verify(std::vector<std::string> args) {
  const std::string certPath = TakeOption(args, "--cert");
  const std::string encodeKey = TakeOption(args, "--encode-key");
  NoMoreOptions(args);
  if (certPath.empty() || args.size() != 1) throw SUsage{"verify takes --cert PUBLIC.pem [--encode-key FILE] IN"};
  const SKey key = LoadKey(certPath, false);
  SScript script = ReadScript(args[0]);
  std::wstring text = script.text;
  // Only a marker at the very start makes a file encoded; any other text is verified as it stands,
  // even when --encode-key is given.
  if (text.rfind(L"'" + std::wstring(kEncodedMarker), 0) == 0) {
    if (encodeKey.empty()) throw SFailure{args[0] + " is encoded: give --encode-key"};
    const int32_t decoded = DecodeText(text, L"'", LoadCipherKey(encodeKey), text);
    if (decoded != Success) throw SFailure{args[0] + ": cannot decode (" + ErrorName(decoded) + ")"};
  }
  // For an encoded file this checks the decoded text, as the signature was made before encoding.
  const int32_t result = VerifyText(text, L"'", key);
  if (result != Success) throw SFailure{args[0] + ": signature verification failed (" + ErrorName(result) + ")"};
  std::cout << args[0] << ": valid signature\n";
  return 0;
}

int Encode(std::vector<std::string> args) {
  const std::string encodeKey = TakeOption(args, "--encode-key");
  const std::string keyPath = TakeOption(args, "--key");
  NoMoreOptions(args);
  if (encodeKey.empty() || args.size() != 2) throw SUsage{"encode takes --encode-key FILE [--key PRIVATE.pem] IN OUT"};
  const SCipherKey cipher = LoadCipherKey(encodeKey);
  SScript script = ReadScript(args[0]);
  if (!keyPath.empty()) {
    // Signs in the file's own encoding and decodes the result again, so the text to be encoded is
    // the one a separately signed file would give.
    const std::string signedBytes = SignScript(script, LoadKey(keyPath, true));
    script.text = Vbs::DecodeScriptBytes(signedBytes);
  }
  const std::wstring eol = script.text.find(L"\r\n") != std::wstring::npos ? L"\r\n" : L"\n";
  const std::wstring encoded = EncodeText(script.text, L"'", cipher, eol);
  if (encoded.empty()) throw SFailure{"encoding failed"};
  // The output is UTF-8 without a byte-order mark, whatever encoding IN had.
  WriteFile(args[1], Tools::WideToUtf8(encoded));
  std::cout << "encoded " << args[1] << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // The usage text is a normal answer when asked for and returns 0; a call without arguments
    // prints it too but returns 2.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsage;
      return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    // The handlers see only what follows the command, so their counts of arguments don't include
    // it.
    args.erase(args.begin());
    if (command == "keygen") return Keygen(args);
    if (command == "sign") return Sign(args);
    if (command == "verify") return Verify(args);
    if (command == "encode") return Encode(args);
    throw SUsage{"unknown command " + command};
  } catch (const SUsage& u) {
    std::cerr << "tarvo-scriptsign: " << u.message << "\n" << kUsage;
    return 2;
  } catch (const SFailure& f) {
    std::cerr << "tarvo-scriptsign: " << f.message << "\n";
    return 1;
  }
}
