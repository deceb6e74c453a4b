// The ENUM query object: the answer walk on hand-made and broken DNS messages, the NAPTR
// substitution rules, and live lookups against a dnsmasq started by the test on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FreePort.h"
#include "sipstack/SDnsQuery.h"

// POSIX leaves it to the program to declare this variable; posix_spawnp below hands it on, so
// dnsmasq runs with the test's own environment.
extern char** environ;

using namespace sipstack;
using Naptr = SDnsQuery::NaptrRecord;

namespace {

// --- hand-made DNS messages ------------------------------------------------------------------

void put16(std::string& m, unsigned v) {
  // DNS numbers go high byte first: 35 becomes 0x00 0x23. Values above 0xffff would lose their
  // upper bits.
  m += char(v >> 8);
  m += char(v & 0xff);
}

// Encodes a dotted name as length-prefixed labels closed by a zero byte: "a.b" becomes 01 'a' 01
// 'b' 00. An empty string gives the lone zero byte, the root name. Lengths are not checked, so a
// caller must keep each label within the 63 bytes DNS allows; a longer one could read as a
// compression pointer.
std::string name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += char(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// A DNS character-string: one length byte, then the bytes, so at most 255 of them.
std::string text(const std::string& s) { return char(s.size()) + s; }

// One complete resource record of class 1 (IN). The owner is written out in full, without
// compression, and the two bytes just before `data` hold its length; the broken-message test
// relies on that position to falsify it.
std::string rr(const std::string& owner, int type, const std::string& data) {
  std::string m = name(owner);
  put16(m, unsigned(type));
  put16(m, 1);
  // The TTL, 60 seconds in four bytes. The explicit length is needed because the literal begins
  // with zero bytes, where the plain constructor would stop.
  m += std::string("\0\0\0\x3c", 4);
  put16(m, unsigned(data.size()));
  return m + data;
}

// The data part of a NAPTR record, in wire order: order, preference, flags, services, regexp,
// replacement. The flag is always "u". Without a replacement the field still has to be there, as
// the root name's single zero byte.
std::string naptrData(int order, int pref, const std::string& services, const std::string& regexp,
                      const std::string& replacement = "") {
  std::string d;
  put16(d, unsigned(order));
  put16(d, unsigned(pref));
  return d + text("u") + text(services) + text(regexp) + (replacement.empty() ? std::string(1, '\0') : name(replacement));
}

// A whole reply: a 12-byte header (id 0x1234, flags 0x8180 for a successful recursive response,
// then four counts), one NAPTR question and the answers. The answer count comes from the size of
// `answers`, so a test that wants a wrong count has to patch bytes 6 and 7 afterwards.
std::string message(const std::string& question, const std::vector<std::string>& answers) {
  std::string m("\x12\x34\x81\x80", 4);
  put16(m, 1);
  put16(m, unsigned(answers.size()));
  put16(m, 0);
  put16(m, 0);
  m += name(question);
  put16(m, 35);
  put16(m, 1);
  for (auto& a : answers) m += a;
  return m;
}

void read(const std::string& m, std::set<Naptr>& records, std::wstring& cname) {
  SDnsQuery::ReadNaptrAnswer(reinterpret_cast<const unsigned char*>(m.data()), int(m.size()), records, cname);
}

// --- dnsmasq ---------------------------------------------------------------------------------

class Dnsmasq {
public:
  // Starts the server and returns once it has answered a probe, or after 30 seconds without one.
  // It stays in the foreground, so `pid` is the server itself and can be killed and reaped. The
  // --local option keeps e164.arpa names from being forwarded: one without a record is answered as
  // missing straight away.
  explicit Dnsmasq(const std::vector<std::string>& records) : port(ThreadTest::FreePort()) {
    std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--pid-file=", "--user=", "--local=/e164.arpa/",
                                     "--host-record=ready.test,127.0.0.1"};
    args.insert(args.end(), records.begin(), records.end());
    // These pointers lead into the strings of `args`, so `args` must not change between here and
    // the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output and error to /dev/null, which keeps its log lines out of
    // the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number rather than setting errno. Any failure leaves -1 in
    // `pid`, which the probe loop, the destructor and running() all take as "no child".
    if (posix_spawnp(&pid, "dnsmasq", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The server list is static, shared by all queries in the process, so it has to name this port
    // before the first probe is made; the destructor empties it again.
    SDnsQuery::SetNameServers({"127.0.0.1:" + std::to_string(port)});
    // Ready when it answers; a loaded machine may take seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      // A closed port also fails a query at once, so only an answer tells that it listens.
      std::list<SDnsQuery*> probe{new SDnsQuery(L"ready.test", false, false, true)};
      bool answered = SDnsQuery::WaitForManyQueries(probe, 100) != nullptr;
      // The wait removes and destroys queries that failed, so only those still in the list are
      // left to delete.
      for (auto* q : probe) delete q;
      if (answered) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Resets the shared server list, then ends the child and waits for it, so that no zombie remains
  // and the port is released before the next test.
  ~Dnsmasq() {
    SDnsQuery::SetNameServers({});
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Tells that the process was started, not that it ever answered: if the probe loop ran into its
  // deadline this is still true.
  bool running() const { return pid > 0; }
  int port;

private:
  pid_t pid = -1;
};

// Resolves `domain` alone and gives the URI for `number`; empty when nothing answered. The wait ends at
// the first answer, so its bound only matters on a machine too busy to answer sooner.
std::wstring resolve(const std::wstring& domain, const std::wstring& number, int waitMs = 10000) {
  // The three flags choose the kinds of lookup: NAPTR, SRV, address. Here only NAPTR is asked for.
  std::list<SDnsQuery*> queries{new SDnsQuery(domain, true, false, false)};
  std::wstring uri;
  // `q` also stays in `queries`, so it is used before the loop below deletes it and must not be
  // deleted separately.
  if (SDnsQuery* q = SDnsQuery::WaitForManyQueries(queries, waitMs)) q->GetSipUri(number, uri);
  for (auto* q : queries) delete q;
  return uri;
}

}  // namespace

// The answers are deliberately out of order. The set sorts them by order, then preference, giving
// 50/10, 100/10, 100/20, and merges the two equal records. The last NAPTR would sort first with
// 1/1, so it would show at once if the walk went on past the A entry.
TEST(DnsAnswerWalk, ReadsNaptrRecordsInOrderAndStopsAtTheFirstOtherEntry) {
  const std::string m = message("4.3.2.1.e164.arpa",
                                {rr("4.3.2.1.e164.arpa", 35, naptrData(100, 20, "E2U+sip", "!^.*$!sip:b@h!")),
                                 rr("4.3.2.1.e164.arpa", 35, naptrData(100, 10, "E2U+sip", "!^.*$!sip:a@h!")),
                                 rr("4.3.2.1.e164.arpa", 35, naptrData(100, 10, "E2U+sip", "!^.*$!sip:a@h!")),
                                 rr("4.3.2.1.e164.arpa", 35, naptrData(50, 10, "E2U+x", "", "next.example")),
                                 rr("x.e164.arpa", 1, std::string("\x7f\0\0\x01", 4)),
                                 rr("y.e164.arpa", 35, naptrData(1, 1, "E2U+sip", "!^.*$!sip:late@h!"))});
  std::set<Naptr> records;
  std::wstring cname;
  read(m, records, cname);
  ASSERT_EQ(records.size(), 3u);  // the duplicate appears once; nothing after the A entry
  auto it = records.begin();
  EXPECT_EQ(it->order, 50);
  EXPECT_EQ(it->replacement, L"next.example");
  EXPECT_EQ((++it)->preference, 10);
  EXPECT_EQ(it->regex, L"!^.*$!sip:a@h!");
  EXPECT_EQ((++it)->preference, 20);
  EXPECT_TRUE(cname.empty());

  // A lone CNAME answer (type 5) yields no record but hands back the name to ask next.
  records.clear();
  read(message("a.e164.arpa", {rr("a.e164.arpa", 5, name("b.e164.arpa"))}), records, cname);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(cname, L"b.e164.arpa");
}

TEST(DnsAnswerWalk, TruncatedAndLoopingAnswersEndTheWalk) {
  const std::string m = message("4.3.2.1.e164.arpa", {rr("4.3.2.1.e164.arpa", 35, naptrData(1, 1, "E2U+sip", "!a!b!")),
                                                      rr("4.3.2.1.e164.arpa", 35, naptrData(2, 1, "E2U+sip", "!c!d!"))});
  size_t seen = 0;
  // Tries every prefix, from the empty message to the complete one. Each is a string of its own,
  // so a read past the cut does not simply find the rest of `m`.
  for (size_t cut = 0; cut <= m.size(); ++cut) {
    std::set<Naptr> records;
    std::wstring cname;
    read(m.substr(0, cut), records, cname);
    EXPECT_LE(records.size(), 2u);
    seen = std::max(seen, records.size());
  }
  // Both records must turn up at full length; otherwise a walk that rejected everything would pass
  // the loop above.
  EXPECT_EQ(seen, 2u);

  // A record whose data length runs past the message; a text length past its data; a name that
  // points at itself.
  std::string lying = message("a.b", {rr("a.b", 35, naptrData(1, 1, "E2U+sip", "!a!b!"))});
  // Patches the low byte of the record's data length. The data is 21 bytes long, so 0x0015 becomes
  // 0x00ff and claims 255 bytes where 21 are left.
  lying[lying.size() - naptrData(1, 1, "E2U+sip", "!a!b!").size() - 1] = char(0xff);
  // Order 1 and preference 1, then a flags text that claims 127 bytes while a single "u" follows.
  std::string longText = message("a.b", {rr("a.b", 35, std::string("\0\1\0\1\x7f", 5) + "u")});
  std::string loop = message("a.b", {});
  // Byte 7 is the low byte of the header's answer count, which message() wrote as 0.
  loop[7] = 1;  // one answer
  loop += std::string("\xc0\x1d", 2);  // the pointer points at itself
  for (const std::string& bad : {lying, longText, loop}) {
    std::set<Naptr> records;
    std::wstring cname;
    read(bad, records, cname);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(cname.empty());
  }
}

// Each row gives records, a number, and the expected result. The number loses its spaces, brackets
// and hyphens before matching: "+49 (30) 1234-5" is matched as "+493012345", so \1 is "3012345". A
// reference to a group the pattern lacks, such as \9, inserts nothing. A regexp without its third
// delimiter, like "!a!b", falls back to the replacement, which counts only if it is a SIP URI, in
// either letter case.
TEST(EnumSubstitution, TableOfRecords) {
  struct Case {
    std::vector<Naptr> records;
    const wchar_t* number;
    bool ok;
    const wchar_t* uri;
  } cases[] = {
      {{{L"o", 10, 10, L"u", L"E2U+sip", L"!^\\+49(.*)$!sip:\\1!", L""}}, L"+49 (30) 1234-5", true, L"sip:3012345"},
      {{{L"o", 10, 10, L"u", L"E2U+SIP:tel", L"!^.*$!sip:x@h!", L""}}, L"+4930", false, L""},
      {{{L"o", 10, 10, L"u", L"e2u+voice:sip", L"!^.*$!sip:info@example.com!i", L""}}, L"+1 555", true,
       L"sip:info@example.com"},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!^\\+(4)(.*)$!\\9x!", L""}}, L"+49", true, L"x"},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!^(.*)$!!", L""}}, L"+49", false, L""},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!a!b", L"SIP:USER@HOST"}}, L"+49", true, L"SIP:USER@HOST"},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!a!b", L"mailto:a@b"}}, L"+49", false, L""},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!a!b", L""}}, L"+49", false, L""},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!(!x!", L""}}, L"+49", false, L""},
      {{{L"o", 10, 10, L"u", L"E2U+SIP", L"!^\\+1!sip:x@h!", L""}}, L"+49", false, L""},
      // The lower preference decides even when it does not match.
      {{{L"o", 10, 20, L"u", L"E2U+SIP", L"!^.*$!sip:twenty@h!", L""},
        {L"o", 10, 10, L"u", L"E2U+SIP", L"!^\\+1!sip:ten@h!", L""}},
       L"+49",
       false,
       L""},
      // A delimiter escaped inside the pattern stays part of it.
      {{{L"o", 1, 1, L"u", L"E2U+SIP", L"!^\\+4\\!?9(.*)$!sip:\\1@h!", L""}}, L"+4912", true, L"sip:12@h"},
  };
  for (const Case& c : cases) {
    // The set puts the records in their own sort order, so the order within a row does not matter:
    // the preference 10 record written second is still looked at first.
    std::set<Naptr> records(c.records.begin(), c.records.end());
    std::wstring uri;
    EXPECT_EQ(SDnsQuery::GetSipUri(records, c.number, uri), c.ok) << c.records[0].regex;
    // The URI is compared only on success; what a failed call leaves in it is not laid down here.
    if (c.ok) {
      EXPECT_EQ(uri, c.uri) << c.records[0].regex;
    }
  }
}

