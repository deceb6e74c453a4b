// tarvo-h323phone: a test phone on our own H.323 stack. It registers at a gatekeeper, places and
// answers calls with fast start or with H.245 tunnelled or on its own connection, carries a tone as
// RTP, and is driven by commands on standard input; events go to standard output, one a line.
#include "H323TestPhone.h"

#include "h323/H323Module.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"
#include "velklib/WaveFile.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using H323IntegrationTest::H323TestPhone;

const char Usage[] =
    "Usage: tarvo-h323phone --gk HOST:PORT --alias ALIAS [--bind ADDR] [--answer auto|manual|busy]\n"
    "                       [--answer-start fast|slow] [--tone HZ] [--record FILE.wav] [--ttl SECONDS]\n"
    "                       [--events PT|off]\n"
    "\n"
    "Registers ALIAS at the gatekeeper (RAS) and reads commands from standard input, one a line; a\n"
    "command acts on the newest call unless a call id follows it:\n"
    "  call NUMBER [fast|tunnel|h245]  place a call (fast start, tunnelled H.245 or separate H.245)\n"
    "  answer                          answer a ringing call (--answer manual)\n"
    "  hangup                          end the call\n"
    "  hold [h450|tcs]                 hold by H.450.4 remoteHold or by an empty capability set\n"
    "  retrieve                        take the call back the way it was held\n"
    "  transfer                        transfer the first call's party to the second call's (H.450.2)\n"
    "  dtmf DIGITS                     keys: RFC 4733 telephone events when the peer announced it takes\n"
    "                                  them and the call sends audio, user input signals otherwise\n"
    "  dtmf-text TEXT                  user input as alphanumeric text\n"
    "  stats                           RTP packets received and sent, and the last sender\n"
    "  quit                            hang up, unregister and exit\n"
    "Events on standard output: registered EPID, incoming ID FROM, alerting ID, connected ID,\n"
    "dtmf ID DIGIT, event ID DIGIT, held ID, retrieved ID, stats ID rx=N tx=N from=ADDR:PORT,\n"
    "released ID cause=N [arj=R], "
    "unregistered.\n"
    "\n"
    "Options:\n"
    "  --gk HOST:PORT     the gatekeeper's RAS address\n"
    "  --alias ALIAS      the H.323 alias to register\n"
    "  --bind ADDR        the local address for signalling, RAS and RTP (default 127.0.0.1)\n"
    "  --answer MODE      auto (default), manual (wait for 'answer') or busy (refuse with cause 17)\n"
    "  --answer-start S   fast (default: take the caller's fast start) or slow (open the channels by\n"
    "                     H.245 after the answer)\n"
    "  --tone HZ          the tone sent (default 1000)\n"
    "  --record FILE.wav  write the last received audio there on exit (8 kHz, 16-bit mono)\n"
    "  --ttl SECONDS      the registration's time to live asked for (default 300)\n"
    "  --events PT|off    announce RFC 4733 telephone events 0-15 received on payload type PT (96-127,\n"
    "                     default 101), or none\n"
    "  --help             this text\n"
    "Exit codes: 0 after quit, 1 when the registration fails, 2 usage.\n";

struct Options {
  std::string gatekeeper, alias, bind = "127.0.0.1", record;
  H323TestPhone::AnswerMode answer = H323TestPhone::AnswerMode::Auto;
  bool answerFastStart = true;
  double tone = 1000.0;
  unsigned ttl = 300;
  int events = 101;  // -1: none announced
};

int UsageError(const std::string& text) {
  std::cerr << "tarvo-h323phone: " << text << "\n" << Usage;
  return 2;
}

