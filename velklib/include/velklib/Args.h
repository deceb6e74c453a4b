// Program arguments: splitting a command text into words and sorting words into options and
// parameters by an option list such as "h-help.v-verbose.o-output:".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "velklib/Object.h"

namespace Tools {

// The library's message stream (standard error unless a component sets another; null restores it).
std::ostream& GetMessageStream();
void SetMessageStream(std::ostream* stream);

class SArgList : public SObject {
public:
  explicit SArgList(const char* argumentText = nullptr, const char* optionSpec = nullptr,
                    bool optionsFirst = false);
  ~SArgList() override = default;

  void Assign(int argc, char** argv);
  bool SortItems(const char* optionSpec, bool optionsFirst = false);

  // Splits a command text the way the constructor does.
  static std::vector<std::string> SplitArguments(const char* text);

  // Every argument, in order. A bad index is reported and gives an empty text.
  unsigned GetCount() const { return static_cast<unsigned>(items.size()); }
  std::string GetItem(unsigned index) const;
  std::string operator[](unsigned index) const { return GetItem(index); }

  // Parameters: the arguments that are no options (all of them until a optionSpec is applied).
  unsigned GetParameterCount() const { return static_cast<unsigned>(parameterItems.size()); }
  std::string GetParameter(unsigned index) const;

  // Options by short letter, long name or definition index; unknown options count 0.
  unsigned GetOptionCount(char letter) const;
  unsigned GetOptionCount(const std::string& longName) const;
  unsigned GetOptionCountByIndex(unsigned index) const;
  bool HasOption(char letter) const { return GetOptionCount(letter) != 0; }
  bool HasOption(const std::string& longName) const { return GetOptionCount(longName) != 0; }
  // The option's values joined by line feeds, or `def` when the option was not given a value.
  std::string GetOptionString(char letter, const std::string& def = std::string()) const;
  std::string GetOptionString(const std::string& longName, const std::string& def = std::string()) const;
  std::string GetOptionStringByIndex(unsigned index, const std::string& def = std::string()) const;

  virtual void ReportBadIndex(unsigned index) const;
  virtual void ReportUnknownOption(const std::string& option) const;
  virtual void ReportMissingValue(const std::string& option) const;

private:
  enum ValueKind { NoValue, RequiredValue, OptionalValue };

  void ResetSorting();
  void ReadOptionSpec(const char* optionSpec);
  int FindLetter(char letter) const;
  int FindLongName(const std::string& name) const;
  void AddValue(unsigned option, const std::string& value);

  std::vector<std::string> items;
  std::string letters;
  std::vector<std::string> longNames;
  std::vector<unsigned> counts;
  std::vector<std::string> values;
  std::vector<unsigned> parameterItems;
  unsigned startItem = 0;
  std::vector<ValueKind> valueKinds;
  std::vector<bool> hasValue;
};

}  // namespace Tools