// No pattern can match, since the number is a plus and forty ones, with no x or 2 in it. Nested
// stars are what makes a backtracking matcher slow: the third pattern is not anchored, so it can
// start at the ones and divide them among ten levels in exponentially many ways before giving up.
TEST(EnumSubstitution, HostilePatternsAnswerFalseInBoundedTime) {
  const std::wstring number = L"+" + std::wstring(40, L'1');
  for (const wchar_t* regex : {L"!^(([0-9]*)*)*x$!sip:\\1!", L"!^((1|11)*)*2$!sip:x!", L"!((((((((((1*)*)*)*)*)*)*)*)*)*)2!x!"}) {
    std::set<Naptr> records{{L"o", 1, 1, L"u", L"E2U+SIP", regex, L""}};
    std::wstring uri;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SDnsQuery::GetSipUri(records, number, uri)) << regex;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << regex;
  }
}

// ENUM names carry the number's digits reversed, so +4912345 is asked as 5.4.3.2.1.9.4.e164.arpa.
// Its record with order 50 sorts first but offers "E2U+SIP:tel", which is not accepted, so the one
// with order 100 supplies the URI.
TEST(EnumLookup, DnsmasqAnswersFollowsCnamesAndTheWaitTakesTheFirstAnswer) {
  Dnsmasq dns({"--naptr-record=5.4.3.2.1.9.4.e164.arpa,100,10,u,E2U+SIP,!^\\+49(.*)$!sip:\\1@example.com!",
               "--naptr-record=5.4.3.2.1.9.4.e164.arpa,50,10,u,E2U+SIP:tel,!^.*$!tel:1!",
               "--naptr-record=7.7.7.e164.arpa,10,10,u,E2U+sip,!^.*$!sip:info@example.com!i",
               "--cname=1.1.1.e164.arpa,7.7.7.e164.arpa",
               // A chain longer than the resolver follows.
               "--cname=c1.e164.arpa,c2.e164.arpa", "--cname=c2.e164.arpa,c3.e164.arpa",
               "--cname=c3.e164.arpa,c4.e164.arpa", "--cname=c4.e164.arpa,c5.e164.arpa",
               "--cname=c5.e164.arpa,c6.e164.arpa", "--cname=c6.e164.arpa,c7.e164.arpa",
               "--cname=c7.e164.arpa,c8.e164.arpa", "--cname=c8.e164.arpa,c9.e164.arpa",
               "--cname=c9.e164.arpa,c10.e164.arpa", "--cname=c10.e164.arpa,7.7.7.e164.arpa",
               // SIP domain records for the SRV and address kinds.
               "--local=/sipdomain.test/",
               "--srv-host=_sip._tcp.sipdomain.test,tcp.sipdomain.test,5060,0,10",
               "--srv-host=_sip._udp.sipdomain.test,udp.sipdomain.test,5060,5,10",
               "--srv-host=_sips._tcp.sipdomain.test,tls.sipdomain.test,5061,0,10",
               "--host-record=sipdomain.test,192.0.2.10", "--host-record=sip.sipdomain.test,192.0.2.11"});
  // Stops the test here, since without a server each lookup below would only fail in a less
  // telling way.
  ASSERT_TRUE(dns.running()) << "dnsmasq is missing (scripts/setup.sh installs dnsmasq-base)";

  EXPECT_EQ(resolve(L"5.4.3.2.1.9.4.e164.arpa", L"+49 (12) 345"), L"sip:12345@example.com");
  EXPECT_EQ(resolve(L"7.7.7.e164.arpa", L"+777"), L"sip:info@example.com");
  EXPECT_EQ(resolve(L"1.1.1.e164.arpa", L"+111"), L"sip:info@example.com");
  // A chain too long to follow fails the query: the wait ends then, well before its 10 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(L"c1.e164.arpa", L"+111"), L"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // Asks for SRV and address records together. The raw pointer is kept because the lists only
  // carry it into the wait and do not delete it.
  auto* srv = new SDnsQuery(L"sipdomain.test", false, true, true);
  std::list<SDnsQuery*> one{srv};
  ASSERT_EQ(SDnsQuery::WaitForManyQueries(one, 10000), srv);
  // The wait returns on the first kind with records; drive the other to its end too. A datagram lost
  // on a loaded machine is sent again only after the resolver's time-out (seconds), so the bound is wide.
  const auto driven = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < driven &&
         (srv->GetSrvState() == SDnsQuery::Running || srv->GetAddressState() == SDnsQuery::Running)) {
    // Found already, the query is returned at once, with the answers that came meanwhile taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fresh list each time, as the wait may take the query out. If it did, `srv` would be
    // destroyed, so the size check has to end the test before the loop condition reads it again.
    std::list<SDnsQuery*> again{srv};
    SDnsQuery::WaitForManyQueries(again, 100);
    ASSERT_EQ(again.size(), 1u);  // dropped (and destroyed) would mean a kind failed
  }
  ASSERT_EQ(srv->GetAddressState(), SDnsQuery::Found);
  // The UDP record has SRV priority 5 and the other two have 0, yet UDP comes first: the transport
  // outranks the priority.
  ASSERT_EQ(srv->GetSrvRecords().size(), 3u);
  EXPECT_EQ(srv->GetSrvRecords()[0].target, L"udp.sipdomain.test");  // UDP first, then TCP, then TLS
  EXPECT_EQ(srv->GetSrvRecords()[1].transportRank, 2);
  EXPECT_EQ(srv->GetSrvRecords()[2].port, 5061);
  // One address for sipdomain.test itself and one for sip.sipdomain.test.
  EXPECT_EQ(srv->GetAddresses().size(), 2u);
  delete srv;

  // A failing query is dropped and the wait goes on for the other.
  auto* failing = new SDnsQuery(L"0.0.0.e164.arpa", true, false, false);
  auto* good = new SDnsQuery(L"7.7.7.e164.arpa", true, false, false);
  std::list<SDnsQuery*> queries{failing, good};
  EXPECT_EQ(SDnsQuery::WaitForManyQueries(queries, 8000), good);
  EXPECT_EQ(queries, std::list<SDnsQuery*>{good});
  EXPECT_EQ(good->GetNaptrState(), SDnsQuery::Found);
  delete good;
}

