// tarvo-cds: creates, loads, dumps, edits and queries a configuration store. Secrets are never printed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <string>
#include <cwctype>
#include <vector>

#include "CdrDbInit.h"
#include "cds/Admin.h"
#include "cds/RoutingScript.h"
#include "velklib/File.h"
#include "cds/ConfigStore.h"

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;

namespace {

// Printed to standard output for help and to standard error after a Usage error. Nothing ties this
// text to the code, so a new command in main, a new name in DumpKinds or a new option has to be
// added here by hand.
const char kUsage[] =
    "usage: tarvo-cds [--store TEXT | --db FILE] [--key FILE] COMMAND [ARGUMENTS]\n"
    "The store is the one the setting ConfigStoreConnection names (by default sqlite:cds/store.db, below\n"
    "$TARVO_HOME) with its key $TARVO_HOME/cds/store.key unless --store/--db/--key say otherwise.\n"
    "--store takes sqlite:PATH or a PostgreSQL URI (postgresql://user@/database?host=/run/postgresql).\n"
    "The key stays on each machine: servers that share one PostgreSQL store need the same key file\n"
    "(copy it with its mode 0600, e.g. install -m 0600 store.key HOST:$TARVO_HOME/cds/store.key).\n"
    "\n"
    "  init [--demo]                      create a new store (and its key); --demo loads the demo configuration\n"
    "  load FILE                          run a seed script (SQL) in one transaction; secrets in it are encrypted\n"
    "  dump WHAT [--all]                  list records: users groups members trunks publicnumbers trunkgroups\n"
    "                                     routes locations prefixes numbers mobiles profiles replacements globals\n"
    "                                     items accounts relations phonebook firmware files devices portdevices\n"
    "                                     phonecalls redialitems callbacks lcrrates\n"
    "                                     (or a table name); secrets show as xxx\n"
    "  set-global NAME VALUE|--null       change a global setting (a password or a connection text given as\n"
    "                                     - is read from standard input)\n"
    "  add-user NAME [--sip-user ID] [--sip-password PW] [--password PW] [--pin PIN] [--location ID]\n"
    "           [--number N]... [--mobile N]... [--display NAME] [--email ADDRESS]\n"
    "                                     add a user; a secret given as - is read from standard input;\n"
    "                                     without --location the user gets the store's default location\n"
    "                                     (a user without one can neither call nor be called), and a store\n"
    "                                     that marks none as default refuses the user\n"
    "  set-user NAME FIELD VALUE|--null   change one field of a user\n"
    "  set-trunk NAME FIELD VALUE|--null  change one field of a trunk (SIPRealm, LinkType, SIPPassword, ...)\n"
    "  (set-global, set-user and set-trunk refuse a value the server cannot use, naming what it takes:\n"
    "   EMail, LocationID, MaxVoiceMailRecLen, SecondCallEnabled, LinkType, HoldMusicFile, SmtpPort, ...;\n"
    "   --force stores it anyway)\n"
    "  del-user NAME                      delete a user with his numbers and relations\n"
    "  add-number USER NUMBER             give a user one more internal number\n"
    "  query owner NUMBER [--caller ID] [--trunk]\n"
    "  query route NUMBER [--caller ID] [--trunk]\n"
    "  query ports GROUP NUMBER [--caller ID] [--trunk] [--cli NUMBER]\n"
    "  query public NUMBER\n"
    "  query user KIND TEXT               KIND: id name sip h323 pin mac min login\n"
    "  put-file NAME FILE --scope SCOPE [--user USER] [--category CATEGORY] [--description TEXT] [--force]\n"
    "                                     store FILE under NAME, replacing a file of that name and scope;\n"
    "                                     SCOPE: User UserDefault Global SystemDefault (User needs --user);\n"
    "                                     CATEGORY defaults to CallRoutingScripts for *.vbs, else Other;\n"
    "                                     a routing script without \"ScriptVersion:\" is refused (the server\n"
    "                                     would not run it) unless --force\n"
    "  copy --to TEXT                     copy the whole store into a new store (sqlite:PATH or postgresql://...)\n"
    "                                     with the same key, secrets included, in one transaction\n"
    "  cdrdb-init [PATH]                  create the SQLite CDR database (default cdr/TarvoCDR.db under $TARVO_HOME)\n"
    "\n"
    "The matching rules behind the queries are described in platform/cds/README.md.\n";

// Thrown when the command line itself is malformed. It does not derive from std::exception, so
// main needs its own handler, which prints the message followed by the whole usage text and
// returns 2.
struct Usage {
  std::string what;
};

// A value the server could not use: refused with what it takes, and nothing is changed.
struct Refusal {
  // Completes a message to which main adds the command's name. Unlike Usage it is shown without
  // the usage text, because the command was well formed and just a value was turned down.
  std::string what;
};

// A mail address as the mail server takes it: one @, something on each side, no blanks or separators.
bool IsMailAddress(const std::string& text) {
  // Empty text finds no @ and is refused on the next line, so the calls to back() and text[at + 1]
  // further down have a character to look at.
  const size_t at = text.find('@');
  if (at == 0 || at == std::string::npos || at + 1 >= text.size() || text.find('@', at + 1) != std::string::npos)
    return false;
  // The characters are read as unsigned so that the bytes of non-ASCII UTF-8 letters, 0x80 and
  // above, are not taken for control characters by the comparison with the blank.
  for (unsigned char c : text)
    if (c <= ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == 0x7f) return false;
  return text.back() != '.' && text[at + 1] != '.';
}

// A list of addresses separated by ";", as the mails' recipients are.
bool IsMailAddressList(const std::string& text) {
  // Walks from separator to separator. "a@b; c@d" gives "a@b" from offset 0 and " c@d" from offset
  // 4, whose blank is trimmed before the check.
  size_t start = 0;
  while (true) {
    const size_t end = text.find(';', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    // One bad part refuses the whole list. An empty part is bad too, so "a@b;" fails on the empty
    // text after the separator, and so does an empty value; a field is emptied with --null
    // instead.
    if (!IsMailAddress(part)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// True when the whole text is one number that fits a long long. std::stoll stops quietly at the
// first foreign character, so the position it reports is compared with the length: "12x" stops at
// 2 of 3 and is refused. Callers may use out after true only.
bool ParseWhole(const std::string& text, long long& out) {
  if (text.empty()) return false;
  size_t pos = 0;
  try {
    out = std::stoll(text, &pos);
  } catch (...) {
    // std::stoll throws both for text without a number and for one out of range; here both simply
    // mean "not a number".
    return false;
  }
  return pos == text.size();
}

// Removes every `flag` from the arguments; true when there was one.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  // std::remove moves the kept arguments to the front in their order and returns where they end;
  // the erase below then drops the leftovers. This changes the caller's vector, which is why the
  // commands using it take their arguments by value.
  const auto end = std::remove(args.begin(), args.end(), flag);
  const bool found = end != args.end();
  args.erase(end, args.end());
  return found;
}

// The trunks' link types the server starts a link device for, and 0 for a trunk without one.
const std::vector<std::pair<int, const char*>>& LinkTypes() {
  // CheckField both tests LinkType against this list and builds its refusal text from it, so a
  // type added here is accepted and explained at once.
  static const std::vector<std::pair<int, const char*>> types = {
      {0, "no link (the far side registers or is reached by address)"},
      {11, "SIP link that registers at the provider"},
      {12, "SIP link without registration"},
      {13, "public SIP link"},
      {14, "SIP line manager"}};
  return types;
}

std::string Narrow(const std::wstring& s) { return ToUtf8(s); }
std::wstring Wide(const std::string& s) { return FromUtf8(s); }

// A secret given as "-" comes from standard input (so it never shows in the process list).
std::wstring SecretArg(const std::string& value) {
  // Any other value is taken literally. Each "-" reads one further line, so "--sip-password -
  // --pin -" takes the SIP password from the first line and the PIN from the second, in the order
  // of the options.
  if (value != "-") return Wide(value);
  std::string line;
  std::getline(std::cin, line);
  // getline removes the line feed only; input with CRLF line ends would otherwise leave a carriage
  // return inside the secret. At the end of input the line is empty, and so is the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Wide(line);
}

// Maps a word of the dump command to a table of the store. The columns have to be field names of
// that table, since Dump uses them both as header and to fetch the cells.
struct DumpKind {
  const char* name;
  const char* table;
  std::vector<const char*> columns;  // default columns; empty: all
};

// "items" is absent on purpose of the lookup: Dump answers it before it searches here, because its
// rows do not come from ReadTable. Only users and trunks have a chosen set of columns.
const std::vector<DumpKind>& DumpKinds() {
  static const std::vector<DumpKind> kinds = {
      {"users", "Users",
       {"UserID", "Name", "DisplayName", "SIPUserID", "SIPPassword", "TarvoPassword", "ZanduPin", "LocationID",
        "Locked", "CallPermission"}},
      {"groups", "Groups", {}},
      {"members", "GroupMembers", {}},
      {"trunks", "Port",
       {"PortID", "Name", "Enabled", "PortBundleType", "SIPUserID", "SIPPassword", "SIPRealm", "LocationID",
        "MaxCalls", "MaxIncommingCalls", "MaxOutgoingCalls", "LinkType"}},
      {"publicnumbers", "PortRoutedNumbers", {}},
      {"trunkgroups", "TrunkGroups", {}},
      {"grouptrunks", "TrunkGroupPorts", {}},
      {"routes", "RoutingRecords", {}},
      {"locations", "Locations", {}},
      {"prefixes", "LocationPublicAccessPrefixes", {}},
      {"numbers", "InternalNumbers", {}},
      {"mobiles", "UserMobileNumbers", {}},
      {"profiles", "NumberFormatProfiles", {}},
      {"replacements", "NumberFormatReplacements", {}},
      {"globals", "GlobalConfig", {}},
      {"accounts", "UserNTAccounts", {}},
      {"relations", "SignalRelations", {}},
      {"phonebook", "PhoneBook", {}},
      {"firmware", "Firmware", {}},
      {"files", "Files", {}},
      {"devices", "CurrentUserDevices", {}},
      {"portdevices", "CurrentPortDevices", {}},
      {"phonecalls", "UserPhoneCalls", {}},
      {"redialitems", "RedialItems", {}},
      {"callbacks", "UserPhoneCallbackRequests", {}},
      {"lcrrates", "LcrRates", {}},
  };
  return kinds;
}

// Prints left-aligned columns two blanks apart. A row may be shorter than the header but not
// longer, because the widths are indexed by the row's cells and there is one width per header
// cell.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  // Pads every cell except the last, so lines carry no trailing blanks. With a column 6 wide, the
  // cell "12" is followed by 6 - 2 + 2 = 6 blanks. The unsigned subtraction cannot wrap, as each
  // width is the maximum over header and rows.
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
      s += cells[i];
      if (i + 1 < cells.size()) s += std::string(width[i] - cells[i].size() + 2, ' ');
    }
    std::cout << s << "\n";
  };
  line(header);
  for (auto& r : rows) line(r);
}

// Each public command method checks its arguments, does its work and returns the exit code 0;
// trouble leaves it as an exception that main turns into a message and a code. Init, Copy and Load
// hand the paths to Admin, while the other commands work through the one manager that Manager()
// sets up on first use.
class Tool {
public:
  explicit Tool(Admin::StorePaths paths) : paths_(std::move(paths)) {}

