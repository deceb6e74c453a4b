/*
 * Splits a command line into items and sorts these into options with their values and plain
 * parameters. Until SortItems has read an option specification, every item counts as a parameter.
 * The option data sit in parallel arrays that share one index per option, which the lookups by
 * letter or long name return. Mistakes in the command line go to the message stream and don't stop
 * the sorting.
 */
#include "velklib/Args.h"

#include <atomic>
#include <iostream>

namespace Tools {

namespace {

std::atomic<std::ostream*> g_messageStream{nullptr};

// White space of the classic locale, independent of the process locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::ostream& GetMessageStream() {
  std::ostream* stream = g_messageStream.load(std::memory_order_acquire);
  return stream ? *stream : std::cerr;
}

// Keeps the bare pointer, so the stream must live as long as it is set. Null brings std::cerr
// back.
void SetMessageStream(std::ostream* stream) { g_messageStream.store(stream, std::memory_order_release); }

SArgList::SArgList(const char* argumentText, const char* optionSpec, bool optionsFirst) {
  if (argumentText) items = SplitArguments(argumentText);
  ResetSorting();
  if (optionSpec) SortItems(optionSpec, optionsFirst);
}

// Quotes may start inside a word and join it: a"b c"d gives the one word ab cd, and "" gives an
// empty word. A backslash escapes the next character outside quotes only; inside them it is an
// ordinary character.
std::vector<std::string> SArgList::SplitArguments(const char* text) {
  std::vector<std::string> result;
  if (!text) return result;
  const char* p = text;
  for (;;) {
    while (*p && IsBlank(*p)) ++p;
    if (!*p) break;
    std::string word;
    while (*p && !IsBlank(*p)) {
      if (*p == '"' || *p == '\'') {
        // An unterminated quote takes the rest of the text.
        const char quote = *p++;
        while (*p && *p != quote) word += *p++;
        if (*p) ++p;
      } else if (*p == '\\') {
        ++p;
        if (*p) {
          word += *p++;
        } else {
          word += '\\';  // a trailing backslash escapes nothing and stays
        }
      } else {
        word += *p++;
      }
    }
    result.push_back(std::move(word));
  }
  return result;
}

void SArgList::Assign(int argc, char** argv) {
  items.clear();
  if (argc > 0 && argv) {
    for (int i = 0; i < argc; ++i) items.emplace_back(argv[i] ? argv[i] : "");
  }
  ResetSorting();
}

void SArgList::ResetSorting() {
  startItem = 0;
  letters.clear();
  longNames.clear();
  valueKinds.clear();
  counts.clear();
  values.clear();
  hasValue.clear();
  parameterItems.clear();
  for (unsigned i = 0; i < items.size(); ++i) parameterItems.push_back(i);
}

// Each entry is a letter, then optionally a dash and a long name, then a mark for the value.
// "v-verbose.o:--help." gives v or verbose without a value, o with a required one, and help, whose
// letter is stored as a blank. The dot ends a long name that takes no value.
void SArgList::ReadOptionSpec(const char* spec) {
  letters.clear();
  longNames.clear();
  valueKinds.clear();
  const char* p = spec;
  while (*p) {
    letters += (*p == '-') ? ' ' : *p;
    ++p;
    std::string longName;
    if (*p == '-') {
      ++p;
      while (*p && *p != '.' && *p != ':' && *p != ';') longName += *p++;
      if (*p == '.') ++p;
    }
    ValueKind kind = NoValue;
    if (*p == ':') {
      kind = RequiredValue;
      ++p;
    } else if (*p == ';') {
      kind = OptionalValue;
      ++p;
    }
    longNames.push_back(std::move(longName));
    valueKinds.push_back(kind);
  }
  counts.assign(letters.size(), 0);
  values.assign(letters.size(), std::string());
  hasValue.assign(letters.size(), false);
}

int SArgList::FindLetter(char letter) const {
  // The blank stands for a missing letter and must not match.
  if (letter == ' ') return -1;
  for (size_t i = 0; i < letters.size(); ++i)
    if (letters[i] == letter) return static_cast<int>(i);
  return -1;
}

int SArgList::FindLongName(const std::string& name) const {
  if (name.empty()) return -1;
  for (size_t i = 0; i < longNames.size(); ++i)
    if (longNames[i] == name) return static_cast<int>(i);
  return -1;
}

// Repeated values are joined by line feeds: a and then b give "a\nb". hasValue tells an empty
// value from none.
void SArgList::AddValue(unsigned option, const std::string& value) {
  if (hasValue[option]) values[option] += '\n';
  values[option] += value;
  hasValue[option] = true;
}

bool SArgList::SortItems(const char* optionSpec, bool optionsFirst) {
  if (!optionSpec) optionSpec = "";
  // Must be worked out before the old state is wiped below. With optionsFirst a repeated call
  // resumes behind the last parameter: if -a and -b take no value, -a f1 f2 -b f3 first stops at
  // -b, and the next call starts there.
  size_t pos = letters.empty() ? startItem : 0;
  if (optionsFirst && !letters.empty() && !parameterItems.empty()) pos = parameterItems.back() + 1;

  ReadOptionSpec(optionSpec);
  parameterItems.clear();

  bool allParameters = false;
  for (; pos < items.size(); ++pos) {
    const std::string& arg = items[pos];
    if (allParameters) {
      parameterItems.push_back(static_cast<unsigned>(pos));
      continue;
    }
    if (arg == "--") {
      allParameters = true;
      continue;
    }
    // A lone dash or an empty item is a parameter.
    if (arg.size() < 2 || arg[0] != '-') {
      parameterItems.push_back(static_cast<unsigned>(pos));
      continue;
    }
    if (optionsFirst && !parameterItems.empty()) break;

    if (arg[1] == '-') {
      int option = FindLongName(arg.substr(2));
      if (option < 0) {
        ReportUnknownOption(arg);
        continue;
      }
      ++counts[option];
      // A long option takes the next item even when its value is optional or that item starts with
      // a dash.
      if (valueKinds[option] != NoValue) {
        if (pos + 1 < items.size()) {
          AddValue(option, items[++pos]);
        } else {
          ReportMissingValue(arg);
        }
      }
      continue;
    }

    // Letters can be bundled: in -vofile, v without a value is counted and o takes "file". At the
    // end of the item a required value comes from the next item, while an optional one becomes
    // empty and leaves the next item alone.
    for (size_t i = 1; i < arg.size(); ++i) {
      int option = FindLetter(arg[i]);
      if (option < 0) {
        ReportUnknownOption(arg);
        continue;
      }
      ++counts[option];
      if (valueKinds[option] == NoValue) continue;
      if (i + 1 < arg.size()) {
        AddValue(option, arg.substr(i + 1));
      } else if (valueKinds[option] == OptionalValue) {
        AddValue(option, std::string());
      } else if (pos + 1 < items.size()) {
        AddValue(option, items[++pos]);
      } else {
        ReportMissingValue(arg);
      }
      // The value has used up the rest of the item.
      break;
    }
  }
  return !parameterItems.empty();
}

std::string SArgList::GetItem(unsigned index) const {
  if (index >= items.size()) {
    ReportBadIndex(index);
    return std::string();
  }
  return items[index];
}

// parameterItems holds positions in items, so the index counts parameters and skips options.
std::string SArgList::GetParameter(unsigned index) const {
  if (index >= parameterItems.size()) {
    ReportBadIndex(index);
    return std::string();
  }
  return items[parameterItems[index]];
}

unsigned SArgList::GetOptionCount(char letter) const {
  int option = FindLetter(letter);
  return option < 0 ? 0 : counts[option];
}

unsigned SArgList::GetOptionCount(const std::string& longName) const {
  int option = FindLongName(longName);
  return option < 0 ? 0 : counts[option];
}

unsigned SArgList::GetOptionCountByIndex(unsigned index) const {
  return index < counts.size() ? counts[index] : 0;
}

std::string SArgList::GetOptionString(char letter, const std::string& def) const {
  int option = FindLetter(letter);
  return option < 0 ? def : GetOptionStringByIndex(static_cast<unsigned>(option), def);
}

std::string SArgList::GetOptionString(const std::string& longName, const std::string& def) const {
  int option = FindLongName(longName);
  return option < 0 ? def : GetOptionStringByIndex(static_cast<unsigned>(option), def);
}

// An option given with an empty value returns that, not def.
std::string SArgList::GetOptionStringByIndex(unsigned index, const std::string& def) const {
  if (index >= values.size() || !hasValue[index]) return def;
  return values[index];
}

void SArgList::ReportBadIndex(unsigned index) const {
  GetMessageStream() << "attempt to access undefined argument at index " << index << std::endl;
}

void SArgList::ReportUnknownOption(const std::string& option) const {
  GetMessageStream() << "unknown option \"" << option << "\"\n";
}

void SArgList::ReportMissingValue(const std::string& option) const {
  GetMessageStream() << "option \"" << option << "\" requires argument\n";
}

}  // namespace Tools
