/*
 * Checks how a command line becomes options and parameters. Text is first split into words by
 * quotes, backslashes and blanks; a specification such as "o-output:" then sorts the words into
 * counted options, their values and the remaining parameters. Complaints go to the library's
 * message stream, which a capture object redirects, so a test can demand silence or exact wording.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velklib/Args.h"

namespace {

using Tools::SArgList;
using Strings = std::vector<std::string>;

// Routes the library's message stream into a string for one test.
class MessageCapture {
public:
  MessageCapture() { Tools::SetMessageStream(&out); }
  // The library holds a pointer to the member stream, so it must be cleared before that member is
  // destroyed.
  ~MessageCapture() { Tools::SetMessageStream(nullptr); }
  std::string Text() const { return out.str(); }

private:
  std::ostringstream out;
};

Strings Parameters(const SArgList& args) {
  Strings result;
  // The loop stays below the count because an index past the end would write a message into the
  // captured text.
  for (unsigned i = 0; i < args.GetParameterCount(); ++i) result.push_back(args.GetParameter(i));
  return result;
}

TEST(ArgList, SplitsTextIntoArguments) {
  struct Case {
    const char* text;
    Strings words;
  } cases[] = {
      {"a \"b c\" 'd e' f\\ g", {"a", "b c", "d e", "f g"}},
      {"  ", {}},
      {"", {}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"it's\" '\"q\"'", {"it's", "\"q\""}},
      {"\\\"a", {"\"a"}},
      {"a\tb\nc", {"a", "b", "c"}},
      // An unterminated quote takes the rest of the text, blanks included.
      {"run \"C:\\Program Files\\x -v", {"run", "C:\\Program Files\\x -v"}},
      {"'open", {"open"}},
      {"end\\", {"end\\"}},
  };
  // Quotes group characters but do not end a word, so x"y z"w is one word. Each kind of quote is
  // literal inside the other, and a backslash at the very end stays as it is.
  for (const Case& c : cases) EXPECT_EQ(SArgList::SplitArguments(c.text), c.words) << c.text;

  SArgList fromText("p \"q r");
  EXPECT_EQ(Parameters(fromText), (Strings{"p", "q r"}));
}

TEST(ArgList, SortsOptionsWithValues) {
  struct Case {
    const char* text;
    std::string value;
    Strings parameters;
  } cases[] = {
      {"-ofile x", "file", {"x"}},
      {"-o file x", "file", {"x"}},
      {"--output file", "file", {}},
      {"x -o a -o b", "a\nb", {"x"}},
  };
  MessageCapture messages;
  for (const Case& c : cases) {
    // The colon makes the option take a value, attached or as the next word. The short and long
    // names share one entry, and repeated values are joined by a line feed: a and b give "a\nb".
    SArgList args(c.text, "o-output:");
    EXPECT_EQ(args.GetOptionString('o'), c.value) << c.text;
    EXPECT_EQ(args.GetOptionString("output"), c.value) << c.text;
    EXPECT_EQ(Parameters(args), c.parameters) << c.text;
  }
  EXPECT_EQ(messages.Text(), "");
}

TEST(ArgList, GroupsDoubleDashAndLoneDash) {
  MessageCapture messages;
  // After the double dash even "-o" is a parameter, so its count stays 0.
  SArgList args("-vh -- -o - x", "h-help.v-verbose.o-output:");
  EXPECT_EQ(args.GetOptionCount('v'), 1u);
  EXPECT_EQ(args.GetOptionCount("help"), 1u);
  EXPECT_EQ(args.GetOptionCount('o'), 0u);
  EXPECT_EQ(Parameters(args), (Strings{"-o", "-", "x"}));

  SArgList lone("-", "o:");
  EXPECT_EQ(Parameters(lone), (Strings{"-"}));

  // With a semicolon the value is optional and must be attached: "-d x" stores an empty value and
  // leaves x as a parameter.
  SArgList optional("-d x -dvalue", "d;");
  EXPECT_EQ(optional.GetOptionCount('d'), 2u);
  EXPECT_EQ(optional.GetOptionString('d', "none"), "\nvalue") << "an empty value, then 'value'";
  EXPECT_EQ(Parameters(optional), (Strings{"x"}));
  EXPECT_EQ(messages.Text(), "");
}

TEST(ArgList, ReportsUnknownOptionsMissingValuesAndBadIndices) {
  MessageCapture messages;
  // In "-vz" the known v is counted before z is found unknown, and the message then quotes the
  // whole group.
  SArgList args("-z --nope -vz -o", "v-verbose.o-output:");
  EXPECT_EQ(args.GetOptionCount('v'), 1u);
  EXPECT_EQ(args.GetOptionCount('o'), 1u) << "a missing value still counts the option";
  EXPECT_EQ(args.GetOptionString('o', "default"), "default");
  EXPECT_EQ(args.GetParameter(0), "");
  EXPECT_EQ(messages.Text(),
            "unknown option \"-z\"\n"
            "unknown option \"--nope\"\n"
            "unknown option \"-vz\"\n"
            "option \"-o\" requires argument\n"
            "attempt to access undefined argument at index 0\n");
}

TEST(ArgList, OptionsFirstStopsAtTheFirstOptionAfterAParameter) {
  // Writable arrays are used because a string literal does not convert to the char* that argv
  // needs.
  char prog[] = "-v", cmd[] = "commit", x[] = "-x", arg[] = "file";
  char* argv[] = {prog, cmd, x, arg};
  SArgList args;
  args.Assign(4, argv);
  EXPECT_EQ(Parameters(args), (Strings{"-v", "commit", "-x", "file"})) << "all items before sorting";

  MessageCapture messages;
  // Sorting takes -v and the parameter commit, then stops at -x. That option is therefore not
  // reported as unknown, and the next call resumes there with another specification.
  EXPECT_TRUE(args.SortItems("v", true));
  EXPECT_EQ(args.GetOptionCount('v'), 1u);
  EXPECT_EQ(Parameters(args), (Strings{"commit"}));

  // The sub-command's own options, after the parameter found first.
  EXPECT_TRUE(args.SortItems("x", true));
  EXPECT_EQ(args.GetOptionCount('x'), 1u);
  EXPECT_EQ(Parameters(args), (Strings{"file"}));
  EXPECT_EQ(messages.Text(), "");

  args.Assign(0, nullptr);
  EXPECT_EQ(args.GetCount(), 0u);
  // With no items left to sort, the result is false.
  EXPECT_FALSE(args.SortItems("v", false));
}

}  // namespace