  // Commands that only read open the store read-only: they neither write nor leave files behind.
  CMLibManager& Manager(bool readOnly = false) {
    // The set-up runs on the first call, and that call decides the mode: once the manager is open,
    // readOnly is ignored. A command that writes must therefore call Manager() before helpers such
    // as CheckField or DefaultLocation, which ask for a read-only one.
    if (manager_.IsNull() || !opened_) {
      // A PostgreSQL URI is passed on as it is; anything else is a path and gets the prefix, so
      // cds/store.db becomes file:cds/store.db.
      manager_.set_WSBaseUrl(Admin::IsPostgresStore(paths_.database) ? Wide(paths_.database)
                                                                      : L"file:" + Wide(paths_.database));
      manager_.set_KeyFilePath(paths_.key);
      manager_.set_ClientTimeoutEnabled(true);
      manager_.set_ReadOnly(readOnly);
      opened_ = true;
    }
    return manager_;
  }


  int Init(const std::vector<std::string>& args) {
    // The arguments are all checked before the store is created, so a mistyped option leaves
    // nothing behind.
    bool demo = false;
    for (auto& a : args) {
      if (a == "--demo") demo = true;
      else throw Usage{"init takes only --demo"};
    }
    Admin::CreateStore(paths_);
    // The seed needs the store and key that CreateStore has just made. If loading fails, the
    // exception skips the success message below, but the store already exists.
    if (demo) Admin::LoadSeed(paths_, Admin::DemoSeed(), "demo.sql");
    // The masked form is printed because a PostgreSQL URI can carry a password.
    std::cout << "created " << Admin::MaskedStoreConnection(paths_.database)
              << (demo ? " with the demo configuration" : "") << "\n";
    return 0;
  }