// 0 when the options are complete, else the exit code (2, or -1 for --help).
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << Usage;
      return -1;
    }
    if (i + 1 >= argc) return UsageError(option.rfind("--", 0) == 0 ? option + " needs a value" : "unknown argument " + option);
    const std::string value = argv[++i];
    if (option == "--gk") {
      options.gatekeeper = value;
    } else if (option == "--alias") {
      options.alias = value;
    } else if (option == "--bind") {
      options.bind = value;
    } else if (option == "--record") {
      options.record = value;
    } else if (option == "--answer") {
      if (value == "auto")
        options.answer = H323TestPhone::AnswerMode::Auto;
      else if (value == "manual")
        options.answer = H323TestPhone::AnswerMode::Manual;
      else if (value == "busy")
        options.answer = H323TestPhone::AnswerMode::Busy;
      else
        return UsageError("--answer takes auto, manual or busy");
    } else if (option == "--answer-start") {
      if (value != "fast" && value != "slow") return UsageError("--answer-start takes fast or slow");
      options.answerFastStart = value == "fast";
    } else if (option == "--ttl") {
      char* end = nullptr;
      const unsigned long ttl = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || ttl == 0 || ttl > 65535)
        return UsageError("--ttl takes seconds between 1 and 65535");
      options.ttl = unsigned(ttl);
    } else if (option == "--events") {
      char* end = nullptr;
      const long type = std::strtol(value.c_str(), &end, 10);
      if (value == "off")
        options.events = -1;
      else if (end == value.c_str() || *end != '\0' || type < 96 || type > 127)
        return UsageError("--events takes a payload type from 96 to 127, or off");
      else
        options.events = int(type);
    } else if (option == "--tone") {
      char* end = nullptr;
      options.tone = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || options.tone <= 0 || options.tone >= 4000)
        return UsageError("--tone takes a frequency between 0 and 4000 Hz");
    } else {
      return UsageError("unknown option " + option);
    }
  }
  if (options.gatekeeper.empty() || options.alias.empty()) return UsageError("--gk and --alias are required");
  const size_t colon = options.gatekeeper.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == options.gatekeeper.size())
    return UsageError("--gk takes HOST:PORT");
  const std::string port = options.gatekeeper.substr(colon + 1);
  char* end = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  if (!std::isdigit(static_cast<unsigned char>(port[0])) || *end != '\0' || portNumber == 0 || portNumber > 65535)
    return UsageError("--gk takes HOST:PORT with a port from 1 to 65535, not " + port);
  Tools::SInAddr address;
  if (!address.FromString(options.bind)) return UsageError("--bind takes an IPv4 address");
  return 0;
}

// The choices of H.225.0 RegistrationRejectReason, by index.
std::string RejectReasonName(int reason) {
  static const char* const names[] = {
      "discoveryRequired",     "invalidRevision",   "invalidCallSignalAddress", "invalidRASAddress",
      "duplicateAlias",        "invalidTerminalType", "undefinedReason",        "transportNotSupported",
      "transportQOSNotSupported", "resourceUnavailable", "invalidAlias",        "securityDenial",
      "fullRegistrationRequired", "additiveRegistrationNotSupported", "invalidTerminalAliases",
      "genericDataReason",     "neededFeatureNotSupported", "securityError"};
  return reason >= 0 && size_t(reason) < std::size(names) ? names[reason] : "reason " + std::to_string(reason);
}

// The process object: its timer list runs the registration renewals and the H.245 time-outs, and its
// names are the vendor's product and version in RAS messages.
class PhoneProcess : public Tools::SProcess {
public:
  PhoneProcess() : SProcess("Tarvo", "tarvo-h323phone", 1, 0) {}
  void Main() override {}
};

// Standard output is shared by the phone's threads and the command loop.
std::mutex outputLock;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> guard(outputLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::lock_guard<std::mutex> guard(outputLock);
  std::cerr << "tarvo-h323phone: " << line << std::endl;
}

bool WriteRecording(const std::string& path, const std::vector<int16_t>& samples) {
  Tools::SWaveFormat format;
  format.SetPcm(1, 8000, 16);
  Tools::SWaveFile file;
  if (!file.Create(Tools::Utf8ToWide(path), format, 0)) return false;
  const bool written = samples.empty() ||
                       file.Write(reinterpret_cast<const unsigned char*>(samples.data()), int(samples.size() * 2));
  return file.FinishWrite(unsigned(samples.size())) && file.Close() && written;
}

// Standard input's lines, read by a thread of their own from the start: a quit (or the end of the
// input) that comes while the phone still registers cuts the registration short instead of waiting
// for it.
class CommandReader {
public:
  explicit CommandReader(H323TestPhone& phone) : phone(&phone) {
    std::thread([this] { Read(); }).detach();
  }
  // The next line; false once the input ended or said quit.
  bool Next(std::string& line) {
    std::unique_lock<std::mutex> guard(lock);
    ready.wait(guard, [this] { return !lines.empty() || ended; });
    if (lines.empty()) return false;
    line = std::move(lines.front());
    lines.pop_front();
    return true;
  }
  bool Ended() {
    std::lock_guard<std::mutex> guard(lock);
    return ended;
  }
  // The phone is going: the reader, which may still wait for input, leaves it alone from now on.
  void Forget() {
    std::lock_guard<std::mutex> guard(lock);
    phone = nullptr;
  }

private:
  void Read() {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string command;
      if (words >> command && command == "quit") break;
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(line);
      ready.notify_all();
    }
    std::lock_guard<std::mutex> guard(lock);
    if (phone != nullptr) {
      // Leaving: a discovery or a request still out is given up at its next time-out.
      phone->gatekeeperDiscoveryRetries = 0;
      phone->rasRequestRetries = 0;
    }
    ended = true;
    ready.notify_all();
  }

  std::mutex lock;
  std::condition_variable ready;
  H323TestPhone* phone;
  std::deque<std::string> lines;
  bool ended = false;
};

// The call a command names: the id after it, else the newest call. 0 when there is none.
int CallOf(H323TestPhone& phone, std::istringstream& words) {
  std::string id;
  if (words >> id) {
    char* end = nullptr;
    const long value = std::strtol(id.c_str(), &end, 10);
    return *end == '\0' && value > 0 && value < 1000000 ? int(value) : 0;
  }
  return phone.NewestCall();
}

