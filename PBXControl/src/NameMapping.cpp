// Names for numbers from the store's phone books, and the match of a leg's own address against a list
// of numbers, number ranges and SIP address patterns.
#include "FsmInternal.h"
#include "cds/Manager.h"

namespace PBXCtl {

using namespace Fsm;

bool SPBXCtlFSM::MapAddrToNameByCds(VkTCL::SAddressParams& address, int user) {
  if (CtlSettings().disableAddressToNameMapping) return false;
  const std::wstring number = address.GetAddress();
  if (!address.GetName().empty() && address.GetName() != number) {
    FSM_TRACE(Tools::TraceInfo, "MapAddrToNameByCds",
              "() number '" << N(number) << "' already mapped to '" << N(address.GetName()) << "'.");
    return true;
  }
  CDS::SCDSManager* cache = Cache();
  if (!cache) return false;
  bool named = false;
  try {
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = cache->GetServerFacade();
    std::wstring userName;
    SConfigStore::STarvoServer::CMNamesByNumberPrimaryCollection names;
    if (user != 0) {
      names = facade.GetNamesByNumber(number, 1, user);
      userName = cache->GetUsrNameByID(user, false);
    } else {
      names = facade.GetNamesByNumber(number, 1);
    }
    const int count = names.get_Count();
    auto mapped = [&](const std::wstring& name, const std::string& middle) {
      if (user != 0)
        FSM_TRACE(Tools::TraceInfo, "MapAddrToNameByCds",
                  "() Mapped number '" << N(number) << "' to: '" << N(name) << "'. " << middle << "Used phonebook of '"
                                       << N(userName) << "'.");
      else
        FSM_TRACE(Tools::TraceInfo, "MapAddrToNameByCds",
                  "() Mapped number '" << N(number) << "' to: " << N(name) << "'. " << middle
                                       << "No user phonebook used for search.");
    };
    if (count == 1) {
      SConfigStore::STarvoServer::CMNamesByNumberEntry entry = names.get_Item(0);
      if (entry.get_IsNameNull()) {
        FSM_TRACE(Tools::TraceWarning, "MapAddrToNameByCds",
                  "() Mapped number '" << N(number) << "' to: ''. Name is NULL.");
      } else {
        address.SetName(entry.get_Name());
        named = true;
        mapped(entry.get_Name(), "");
      }
    } else if (count == 0) {
      if (user != 0)
        FSM_TRACE(Tools::TraceInfo, "MapAddrToNameByCds",
                  "() No name found for number '" << N(number) << "', used phonebook of '" << N(userName) << "'.");
      else
        FSM_TRACE(Tools::TraceInfo, "MapAddrToNameByCds",
                  "() No name found for number '" << N(number) << "' - no user phonebook used for search.");
    } else {
      FSM_TRACE(Tools::TraceInfo3, "MapAddrToNameByCds",
                "() found " << count << " names for called party number '" << N(number) << "' in CDS.");
      for (int i = 0; i < count && !named; ++i) {
        SConfigStore::STarvoServer::CMNamesByNumberEntry entry = names.get_Item(i);
        if (entry.get_IsNameNull()) continue;
        const std::wstring name = entry.get_Name();
        if (!name.empty() && name[0] == L'#') continue;
        address.SetName(name);
        named = true;
        mapped(name, "Used first from " + std::to_string(count) + " matching names. ");
      }
    }
  } catch (const SConfigStore::CMException& e) {
    FSM_TRACE(Tools::TraceError, "MapAddrToNameByCds", "() GetNamesByNumber() raised exception: " << N(e.get_Message()));
  }
  return named;
}

namespace {

bool IsNumberChar(wchar_t c) { return (c >= L'0' && c <= L'9') || c == L'*' || c == L'#' || c == L'+'; }

std::wstring Trimmed(std::wstring s) {
  Tools::SWString t(s);
  t.Trim();
  return t;
}

std::wstring WithoutSip(const std::wstring& lower) { return lower.rfind(L"sip:", 0) == 0 ? lower.substr(4) : lower; }

enum class Match { No, Yes, Malformed };

// One entry of the list against the own address.
Match MatchEntry(const std::wstring& entry, const std::wstring& own) {
  const std::wstring lower = Tools::ToLowerW(entry);
  const bool sip = lower.rfind(L"sip:", 0) == 0;
  const bool at = entry.find(L'@') != std::wstring::npos;
  if (sip || at) {
    const std::wstring pattern = WithoutSip(lower);
    const std::wstring address = WithoutSip(Tools::ToLowerW(own));
    if (!pattern.empty() && pattern[0] == L'*') {
      const std::wstring tail = pattern.substr(1);
      return address.size() >= tail.size() && address.compare(address.size() - tail.size(), tail.size(), tail) == 0
                 ? Match::Yes
                 : Match::No;
    }
    return address == pattern ? Match::Yes : Match::No;
  }
  const size_t dash = entry.find(L'-');
  if (dash == std::wstring::npos) return own == entry ? Match::Yes : Match::No;
  const std::wstring low = Trimmed(entry.substr(0, dash)), high = Trimmed(entry.substr(dash + 1));
  // A bound that is no number would make the string order meaningless.
  for (const std::wstring* bound : {&low, &high}) {
    if (bound->empty()) return Match::Malformed;
    for (wchar_t c : *bound)
      if (!IsNumberChar(c)) return Match::Malformed;
  }
  if (own.size() != low.size() || own.size() != high.size()) return Match::No;
  return low <= own && own <= high ? Match::Yes : Match::No;
}

}  // namespace

bool SPBXCtlFSM::TestForAutoNumber(VkTCL::STclCall* leg, const std::vector<std::wstring>& list,
                                   std::vector<std::wstring>::const_iterator& position) {
  if (!leg) return false;
  VkTCL::SAddressParams own;
  if (leg->GetOwnAddress(own) != 0) {
    FSM_TRACE(Tools::TraceError, "TestForAutoNumber", "() Call " << leg->GetConnectionId() << " has no own address.");
    own = VkTCL::SAddressParams();
  }
  const std::wstring& address = own.GetAddress();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->empty()) continue;
    switch (MatchEntry(*it, address)) {
      case Match::Yes:
        FSM_TRACE(Tools::TraceInfo3, "TestForAutoNumber",
                  "() Call recording: '" << N(address) << "' matches '" << N(*it) << "'.");
        position = it;
        return true;
      case Match::Malformed:
        FSM_TRACE(Tools::TraceWarning, "TestForAutoNumber",
                  "() Call recording: range '" << N(*it) << "' is no range of numbers, entry skipped.");
        break;
      case Match::No:
        break;
    }
  }
  return false;
}

}  // namespace PBXCtl