  int Copy(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--to") throw Usage{"copy takes --to and the target's connection text"};
    // Turns the connection text into the same form that main gives paths_.database, so that source
    // and target reach CopyStore alike.
    const std::string target = Admin::StoreDatabase(args[1]);
    Admin::CopyStore(paths_, target);
    std::cout << "copied " << Admin::MaskedStoreConnection(paths_.database) << " to "
              << Admin::MaskedStoreConnection(target) << "\n";
    return 0;
  }

  int Load(const std::vector<std::string>& args) {
    if (args.size() != 1) throw Usage{"load takes one file"};
    // A failure leaves as an exception, so the message below appears only after the load has
    // returned.
    Admin::LoadSeedFile(paths_, args[0]);
    std::cout << "loaded " << args[0] << "\n";
    return 0;
  }

  int Dump(const std::vector<std::string>& args) {
    // The order is fixed: --all counts only as the second argument, and "dump --all users" is a
    // usage error.
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--all"))
      throw Usage{"dump takes what to dump and optionally --all"};
    bool all = args.size() == 2;
    // Configuration items have their own reader and four fixed columns; --all is accepted here but
    // changes nothing.
    if (args[0] == "items") {
      PrintTable({"ServerName", "GroupName", "Name", "Value"}, Admin::ReadConfigItems(Manager(true)));
      return 0;
    }
    // Stays null when the word is no known name, and the word is then tried as a table name. The
    // comparison is exact: "users" finds the entry with its ten chosen columns, while "Users" is
    // taken as the table and shows all its fields.
    const DumpKind* kind = nullptr;
    for (auto& k : DumpKinds())
      if (args[0] == k.name) kind = &k;
    const std::string table = kind ? kind->table : args[0];
    std::vector<std::string> header = Admin::TableFields(table);
    // An empty field list means there is no such table. This is settled before the store is
    // opened.
    if (header.empty()) throw Usage{"nothing called '" + args[0] + "' to dump"};
    // The short column list applies only to a known name without --all that has one; in the other
    // cases the header keeps every field of the table.
    if (kind && !all && !kind->columns.empty()) header.assign(kind->columns.begin(), kind->columns.end());
    std::vector<std::vector<std::string>> out;
    for (auto& e : Admin::ReadTable(Manager(true), table)) {
      std::vector<std::string> cells;
      // A null field shows as "-", which keeps it apart from a field holding empty text. Cells
      // follow the header's order, as PrintTable expects.
      for (auto& h : header) cells.push_back(e.IsFieldNull(Wide(h)) ? "-" : Narrow(e.GetFieldText(Wide(h))));
      out.push_back(cells);
    }
    PrintTable(header, out);
    return 0;
  }