// Runs one command; false for quit.
bool RunCommand(H323TestPhone& phone, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  if (!(words >> command) || command[0] == '#') return true;
  if (command == "quit") return false;
  bool done = false;
  if (command == "call") {
    std::string number, mode = "fast";
    words >> number >> mode;
    const H323TestPhone::CallMode callMode = mode == "tunnel" ? H323TestPhone::CallMode::Tunnelled
                                             : mode == "h245" ? H323TestPhone::CallMode::Separate
                                                              : H323TestPhone::CallMode::FastStart;
    if (number.empty() || (mode != "fast" && mode != "tunnel" && mode != "h245")) {
      Complain("usage: call NUMBER [fast|tunnel|h245]");
      return true;
    }
    done = phone.Call(number, callMode) != 0;
  } else if (command == "answer") {
    done = phone.Answer(CallOf(phone, words));
  } else if (command == "hangup") {
    done = phone.Hangup(CallOf(phone, words));
  } else if (command == "hold") {
    std::string mode = "h450";
    // "hold", "hold tcs", "hold 2", "hold tcs 2"
    std::vector<std::string> rest;
    for (std::string word; words >> word;) rest.push_back(word);
    if (!rest.empty() && (rest[0] == "h450" || rest[0] == "tcs")) mode = rest[0], rest.erase(rest.begin());
    std::istringstream idWords(rest.empty() ? std::string() : rest[0]);
    done = phone.Hold(CallOf(phone, idWords), mode == "tcs" ? H323TestPhone::HoldMode::EmptyCapabilitySet
                                                           : H323TestPhone::HoldMode::H450);
  } else if (command == "retrieve") {
    done = phone.Retrieve(CallOf(phone, words));
  } else if (command == "transfer") {
    const std::vector<int> live = phone.LiveCalls();
    done = live.size() >= 2 && phone.Transfer(live[0], live[1]);
  } else if (command == "dtmf" || command == "dtmf-text") {
    std::string text;
    words >> text;
    const int id = CallOf(phone, words);
    done = !text.empty();
    for (char c : text) done = phone.SendDigit(id, c, command == "dtmf-text") && done;
  } else if (command == "stats") {
    const int id = CallOf(phone, words);
    done = id != 0;
    if (done) {
      const H323TestPhone::RtpStats stats = phone.Stats(id);
      Print("stats " + std::to_string(id) + " rx=" + std::to_string(stats.received) +
            " tx=" + std::to_string(stats.sent) + " from=" + (stats.lastSender.empty() ? "-" : stats.lastSender));
    }
  } else {
    Complain("unknown command: " + command);
    return true;
  }
  if (!done) Complain("failed: " + line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = ParseOptions(argc, argv, options)) return code < 0 ? 0 : code;

  PhoneProcess process;
  Tools::TraceInit();
  CreateH323Module(0);
  Tools::SInAddr bind;
  bind.FromString(options.bind);
  int code = 0;
  {
    H323TestPhone phone(options.alias, bind, 52000, options.tone);
    phone.answerMode = options.answer;
    phone.answerFastStart = options.answerFastStart;
    phone.registrationTimeToLive = options.ttl;
    // RTP is taken from wherever the other phone sends it, as symmetric-RTP phones do: a softphone may
    // announce one address of its host and send from another.
    phone.rtpAcceptAnySource = true;
    if (options.events >= 0) phone.AnnounceTelephoneEvents(unsigned(options.events));
    phone.SetEventListener(Print);
    if (!phone.Listen()) {
      Complain("cannot listen on " + options.bind);
      return 1;
    }
    // Never deleted (held by a static, so no leak): its thread may still wait for input when the
    // process ends.
    static CommandReader* const commands = new CommandReader(phone);
    if (phone.Register("ip:" + options.gatekeeper)) {
      for (std::string line; commands->Next(line);)
        if (!RunCommand(phone, line)) break;
      // Leaving: the calls' and the registration's last requests are sent once, not waited for long.
      phone.rasRequestRetries = 0;
      for (int id : phone.LiveCalls()) phone.Hangup(id);
      phone.Unregister();
    } else if (!commands->Ended()) {
      const int reject = phone.LastRegistrationReject();
      Complain("registration at " + options.gatekeeper + " failed: " +
               (reject >= 0 ? "the gatekeeper rejected alias " + options.alias + " (" + RejectReasonName(reject) + ")"
                            : std::string("no gatekeeper confirmed it (is the server running, is the port its "
                                          "H323RasPort?)")));
      code = 1;
    }
    // Else told to quit while it registered.
    commands->Forget();
    if (!options.record.empty() && !WriteRecording(options.record, phone.ReceivedSamples()))
      Complain("cannot write " + options.record);
    phone.SetEventListener(nullptr);
  }
  DeleteH323Module();
  return code;
}