// A name server on a port of the test's own that answers SRV queries at once and address queries only
// after `addressDelay`: one query's kinds then complete in different waits.
class SlowAddressServer {
public:
  // Opens and binds the socket before starting the thread, because Serve() reads `fd` without a
  // lock. The thread starts even if the bind failed, so a test has to check `bound`.
  explicit SlowAddressServer(std::chrono::milliseconds addressDelay) : delay(addressDelay) {
    // Close-on-exec keeps the socket out of child processes such as a spawned dnsmasq.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port = ThreadTest::FreePort();
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    worker = std::thread([this] { Serve(); });
  }
  // The order matters: the thread must have ended before the socket is closed, or it could poll a
  // closed or reused descriptor. It sees `stop` soon, as its poll waits 5 ms at most.
  ~SlowAddressServer() {
    stop = true;
    worker.join();
    ::close(fd);
  }
  int port = 0;
  bool bound = false;

private:
  // A finished answer held back until it is due. It carries its own destination because queries
  // may come from different sockets.
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string answer;
    sockaddr_in to;
  };
  // One thread both reads queries and sends the answers that have come due. The short poll lets it
  // do the second without traffic, so an answer leaves within about 5 ms of its time.
  void Serve() {
    std::vector<Pending> pending;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char buffer[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // A DNS header takes 12 bytes, so anything shorter has no question; this also skips a
        // failed read, where n is -1.
        if (n > 12) {
          const std::string query(buffer, static_cast<size_t>(n));
          size_t at = 12;
          std::string owner;
          // Turns the question's labels back into a dotted name and leaves `at` on the closing
          // zero byte. A label length that runs past the datagram moves `at` beyond its end, which
          // the check below catches.
          while (at < query.size() && query[at] != 0) {
            const size_t label = static_cast<unsigned char>(query[at]);
            owner += (owner.empty() ? "" : ".") + query.substr(at + 1, label);
            at += label + 1;
          }
          // The zero byte, two bytes of type and two of class. The check also makes the type bytes
          // read next certain to exist.
          const size_t questionEnd = at + 5;
          if (questionEnd > query.size()) continue;
          const int type = (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
          std::string data;
          if (type == 1) data = std::string("\xc0\x00\x02\x07", 4);
          // SRV queries (type 33) get a record for UDP only. The prefix is 10 characters long, so
          // "_sip._udp.slow.test" yields the target "udp.slow.test".
          if (type == 33 && owner.rfind("_sip._udp.", 0) == 0) {
            put16(data, 0);
            put16(data, 10);
            put16(data, 5060);
            data += name("udp." + owner.substr(10));
          }
          // The id is copied because the resolver matches replies by it. Queries without data
          // above get a successful reply with no records.
          std::string answer = query.substr(0, 2) + std::string("\x81\x80", 2);
          put16(answer, 1);
          put16(answer, data.empty() ? 0 : 1);
          put16(answer, 0);
          put16(answer, 0);
          // Repeats the question byte for byte and leaves out whatever followed it in the query,
          // in line with the zero counts just written.
          answer += query.substr(12, questionEnd - 12);
          if (!data.empty()) answer += rr(owner, type, data);
          const auto due = std::chrono::steady_clock::now() + (type == 1 ? delay : std::chrono::milliseconds(0));
          pending.push_back({due, answer, from});
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // Goes through all entries, as a later one may be due sooner: an SRV answer queued after an
      // address answer overtakes it. erase() returns the next entry, so the iterator moves on only
      // where nothing is removed.
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        ::sendto(fd, it->answer.data(), it->answer.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        it = pending.erase(it);
      }
    }
  }
  const std::chrono::milliseconds delay;
  int fd = -1;
  // Set by the destroying thread and read by the worker, hence atomic.
  std::atomic<bool> stop{false};
  std::thread worker;
};

TEST(EnumLookup, AQueryFoundByOneKindTakesInTheOthersAnswersWhenWaitedForAgain) {
  // 300 ms is long enough for the SRV answers to end the first wait alone, and the 900 ms sleep
  // below then leaves the address answers ample time to arrive.
  SlowAddressServer server(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.bound);
  SDnsQuery::SetNameServers({"127.0.0.1:" + std::to_string(server.port)});
  auto* query = new SDnsQuery(L"slow.test", false, true, true);
  std::list<SDnsQuery*> one{query};
  ASSERT_EQ(SDnsQuery::WaitForManyQueries(one, 10000), query);
  EXPECT_EQ(query->GetSrvState(), SDnsQuery::Found);
  EXPECT_EQ(query->GetAddressState(), SDnsQuery::Running) << "the address answers come later";
  // Both address answers are waiting at the query's socket now: the next wait takes them in, although
  // the query is found already and is handed back at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::list<SDnsQuery*> again{query};
  // With a bound of 0 this wait cannot rely on later arrivals; it has to read what the socket
  // already holds.
  EXPECT_EQ(SDnsQuery::WaitForManyQueries(again, 0), query);
  EXPECT_EQ(query->GetAddressState(), SDnsQuery::Found);
  // Two names are asked and the server gives the same address for both, so equal addresses are
  // kept, not merged.
  ASSERT_EQ(query->GetAddresses().size(), 2u);
  EXPECT_EQ(query->GetAddresses().front().AsString(), "192.0.2.7");
  delete query;
  SDnsQuery::SetNameServers({});
}

TEST(EnumLookup, SilentServerTimesOutAndABrokenChannelIsDroppedAtOnce) {
  // Bound but never read: the datagrams are accepted and ignored. A closed port would fail the
  // queries at once instead of letting them time out.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // The bind left the port at 0 for the system to choose; this finds out which one it took.
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  SDnsQuery::SetNameServers({"127.0.0.1:" + std::to_string(ntohs(a.sin_port))});

  std::list<SDnsQuery*> queries{new SDnsQuery(L"1.e164.arpa", true, false, false),
                                new SDnsQuery(L"2.e164.arpa", true, false, false)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SDnsQuery::WaitForManyQueries(queries, 300), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  // A time-out is not a failure: both queries stay in the list and still belong to the caller.
  EXPECT_EQ(queries.size(), 2u);
  for (auto* q : queries) delete q;  // running lookups end with the channel
  close(silent);

  SDnsQuery::SetNameServers({"not-an-address"});
  std::list<SDnsQuery*> broken{new SDnsQuery(L"1.e164.arpa", true, false, false)};
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(SDnsQuery::WaitForManyQueries(broken, 5000), nullptr);
  // The failed query was dropped and destroyed by the wait, so nothing is left to delete here.
  EXPECT_TRUE(broken.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
  SDnsQuery::SetNameServers({});

  // A dotted address needs no lookup at all.
  SDnsQuery numeric(L"192.0.2.7", false, false, true);
  ASSERT_EQ(numeric.GetAddresses().size(), 1u);
  EXPECT_EQ(numeric.GetAddresses().front().AsString(), "192.0.2.7");
  EXPECT_EQ(numeric.GetAddressState(), SDnsQuery::Found);
}