  int SetGlobal(std::vector<std::string> args) {
    const bool force = TakeFlag(args, "--force");
    if (args.size() != 2) throw Usage{"set-global takes a name and a value"};
    // Fetching the record first opens the store for writing. CheckField may open it read-only to
    // look up hold music, and if that came first the update below would run on a read-only
    // manager.
    CMGlobalConfigEntry g = Manager().GetGlobalConfigEnum().GetCurrentObject();
    if (!force) CheckField("GlobalConfig", args[0], args[1]);
    SetField(g, args[0], args[1]);
    g.Update(true);
    // Names the setting but not its value, which may be a secret.
    std::cout << "set " << args[0] << "\n";
    return 0;
  }

  int AddUser(const std::vector<std::string>& args) {
    if (args.empty()) throw Usage{"add-user takes a name"};
    // This comes first so that the store is opened for writing before CheckField, DefaultLocation
    // or LocationList ask for a read-only manager.
    SUsers::CMUserEnum users = Manager().GetUserEnum();
    // The user is built up in memory and handed to the store only at the end, so a bad option or a
    // refused value halfway through adds nothing.
    CMUserEntry u = CMUserEntry::New();
    u.set_Name(Wide(args[0]));
    u.set_ShortName(Wide(args[0]));
    std::string location;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& opt = args[i];
      // Every option here takes a value, so this is checked once, before the option is recognised.
      // An unknown option at the very end is thus reported as needing a value.
      if (i + 1 >= args.size()) throw Usage{opt + " needs a value"};
      // Steps over the value, so that a value is never read as the next option, even if it starts
      // with two dashes.
      const std::string& v = args[++i];
      if (opt == "--sip-user") u.set_SIPUserID(Wide(v)), u.set_SIPUserName(Wide(v));
      else if (opt == "--sip-password") u.set_SIPPassword(SecretArg(v));
      else if (opt == "--password") u.set_TarvoPassword(SecretArg(v));
      else if (opt == "--pin") u.set_ZanduPin(SecretArg(v));
      else if (opt == "--location") location = v;
      else if (opt == "--display") u.set_DisplayName(Wide(v));
      else if (opt == "--email") CheckField("Users", "EMail", v), u.set_EMail(Wide(v));
      else if (opt == "--number") {
        // Numbers are attached to the user's own collection, without a user id, because the user
        // has not been stored yet.
        CMInternalNumberEntry n = CMInternalNumberEntry::New();
        n.set_Number(Wide(v));
        // The count before adding is the next free position: the first --number gets 0, the second
        // 1.
        n.set_Position(u.get_InternalNumberEntryCollection().get_Count());
        u.get_InternalNumberEntryCollection().Add(n);
      } else if (opt == "--mobile") {
        CMMobileNumberEntry n = CMMobileNumberEntry::New();
        n.set_MIN(Wide(v));
        u.get_MobileNumberEntryCollection().Add(n);
      } else {
        throw Usage{"unknown option " + opt};
      }
    }
    // A user without a location can neither call nor be called: the store's default location unless
    // one is named.
    if (location.empty()) {
      // An empty --location ends up here as well, the same as none given.
      location = DefaultLocation();
      if (location.empty())
        throw Refusal{"the store marks no location as default, so " + args[0] +
                      " needs --location ID (a user without a location can neither call nor be called); " +
                      LocationList()};
    } else {
      // A location named by hand must exist in the store; the default one was just read from it
      // and needs no check.
      CheckField("Users", "LocationID", location);
    }
    // Set as text because both ways above yield the id as text.
    u.SetFieldText(L"LocationID", Wide(location));
    users.get_PrimaryCollection().Add(u);
    users.Update();
    std::cout << "added user " << args[0] << " (id " << u.get_UserID() << ", location " << location << ")\n";
    return 0;
  }

  // Kind 1 is the search by name, the same number that Query maps "name" to. It opens the store
  // for writing, so callers that change something can use CheckField afterwards.
  CMUserEntry UserByName(const std::string& name) {
    CMUserPrimaryCollection users(true);
    return Manager().GetTarvoServerFacade().AddUserByGenericString(users, 1, Wide(name), false);
  }

  int SetUser(std::vector<std::string> args) {
    const bool force = TakeFlag(args, "--force");
    if (args.size() != 3) throw Usage{"set-user takes a user, a field and a value"};
    // The lookup comes before the check on purpose: it opens the store for writing, whereas
    // CheckField asks for a read-only manager when it looks at the locations.
    CMUserEntry u = UserByName(args[0]);
    if (!force) CheckField("Users", args[1], args[2]);
    SetField(u, args[1], args[2]);
    u.Update(true);
    std::cout << "set " << args[1] << " of " << args[0] << "\n";
    return 0;
  }

