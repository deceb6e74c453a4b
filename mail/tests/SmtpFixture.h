// The mail tests' SMTP server: aiosmtpd (smtp_fixture.py) started on a free loopback port with the
// options a test asks for, its command log and received messages read back; certificates made by
// the openssl command; messages parsed by Python's email package (mail_read.py), not by ours.
#pragma once

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandRun.h"
#include "TiedFork.h"

namespace MailTest {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

template <class Condition>
bool Eventually(Condition condition, int seconds = 15) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A self-signed certificate and key for `name` in `folder` (made once per folder and name).
inline fs::path Certificate(const fs::path& folder, const std::string& name) {
  const fs::path cert = folder / (name + ".pem"), key = folder / (name + ".key");
  if (!fs::exists(cert)) {
    fs::create_directories(folder);
    const auto made = TestSupport::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -addext subjectAltName=DNS:" + name + " -keyout " + Quote(key.string()) + " -out " + Quote(cert.string()));
    EXPECT_EQ(made.code, 0) << "openssl is a test dependency (scripts/setup.sh installs it)\n" << made.output;
  }
  return cert;
}

class SmtpServer {
public:
  struct Options {
    bool tls = false;              // STARTTLS with a certificate for `certificateName`
    std::string certificateName = "localhost";
    bool requireStartTls = false;
    std::string user{};            // authentication required with this user and password
    std::string password{};
    bool authWithoutTls = false;   // AUTH also before STARTTLS
    std::vector<std::string> exclude{};  // mechanisms not offered
    bool injectAfterStartTls = false;
    bool silent = false;           // accepts connections and never answers
    std::string ehloExtra{};       // one more EHLO line
    int port = 0;                  // 0: a free one
  };

  SmtpServer(const fs::path& folder, const Options& options) : folder(folder), options(options) {
    fs::create_directories(folder);
    fs::remove(folder / "port");
    fs::remove(folder / "log.txt");
    std::vector<std::string> argv = {TARVO_PYTHON, TARVO_SMTP_FIXTURE, "--port-file", (folder / "port").string(),
                                     "--log", (folder / "log.txt").string(), "--mail-dir", (folder / "mails").string(),
                                     "--control", (folder / "control").string()};
    if (options.tls) {
      const fs::path cert = Certificate(folder.parent_path() / "certs", options.certificateName);
      argv.insert(argv.end(), {"--cert", cert.string(), "--key", fs::path(cert).replace_extension(".key").string()});
    }
    if (options.requireStartTls) argv.push_back("--require-starttls");
    if (!options.user.empty()) argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
    if (options.authWithoutTls) argv.push_back("--auth-without-tls");
    for (const std::string& m : options.exclude) argv.insert(argv.end(), {"--exclude", m});
    if (options.injectAfterStartTls) argv.push_back("--inject-after-starttls");
    if (options.silent) argv.push_back("--silent");
    if (!options.ehloExtra.empty()) argv.insert(argv.end(), {"--ehlo-extra", options.ehloExtra});
    if (options.port != 0) argv.insert(argv.end(), {"--port", std::to_string(options.port)});
    pid = TestSupport::ForkTiedToTest();
    if (pid == 0) {
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const bool up = Eventually([&] { return fs::exists(folder / "port"); }, 20);
    EXPECT_TRUE(up) << "the SMTP fixture did not start (python3-aiosmtpd, scripts/setup.sh)";
    if (up) port = std::stoi(ReadText(folder / "port"));
  }
  ~SmtpServer() { Stop(); }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  int Port() const { return port; }
  std::string CaFile() const { return (folder.parent_path() / "certs" / (options.certificateName + ".pem")).string(); }
  // Written before the next command: "rcpt=450", "data=drop", or empty for normal service.
  void Control(const std::string& text) { WriteText(folder / "control", text); }

  // The log lines, each split at its tabs.
  std::vector<std::vector<std::string>> Log() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(ReadText(folder / "log.txt"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }
  // The log lines whose first field is `command`, joined by their fields with blanks.
  std::vector<std::string> Commands(const std::string& command) const {
    std::vector<std::string> out;
    for (const auto& fields : Log()) {
      if (fields.empty() || fields[0] != command) continue;
      std::string joined;
      for (size_t i = 1; i < fields.size(); ++i) joined += (i > 1 ? " " : "") + fields[i];
      out.push_back(joined);
    }
    return out;
  }
  std::string LogText() const { return ReadText(folder / "log.txt"); }

  std::vector<fs::path> Mails() const {
    std::vector<fs::path> out;
    for (size_t n = 1; fs::exists(folder / "mails" / (std::to_string(n) + ".eml")); ++n)
      out.push_back(folder / "mails" / (std::to_string(n) + ".eml"));
    return out;
  }
  bool WaitForMails(size_t count, int seconds = 15) const {
    return Eventually([&] { return Mails().size() >= count; }, seconds);
  }

private:
  fs::path folder;
  Options options;
  pid_t pid = -1;
  int port = 0;
};

// A message as Python's email package reads it.
struct SParsedMail {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::vector<std::string>> parts;  // content type, file name, charset, size
  std::string text;                             // the first text part, "\n" line ends
  int defects = -1;

  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(v);
    return out;
  }
  std::string Header(const std::string& name) const {
    const auto all = All(name);
    return all.empty() ? std::string("<none>") : all.front();
  }
};

inline SParsedMail ParseMail(const fs::path& file, const fs::path& attachmentOut = {}) {
  const auto run = TestSupport::RunCommand(std::string(TARVO_PYTHON) + " " + Quote(TARVO_MAIL_INSPECT) + " " +
                                           Quote(file.string()) +
                                           (attachmentOut.empty() ? "" : " " + Quote(attachmentOut.string())));
  EXPECT_EQ(run.code, 0) << run.output;
  SParsedMail mail;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string x; std::getline(parts, x, '\t');) f.push_back(x);
    if (f.empty()) continue;
    if (f[0] == "H" && f.size() >= 2) mail.headers.emplace_back(f[1], f.size() > 2 ? f[2] : "");
    else if (f[0] == "P") mail.parts.emplace_back(f.begin() + 1, f.end());
    else if (f[0] == "T") {
      mail.text = f.size() > 1 ? f[1] : "";
      for (size_t at; (at = mail.text.find("\\n")) != std::string::npos;) mail.text.replace(at, 2, "\n");
    } else if (f[0] == "DEFECTS" && f.size() > 1) mail.defects = std::stoi(f[1]);
  }
  // Every mail names itself once (RFC 5322 3.6.4): "<left@right>".
  const auto ids = mail.All("Message-ID");
  EXPECT_EQ(ids.size(), 1u) << file;
  if (!ids.empty()) {
    const std::string& id = ids.front();
    EXPECT_TRUE(id.size() > 4 && id.front() == '<' && id.back() == '>' && id.find('@') != std::string::npos &&
                id.find_first_of(" \t") == std::string::npos)
        << id;
  }
  return mail;
}

}  // namespace MailTest
