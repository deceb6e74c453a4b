/*
 * Maps a client certificate to an account through a text file that names the account and either a
 * SHA-256 fingerprint or a subject on each line. Load checks the file's type and mode, parses it
 * into a separate list and takes that over only if every line is good. Fingerprints from the file
 * and from Lookup pass through the same normalisation, so they compare as plain text.
 */
#include "com/remote/ClientMap.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace Com::Remote {

// Drops colons and raises the case, so "ab:cd" and "ABCD" read alike. SHA-256 has 32 bytes, hence
// 64 digits; another length or a foreign character gives an empty text.
std::string SClientMap::NormaliseFingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex.size() == 64 ? hex : std::string();
}

bool SClientMap::Load(const std::string& path, std::string& error) {
  // Cleared first, so after a failed load nobody is mapped, not even by older entries.
  entries.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // A missing file is not an error but an empty map.
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Any right for group or others refuses the file: 0640 & 077 leaves 040, while 0600 and 0400
  // leave 0.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    error = path + " must be a file of mode 0600";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::vector<SEntry> read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t gap = line.find_first_of(" \t", start);
    size_t keyStart = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
    if (keyStart == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": '<account> sha256:...' or '<account> subject:...' expected";
      return false;
    }
    SEntry entry;
    entry.account = line.substr(start, gap - start);
    // The key runs to the end of the line, so a subject may contain blanks: "svc subject:CN=a b"
    // has its gap at 3 and its key at 4.
    const std::string key = line.substr(keyStart);
    if (key.rfind("sha256:", 0) == 0) {
      entry.byFingerprint = true;
      entry.key = NormaliseFingerprint(key.substr(7));
    } else if (key.rfind("subject:", 0) == 0) {
      entry.key = key.substr(8);
    }
    // Also catches a key with neither prefix, which was left empty above.
    if (entry.key.empty()) {
      error = path + ":" + std::to_string(number) + ": malformed key";
      return false;
    }
    read.push_back(std::move(entry));
  }
  entries = std::move(read);
  return true;
}

namespace {

// The subject with its relative names in the other order ("O=x,CN=y" for "CN=y,O=x"): RFC 2253 writes
// the most specific name first, a certificate request the other way round, and a map line may follow
// either. Escaped commas stay inside their name.
std::string OtherOrder(const std::string& subject) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] == '\\' && i + 1 < subject.size()) {
      parts.back() += subject.substr(i, 2);
      ++i;
    } else if (subject[i] == ',') {
      parts.emplace_back();
    } else {
      parts.back() += subject[i];
    }
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : ",") + *it;
  return out;
}

}  // namespace

std::string SClientMap::Lookup(const std::string& fingerprint, const std::string& subject) const {
  const std::string hex = NormaliseFingerprint(fingerprint);
  const std::string reversed = OtherOrder(subject);
  // The first matching line in file order wins. An unreadable fingerprint or an empty subject
  // matches nothing.
  for (const SEntry& e : entries)
    if (e.byFingerprint ? (!hex.empty() && e.key == hex) : !subject.empty() && (e.key == subject || e.key == reversed))
      return e.account;
  return {};
}

}  // namespace Com::Remote