  int SetTrunk(std::vector<std::string> args) {
    const bool force = TakeFlag(args, "--force");
    if (args.size() != 3) throw Usage{"set-trunk takes a trunk, a field and a value"};
    CMPortPrimaryCollection ports(true);
    // As in SetUser, finding the record first opens the store for writing before CheckField may
    // read from it.
    CMPortEntry trunk = Manager().GetTarvoServerFacade().AddPortWithH323Alias(ports, Wide(args[0]));
    if (!force) CheckField("Port", args[1], args[2]);
    SetField(trunk, args[1], args[2]);
    trunk.Update(true);
    std::cout << "set " << args[1] << " of trunk " << args[0] << "\n";
    return 0;
  }

  int DelUser(const std::vector<std::string>& args) {
    if (args.size() != 1) throw Usage{"del-user takes a user"};
    UserByName(args[0]).Delete();
    std::cout << "deleted user " << args[0] << "\n";
    return 0;
  }

  int AddNumber(const std::vector<std::string>& args) {
    if (args.size() != 2) throw Usage{"add-number takes a user and a number"};
    // The user is already stored, so the number is added through the store's own list of numbers
    // and tied to him by his id, not through his collection as in AddUser.
    CMUserEntry u = UserByName(args[0]);
    SInternalNumbers::CMInternalNumberEnum numbers = Manager().GetInternalNumberEnum();
    CMInternalNumberEntry number = CMInternalNumberEntry::New();
    number.set_Number(Wide(args[1]));
    number.set_UserID(u.get_UserID());
    // Appends after the numbers the user has: with two of them, at positions 0 and 1, the new one
    // gets 2.
    number.set_Position(u.get_InternalNumberEntryCollection().get_Count());
    numbers.get_PrimaryCollection().Add(number);
    numbers.Update();
    std::cout << "added number " << args[1] << " to " << args[0] << "\n";
    return 0;
  }

  int PutFile(const std::vector<std::string>& argv) {
    // Collects what is not an option. Names and options may be mixed in any order; the number of
    // plain arguments is checked after the loop.
    std::vector<std::string> args;
    std::string scopeText, user, category, description;
    bool force = false;
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--force") {
        force = true;
      } else if (a == "--scope" || a == "--user" || a == "--category" || a == "--description") {
        // The nested conditional below picks which of the four strings receives the value, so an
        // option given twice keeps the last one.
        if (i + 1 >= argv.size()) throw Usage{a + " needs a value"};
        (a == "--scope" ? scopeText : a == "--user" ? user : a == "--category" ? category : description) = argv[++i];
      } else if (a.rfind("--", 0) == 0) {
        // Only a leading double dash makes an unknown option; text such as "-x" counts as a plain
        // argument.
        throw Usage{"unknown option " + a};
      } else {
        args.push_back(a);
      }
    }
    if (args.size() != 2 || scopeText.empty()) throw Usage{"put-file takes a name, a file and --scope"};
    static const std::map<std::string, int> scopes = {{"user", SFiles::User}, {"userdefault", SFiles::UserDefault},
                                                      {"global", SFiles::Global}, {"systemdefault", SFiles::SystemDefault}};
    // The map's keys are lower case, so the scope is accepted in any case: "UserDefault" and
    // "userdefault" are the same.
    std::string lower = scopeText;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto scope = scopes.find(lower);
    if (scope == scopes.end()) throw Usage{"unknown scope " + scopeText};
    // A user is required for scope User and refused for the others, so a file can neither lack its
    // owner nor get one that its scope has no use for.
    if (scope->second == SFiles::User && user.empty()) throw Usage{"a file of scope User needs --user"};
    if (scope->second != SFiles::User && !user.empty()) throw Usage{"--user goes only with scope User"};
    if (category.empty()) {
      const std::string& name = args[0];
      // The name must be longer than the ending, so ".vbs" alone is no script. "Main.VBS" is one,
      // since the last four characters are lowered before the comparison.
      const bool script = name.size() > 4 && Narrow(Lower(Wide(name.substr(name.size() - 4)))) == ".vbs";
      category = script ? "CallRoutingScripts" : "Other";
    }
    std::string bytes, error;
    // The file is read and checked before the store is opened, so an unreadable file or a refused
    // script leaves the store untouched.
    if (!Tools::ReadRegularFile(args[1], bytes, error)) throw CMException("cannot read " + error);
    // Compared without regard to case, so a script gets the check whether its category was derived
    // from the name or typed by hand in another spelling.
    if (Lower(Wide(category)) == Lower(Wide(kRoutingScriptCategory)) && !force) {
      const std::string problem = RoutingScriptProblem(bytes);
      if (!problem.empty())
        throw Refusal{args[1] + ": " + problem + "; nothing stored (--force stores it anyway, e.g. a file that "
                      "only other scripts include)"};
    }
    std::vector<unsigned char> content(bytes.begin(), bytes.end());
    // 0 stands for no user. With a user the lookup opens the store for writing, as does the
    // Manager() call below without one.
    const int userId = user.empty() ? 0 : UserByName(user).get_UserID();
    CMSGuid id = Manager().GetFilesFacade().AddTarvoFile(Wide(args[0]), scope->second, Wide(category), userId,
                                                        Wide(description), content, true);
    std::cout << "stored " << args[0] << " (" << content.size() << " bytes, scope " << scopeText
              << (user.empty() ? "" : ", user " + user) << ", id " << Narrow(id.ToString()) << ")\n";
    return 0;
  }

  // Used for comparing names without regard to case. towlower follows the current C locale.
  static std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  }

  int Query(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Usage{"query takes what to ask"};
    std::vector<std::string> args;
    // Without options the caller is id 0 of type 0; --trunk switches the type to 1, which makes
    // the id that of a trunk.
    int caller = 0, callerType = 0;
    std::string cli;
    for (size_t i = 1; i < argv.size(); ++i) {
      // An option that stands last without its value falls through to the plain arguments, and the
      // count checks below then reject the query. An id that is no number makes std::stoi throw,
      // which main reports with exit code 1.
      if (argv[i] == "--caller" && i + 1 < argv.size()) caller = std::stoi(argv[++i]);
      else if (argv[i] == "--trunk") callerType = 1;
      else if (argv[i] == "--cli" && i + 1 < argv.size()) cli = argv[++i];
      else args.push_back(argv[i]);
    }
    // Queries only read, so the store is opened read-only.
    CMTarvoServerFacade f = Manager(true).GetTarvoServerFacade();
    const std::string& what = argv[0];
    // Each query also tests its number of arguments. A wrong count or an unknown option left in
    // args matches no branch and ends as "unknown query".
    if (what == "owner" && args.size() == 1) {
      int hits = 0;
      bool own = false;
      auto owners = f.GetMatchingNumberOwners(caller, callerType, Wide(args[0]), true, true, true, hits, own);
      std::cout << "possible hits: " << hits << ", own number: " << (own ? "yes" : "no") << "\n";
      std::vector<std::vector<std::string>> rows;
      for (int i = 0; i < owners.get_Count(); ++i) rows.push_back(Cells(owners.get_Item(i)));
      // The header comes from a fresh entry and not from the first row, so it is printed even when
      // nothing was found.
      PrintTable(FieldNames(CMNumberOwnerListEntry::New()), rows);
    } else if (what == "route" && args.size() == 1) {
      int hits = 0, prefixes = 0;
      std::wstring matched;
      auto records = f.GetMatchingRoutedNumberEntries(Wide(args[0]), L"", caller, callerType, L"", CMSDateTime::Now(),
                                                      false, hits, prefixes, matched);
      std::cout << "hits: " << hits << ", prefixes: " << prefixes << ", matched: " << Narrow(matched) << "\n";
      std::vector<std::vector<std::string>> rows;
      for (int i = 0; i < records.get_Count(); ++i) rows.push_back(Cells(records.get_Item(i)));
      PrintTable(FieldNames(CMMatchingRoutedNumberEntry::New()), rows);
    } else if (what == "ports" && args.size() == 2) {
      // The facade takes the trunk group first and the called number last, with the caller's
      // number before it; both numbers are text, so swapping them would still compile.
      auto sel = f.GetPortSelection(std::stoi(args[0]), caller, callerType, Wide(cli), Wide(args[1]));
      std::vector<std::vector<std::string>> rows;
      for (int i = 0; i < sel.get_Count(); ++i) rows.push_back(Cells(sel.get_Item(i)));
      PrintTable(FieldNames(CMPortSelectionEntry::New()), rows);
    } else if (what == "public" && args.size() == 1) {
      bool partial = false;
      bool own = f.IsPublicNumberConfiguredOnTrunk(Wide(args[0]), partial);
      std::cout << "own: " << (own ? "yes" : "no") << ", may become one: " << (partial ? "yes" : "no") << "\n";
    } else if (what == "user" && args.size() == 2) {
      // The numbers select the kind of search in AddUserByGenericString. "id" and "login" are
      // missing here because they have their own methods, for a number and a GUID.
      static const std::map<std::string, int> kinds = {{"name", 1}, {"sip", 2}, {"h323", 4}, {"pin", 6},
                                                       {"mac", 7},  {"min", 12}};
      CMUserPrimaryCollection users(true);
      CMUserEntry u;
      if (args[0] == "id") u = f.AddUserByUserID(users, std::stoi(args[1]), false);
      else if (args[0] == "login") u = f.AddUserByLoginId(users, CMSGuid::Parse(Wide(args[1])), false);
      else if (kinds.count(args[0])) u = f.AddUserByGenericString(users, kinds.at(args[0]), SecretArg(args[1]), false);
      else throw Usage{"unknown kind of user query " + args[0]};
      std::vector<std::vector<std::string>> rows{Cells(u)};
      PrintTable(FieldNames(CMUserEntry::New()), rows);
    } else {
      throw Usage{"unknown query"};
    }
    return 0;
  }

private:
  // The location marked default, empty when the store marks none.
  std::string DefaultLocation() {
    // The first marked location wins. The mark is compared as text, and null, "0" and "false" in
    // any case all count as not marked.
    for (auto& e : Admin::ReadTable(Manager(true), "Locations"))
      if (!e.IsFieldNull(L"IsDefault") && e.GetFieldText(L"IsDefault") != L"0" && Narrow(Lower(e.GetFieldText(L"IsDefault"))) != "false")
        return Narrow(e.GetFieldText(L"LocationID"));
    return std::string();
  }

  // Completes a refusal with what the user could have typed, for example "the store's locations: 1
  // (Home), 2 (Office)", or with what to do when there are none.
  std::string LocationList() {
    std::string list;
    for (auto& e : Admin::ReadTable(Manager(true), "Locations"))
      list += (list.empty() ? "" : ", ") + Narrow(e.GetFieldText(L"LocationID")) + " (" + Narrow(e.GetFieldText(L"Name")) + ")";
    return list.empty() ? "the store has no locations yet: load one first (tarvo-cds load FILE)"
                        : "the store's locations: " + list;
  }

  // The value of a field the server reads, refused when the server could not use it. Fields not
  // listed here are checked only for their type, by the store.
  void CheckField(const std::string& table, const std::string& field, const std::string& value) {
    // Clearing a field is let through without any check here; SetField later turns the same word
    // into a null.
    if (value == "--null") return;
    // The field is compared in lower case, so "smtpport" is checked like "SmtpPort". The table
    // name comes from the code and must be spelled exactly.
    const std::string f = Narrow(Lower(Wide(field)));
    long long number = 0;
    // Both limits are allowed values. The range is looked at only after the text parsed as a whole
    // number, so for SmtpPort both "25x" and "70000" are refused with the same text.
    auto whole = [&](long long low, long long high, const std::string& what) {
      if (!ParseWhole(value, number) || number < low || number > high)
        throw Refusal{field + " " + value + " refused: " + what};
    };
    if (table == "Users" && f == "email") {
      // A user's EMail may hold several addresses, while the voicemail sender below has to be a
      // single one.
      if (!IsMailAddressList(value))
        throw Refusal{"EMail \"" + value + "\" refused: it takes a mail address such as frank@example.com "
                      "(several separated by \";\")"};
    } else if (table == "GlobalConfig" && f == "voicemailsenderaddress") {
      if (!IsMailAddress(value))
        throw Refusal{field + " \"" + value + "\" refused: it takes a mail address such as pbx@example.com"};
    } else if (table == "Users" && (f == "maxvoicemailreclen" || f == "fwdonnoanswertimeout")) {
      // The upper limit is the largest signed 32-bit integer.
      whole(0, 2147483647, "it takes 0 or more (" +
                               std::string(f == "maxvoicemailreclen" ? "seconds of a voicemail recording, 0: no recording"
                                                                     : "milliseconds before forwarding") + ")");
    } else if (table == "Port" && (f == "maxcalls" || f == "maxincommingcalls" || f == "maxoutgoingcalls")) {
      whole(0, 2147483647, "it takes a number of calls, 0 or more");
    } else if (table == "Users" && f == "secondcallenabled") {
      whole(0, 1, "it takes 1 (a second call rings as call waiting) or 0 (the caller hears busy)");
    } else if (table == "GlobalConfig" && f == "smtpport") {
      whole(1, 65535, "it takes a port from 1 to 65535");
    } else if (table == "Port" && f == "linktype") {
      std::string valid;
      // Searches and collects the accepted types in one pass: a match returns at once, and only
      // when the list is exhausted is the collected text used for the refusal.
      for (const auto& [type, meaning] : LinkTypes()) {
        if (ParseWhole(value, number) && number == type) return;
        valid += (valid.empty() ? "" : ", ") + std::to_string(type) + " " + meaning;
      }
      throw Refusal{"LinkType " + value + " refused: it takes " + valid};
    } else if (f == "locationid" && (table == "Users" || table == "Port")) {
      // The ids are compared as text, so "01" does not match location 1.
      for (auto& e : Admin::ReadTable(Manager(true), "Locations"))
        if (Narrow(e.GetFieldText(L"LocationID")) == value) return;
      throw Refusal{"location " + value + " refused: the store has no such location; " + LocationList()};
    } else if (table == "GlobalConfig" && f == "holdmusicfile") {
      CheckHoldMusic(value);
    }
  }

  // The hold music as the server finds it: a file of the store's hold music or announcements (the name
  // without a folder), or an absolute path of this machine.
  void CheckHoldMusic(const std::string& value) {
    // An absolute path bypasses the store: it is enough that the file can be read on the machine
    // where this command runs.
    if (!value.empty() && value[0] == '/') {
      std::string bytes, error;
      if (Tools::ReadRegularFile(value, bytes, error)) return;
      throw Refusal{"HoldMusicFile " + value + " refused: cannot read " + error};
    }
    // Keeps what follows the last slash or backslash, so music/hold.wav is looked up as hold.wav;
    // a name without either is used whole.
    const std::string name = value.substr(value.find_last_of("\\/") == std::string::npos ? 0 : value.find_last_of("\\/") + 1);
    static const std::vector<std::wstring> categories = {L"HoldMusic", L"Announcements", L"SystemAnnouncements"};
    SFiles::CMFileListPrimaryCollection files =
        Manager(true).GetFilesFacade().GetFileList(Wide(name), 2147483647, categories, 0, true);
    if (files.get_Count() > 0) return;
    std::string known;
    // Reached only when nothing matched. It gathers the names of the files in the same three
    // categories, so the message offers just those that the lookup would consider.
    for (auto& e : Admin::ReadTable(Manager(true), "Files")) {
      const std::string category = Narrow(e.GetFieldText(L"Category"));
      if (std::find(categories.begin(), categories.end(), Wide(category)) == categories.end()) continue;
      known += (known.empty() ? "" : ", ") + Narrow(e.GetFieldText(L"Name"));
    }
    throw Refusal{"HoldMusicFile " + value + " refused: the store holds no hold music or announcement of that name (" +
                  (known.empty() ? std::string("it holds none; store one with put-file NAME FILE --scope Global "
                                               "--category HoldMusic")
                                 : "it holds " + known) + ")"};
  }

  static void SetField(CMEntry& e, const std::string& field, const std::string& value) {
    // The word --null is taken before anything else, so it clears secret and plain fields alike.
    if (value == "--null") {
      e.SetFieldNull(Wide(field));
      return;
    }
    // Only secret fields read "-" from standard input; in any other field a "-" is stored as it
    // stands. The table name is asked of the entry, so this one method serves global settings,
    // users and trunks.
    bool secret = Admin::IsSecretField(Narrow(e.GetTableName()), field);
    e.SetFieldText(Wide(field), secret ? SecretArg(value) : Wide(value));
  }

  // Gives the names in the order of GetFieldNames, the same order Cells uses, so header and rows
  // match column by column.
  static std::vector<std::string> FieldNames(const CMEntry& e) {
    std::vector<std::string> out;
    for (auto& f : e.GetFieldNames()) out.push_back(Narrow(f));
    return out;
  }

  // One row for PrintTable, with "-" for a null field as in Dump.
  static std::vector<std::string> Cells(const CMEntry& e) {
    std::vector<std::string> out;
    for (auto& f : e.GetFieldNames()) out.push_back(e.IsFieldNull(f) ? "-" : Narrow(e.GetFieldText(f)));
    return out;
  }

  Admin::StorePaths paths_;
  // To be reached through Manager() only, which gives it the database, key and mode before first
  // use.
  CMLibManager manager_;
  bool opened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Starts from the default database and key; the options below replace one or both.
  Admin::StorePaths paths = Admin::DefaultPaths();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string store, db;
  // The store's options may stand before or after the command.
  for (size_t i = 0; i + 1 < args.size();) {
    // Takes out the option together with its value and does not advance, because the next argument
    // has moved to this place: "--db a.db dump users" leaves "dump users". An option without a
    // value at the very end stays and reaches the command. Given twice, the last one counts.
    if (args[i] == "--db" || args[i] == "--key" || args[i] == "--store") {
      (args[i] == "--db" ? db : args[i] == "--key" ? paths.key : store) = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  // Answered before the store is worked out, so help does not depend on a valid configuration.
  // Asking for help returns 0, giving no command returns 2.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  std::string command = args[0];
  args.erase(args.begin());
  try {
    if (!store.empty() && !db.empty()) throw Usage{"give either --store or --db"};
    // --db is a plain path and is used as given, while --store and the configured setting are
    // connection texts that StoreDatabase has to translate. The setting is consulted only when
    // neither option is given.
    if (!db.empty()) paths.database = db;
    else paths.database = Admin::StoreDatabase(store.empty() ? Admin::ConfiguredStoreConnection() : store);
  } catch (Usage& u) {
    std::cerr << "tarvo-cds: " << u.what << "\n" << kUsage;
    return 2;
  } catch (CMException& e) {
    std::cerr << "tarvo-cds: " << e.what() << "\n";
    return 2;
  }
  // This only keeps the paths; a store is opened when a command first asks for the manager.
  Tool tool(paths);
  try {
    if (command == "init") return tool.Init(args);
    if (command == "load") return tool.Load(args);
    if (command == "dump") return tool.Dump(args);
    if (command == "set-global") return tool.SetGlobal(args);
    if (command == "add-user") return tool.AddUser(args);
    if (command == "set-user") return tool.SetUser(args);
    if (command == "set-trunk") return tool.SetTrunk(args);
    if (command == "del-user") return tool.DelUser(args);
    if (command == "add-number") return tool.AddNumber(args);
    if (command == "query") return tool.Query(args);
    if (command == "put-file") return tool.PutFile(args);
    if (command == "copy") return tool.Copy(args);
    // Works on the database of call records and not on the configuration store, so it bypasses the
    // tool and returns its own exit codes.
    if (command == "cdrdb-init") return CdrDbInit(args);
    // Thrown inside the try so that an unknown command ends in the same handler as wrong
    // arguments.
    throw Usage{"unknown command " + command};
  } catch (Usage& u) {
    std::cerr << "tarvo-cds: " << u.what << "\n" << kUsage;
    // Code 2 stands for input that was turned down, by Usage or Refusal; code 1 below stands for
    // work that was tried and failed.
    return 2;
  } catch (Refusal& r) {
    std::cerr << "tarvo-cds: " << command << ": " << r.what << "\n";
    return 2;
  } catch (CMException& e) {
    std::cerr << "tarvo-cds: " << e.what() << "\n";
    return 1;
  } catch (std::exception& e) {
    // Catches what the standard library throws, such as std::stoi in Query on text that is no
    // number.
    std::cerr << "tarvo-cds: " << e.what() << "\n";
    return 1;
  }
}
