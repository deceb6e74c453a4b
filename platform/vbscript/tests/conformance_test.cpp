// Programs as users bring them from the reference engine, run through the real tarvo-vbs: each table
// holds small programs with the output, the error line and the exit code the reference language
// gives. Errors a program takes with On Error show Err as scripts see it (plain descriptions, the
// reference's sources); errors nobody takes show as tarvo-vbs reports them (the name of the
// function or variable after the description, exit code 1; 2 for a syntax error).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VbsProgram.h"

namespace {

struct SCase {
  std::string script;
  std::string out;
  std::string err = {};
  int rc = 0;
};

void ExpectRuns(const std::vector<SCase>& cases) {
  for (const SCase& c : cases) {
    VbsTest::SProgramRun run = VbsTest::RunVbs(c.script);
    const std::string shown = c.script.size() > 400 ? c.script.substr(0, 400) + "..." : c.script;
    EXPECT_EQ(c.out, run.out) << shown;
    EXPECT_EQ(c.err, run.err) << shown;
    EXPECT_EQ(c.rc, run.rc) << shown;
  }
}

// One program: after On Error Resume Next, each group of statements, then a line with what it left
// in Err, then Err.Clear.
std::string Trapped(const std::vector<std::string>& groups) {
  std::string script = "On Error Resume Next\n";
  for (const auto& statements : groups)
    script += statements + "\nConsole.WriteLine Err.Number & \"|\" & Err.Description & \"|\" & Err.Source\nErr.Clear\n";
  return script;
}

TEST(Conformance, SyntaxTheReferenceAccepts) {
  ExpectRuns({
      // Procedures are global wherever they stand, whatever the block around them does.
      {"If False Then\n  Sub Greet\n    Console.WriteLine \"hello\"\n  End Sub\nEnd If\nGreet\n"
       "For i = 1 To 2\n  Function Twice(x)\n    Twice = 2 * x\n  End Function\nNext\nConsole.WriteLine Twice(21)\n"
       "Do While False\n  Sub Inner : Console.WriteLine \"inner\" : End Sub\nLoop\nInner\n",
       "hello\n42\ninner\n"},
      // A continuation right after an operator; & before a name that begins with h or o joins (&H
      // and &O with digits stay numbers); >< is <>.
      {"x =_\n3\ny = 1 +_\n  2\nConsole.WriteLine x & \" \" & y & \" \" & \"a\" &_\n\"b\"\n"
       "hi = \"H\" : ho = \"O\" : other = \"T\"\nConsole.WriteLine \"x\" &hi &ho &other & (&h10 + &o10)\n"
       "Console.WriteLine (1 >< 2) & \" \" & (1 >< 1)\n",
       "3 3 ab\nxHOT24\nTrue False\n"},
      // Words the statements use are names elsewhere.
      {"Dim property, default, erase, preserve\nproperty = 1 : default = 2 : erase = 3 : preserve = 4\n"
       "Const step = 5, explicit = 6, error = 7\n"
       "Console.WriteLine property + default + erase + preserve + step + explicit + error\n"
       "Dim a() : ReDim Preserve a(2) : ReDim Preserve a(3) : Erase a\n",
       "28\n"},
      {"Class Item\n  Public Property\n  Public Default\n  Public Sub Erase : Console.WriteLine \"erased\" : End Sub\n"
       "  Public Default Function Value : Value = Property & Default : End Function\nEnd Class\n"
       "Set o = New Item\no.Property = \"p\" : o.Default = \"d\"\nConsole.WriteLine o.Property & o.Default & o\no.Erase\n",
       "pdpd\nerased\n"},
      // An expression in parentheses takes members and arguments.
      {"Class C\n  Public Function Value : Value = 42 : End Function\nEnd Class\n"
       "Console.WriteLine (New C).Value\nx = (New C).Value + 1 : Console.WriteLine x\n",
       "42\n43\n"},
      {"Sub Show(v) : Console.WriteLine \"show \" & v : End Sub\nCall (((Show))) ((7))\nCall Show(8)\n",
       "show 7\nshow 8\n"},
      // A global procedure defined again is the later one for every call, also for one before both.
      {"Early\nSub Early : Console.WriteLine \"first\" : End Sub\nEarly\n"
       "Function Early : Console.WriteLine \"second\" : End Function\nEarly\nConsole.WriteLine TypeName(Early())\n",
       "second\nsecond\nsecond\nsecond\nEmpty\n"},
      // Hex and octal literals: 16-bit patterns are Integer, & makes a Long.
      {"Console.WriteLine TypeName(&h10) & \" \" & TypeName(&h10&) & \" \" & &hFFFF & \" \" & &h8000 & \" \" & "
       "&hFFFF& & \" \" & TypeName(&h10000) & \" \" & &hFFFFFFFF & \" \" & &o17 & \" \" & &17 & \" \" & TypeName(&o177777)\n",
       "Integer Integer -1 -32768 65535 Long -1 15 15 Integer\n"},
  });
}

TEST(Conformance, ConstantsWithTheReferenceSubtypes) {
  ExpectRuns({
      {"For Each c In Array(vbSunday, vbSaturday, vbUseSystemDayOfWeek, vbFirstJan1, vbBinaryCompare, vbTextCompare, "
       "vbDatabaseCompare, vbOKOnly, vbYesNo, vbCritical, vbDefaultButton2, vbSystemModal, vbMsgBoxHelpButton, vbOK, "
       "vbNo, vbLongDate, vbUseDefault, vbTrue, vbString, vbArray)\n"
       "  line = line & VarType(c) & \":\" & c & \" \"\nNext\nConsole.WriteLine line\n",
       "2:1 2:7 2:0 2:1 2:0 2:1 2:2 2:0 2:4 2:16 2:256 2:4096 3:16384 2:1 2:7 2:1 2:-2 2:-1 2:8 2:8192 \n"},
      {"For Each c In Array(vbMsgBoxSetForeground, vbMsgBoxRight, vbMsgBoxRtlReading, vbRed, vbWhite, vbBlack, "
       "vbObjectError)\n  line = line & TypeName(c) & \":\" & c & \" \"\nNext\nConsole.WriteLine line\n",
       "Long:65536 Long:524288 Long:1048576 Long:255 Long:16777215 Long:0 Long:-2147221504 \n"},
      {"Console.WriteLine Len(vbCrLf) & Len(vbNullString) & AscW(vbTab) & AscW(vbVerticalTab) & AscW(vbFormFeed) & "
       "TypeName(vbNullChar)\n",
       "2091112String\n"},
  });
}

TEST(Conformance, ErrTextsSourcesAndNumbers) {
  ExpectRuns({
      {Trapped({"x = CInt(\"abc\")", "x = Mid(\"abc\", 0)", "x = CLng(Null)", "Execute \"x = (1\"",
                // numbers beyond 16 bits, an object's own
                "Err.Raise 70000", "Err.Raise vbObjectError + 1, \"Routing\", \"No route\"", "Err.Raise 0",
                // a member of Nothing wants an object
                "Set o = Nothing\no.Run"}),
       "13|Type mismatch|Microsoft VBScript runtime error\n"
       "5|Invalid procedure call or argument|Microsoft VBScript runtime error\n"
       "94|Invalid use of Null|Microsoft VBScript runtime error\n"
       "1006|Expected ')'|Microsoft VBScript compilation error\n"
       "70000|Unknown runtime error|Microsoft VBScript runtime error\n"
       "-2147221503|No route|Routing\n"
       "5|Invalid procedure call or argument|Microsoft VBScript runtime error\n"
       "424|Object required|Microsoft VBScript runtime error\n"},
      {"x = CInt(\"abc\")\n", "", "conf.vbs:1:1: error 13: Type mismatch: 'CInt'\n", 1},
      {"Option Explicit\n" + Trapped({"y = 1"}), "500|Variable is undefined|Microsoft VBScript runtime error\n"},
      {"Option Explicit\nDim x\nx = y\n", "", "conf.vbs:3:1: error 500: Variable is undefined: 'y'\n", 1},
      {"On Error Resume Next\nErr.Raise 1000, \"src\", \"desc\", \"help.chm\", 42\n"
       "Console.WriteLine Err.Number & \"|\" & Err.HelpFile & \"|\" & Err.HelpContext\nErr.Clear\n"
       "Console.WriteLine Err.Number & \"|\" & Err.HelpFile & \"|\" & Err.HelpContext\n",
       "1000|help.chm|42\n0||0\n"},
      {"Err.Raise 70000, \"src\", \"custom\"\n", "", "conf.vbs:1:1: error 70000: custom\n", 1},
      {"Set o = Nothing\nx = o.Value\n", "", "conf.vbs:2:1: error 424: Object required: 'o'\n", 1},
  });
}

TEST(Conformance, OnErrorResumeNextIntoTheBodyOfForEachAndWith) {
  ExpectRuns({
      {"On Error Resume Next\nFor Each x In CreateObject(\"No.Such\")\n  Console.WriteLine \"body \" & Err.Number\n"
       "Next\nConsole.WriteLine \"after\"\n",
       "body 429\nafter\n"},
      {"On Error Resume Next\nWith CreateObject(\"No.Such\")\n  Console.WriteLine \"body \" & Err.Number\n  Err.Clear\n"
       "  .Run\n  Console.WriteLine \"member \" & Err.Number\nEnd With\nConsole.WriteLine \"after\"\n",
       "body 429\nmember 424\nafter\n"},
      // Without On Error the header's error ends the script there.
      {"For Each x In CreateObject(\"No.Such\")\n  Console.WriteLine \"body\"\nNext\n", "",
       "conf.vbs:1:1: error 429: ActiveX component can't create object: 'No.Such'\n", 1},
  });
}

TEST(Conformance, ConversionsAndMaths) {
  // name|Err.Number of each expression
  const std::string probe =
      "Function Probe(text)\n  On Error Resume Next\n  Dim v : v = Eval(text)\n"
      "  If Err.Number = 0 Then Probe = TypeName(v) & \":\" & v Else Probe = \"error \" & Err.Number\nEnd Function\n"
      "For Each t In Split(text, \";\")\n  line = line & Probe(t) & \" \"\nNext\nConsole.WriteLine line\n";
  ExpectRuns({
      {"text = \"CByte(256);CByte(-1);CByte(255.5);CByte(254.5);CByte(\"\"x\"\");CInt(32768);CInt(-32768.5);"
       "CInt(\"\"\"\");CInt(Null)\"\n" + probe,
       "error 6 error 6 error 6 Byte:254 error 13 error 6 Integer:-32768 error 13 error 94 \n"},
      {"text = \"CLng(2147483648);CLng(\"\"1e10\"\");CSng(1E+39);CSng(\"\"abc\"\");CDbl(\"\"1e400\"\");CDbl(\"\"x\"\");"
       "CCur(1E+15);CCur(\"\"x\"\");CDate(\"\"x\"\");CDate(3000000)\"\n" + probe,
       "error 6 error 6 error 6 error 13 error 6 error 13 error 6 error 13 error 13 error 6 \n"},
      {"text = \"CSng(0.001 * 0.001);CSng(1 / 3);CSng(2.5) * 2;CDbl(CSng(0.1))\"\n" + probe,
       "Single:1E-06 Single:0.3333333 Single:5 Double:0.100000001490116 \n"},
      // Round keeps its argument's subtype.
      {"text = \"Round(True);Round(2.5);Round(3);Round(\"\"2.5\"\");Round(CCur(2.5));Round(Empty);Round(CByte(7));"
       "Round(CSng(1.25), 1);Round(100000)\"\n" + probe + "Console.WriteLine IsNull(Round(Null))\n",
       "Boolean:True Double:2 Integer:3 Double:2 Currency:2 Integer:0 Byte:7 Single:1.2 Long:100000 \nTrue\n"},
      {"text = \"Sgn(Null);Sgn(Empty);Sgn(\"\"-2\"\");Sgn(\"\"abc\"\");Abs(Empty);Abs(\"\"-2.5\"\");Abs(True);Abs(-32768);"
       "Fix(Empty);Fix(\"\"-2.5\"\");Int(\"\"-2.5\"\");Int(True)\"\n" +
           probe + "Console.WriteLine IsNull(Abs(Null)) & IsNull(Fix(Null)) & IsNull(Int(Null))\n",
       "error 94 Integer:0 Integer:-1 error 13 Integer:0 Double:2.5 Integer:1 Long:32768 Integer:0 Double:-2 Double:-3 "
       "Integer:-1 \nTrueTrueTrue\n"},
  });
}

TEST(Conformance, StringArguments) {
  const std::string probe =
      "Function Probe(text)\n  On Error Resume Next\n  Dim v : v = Eval(text)\n"
      "  If Err.Number <> 0 Then Probe = \"error \" & Err.Number Else If IsNull(v) Then Probe = \"Null\" Else "
      "Probe = \"[\" & v & \"]\"\nEnd Function\n"
      "For Each t In Split(text, \";\")\n  line = line & Probe(t) & \" \"\nNext\nConsole.WriteLine line\n";
  ExpectRuns({
      {"text = \"InStrRev(\"\"abcabc\"\", \"\"b\"\");InStrRev(\"\"abcabc\"\", \"\"b\"\", 4);InStrRev(\"\"abc\"\", \"\"b\"\", 0);"
       "InStrRev(\"\"abc\"\", \"\"b\"\", -2);InStrRev(\"\"abc\"\", \"\"b\"\", -1);InStrRev(Null, \"\"b\"\");"
       "InStrRev(\"\"abc\"\", \"\"b\"\", Null);InStrRev(\"\"abc\"\", \"\"b\"\", \"\"x\"\");InStrRev(\"\"abc\"\", \"\"\"\", 2);"
       "InStrRev(\"\"abc\"\", \"\"c\"\", 5)\"\n" + probe,
       "[5] [2] error 5 error 5 [2] Null error 94 error 13 [2] [0] \n"},
      {"text = \"Mid(\"\"abc\"\", 0);Mid(\"\"abc\"\", -1);Mid(\"\"abc\"\", 1, -1);Mid(Null, 1);Mid(\"\"abc\"\", Null);"
       "Mid(\"\"abc\"\", 2, Null);Mid(\"\"abc\"\", \"\"x\"\");Mid(\"\"abc\"\", 5);Mid(\"\"abc\"\", 2, 0);Mid(\"\"abc\"\", 2)\"\n" +
           probe,
       "error 5 error 5 error 5 Null error 94 error 94 error 13 [] [] [bc] \n"},
      {"text = \"Space(-1);Space(Null);Space(2);FormatNumber(\"\"abc\"\");FormatNumber(1, -2);FormatCurrency(\"\"x\"\");"
       "FormatPercent(\"\"x\"\");FormatNumber(1234.5)\"\n" + probe,
       "error 5 error 94 [  ] error 13 error 5 error 13 error 13 [1,234.50] \n"},
  });
}

TEST(Conformance, ArraysBoundsTypesAndFixedSizes) {
  ExpectRuns({
      {Trapped({"x = UBound(5)", "x = UBound(Array(1, 2), 2)", "x = LBound(Array(1), 0)", "Dim a(2)\nReDim a(5)"}),
       "13|Type mismatch|Microsoft VBScript runtime error\n"
       "9|Subscript out of range|Microsoft VBScript runtime error\n"
       "9|Subscript out of range|Microsoft VBScript runtime error\n"
       "10|This array is fixed or temporarily locked|Microsoft VBScript runtime error\n"},
      {"x = UBound(Array(1), 2)\n", "", "conf.vbs:1:1: error 9: Subscript out of range: 'UBound'\n", 1},
      {"Dim d(2)\nFor Each a In Array(Array(1), d, Split(\"a b\"), Filter(Array(\"x\", \"y\"), \"x\"), Split(\"\"))\n"
       "  line = line & VarType(a) & \" \" & TypeName(a) & \", \"\nNext\nConsole.WriteLine line\n",
       "8204 Variant(), 8204 Variant(), 8200 String(), 8200 String(), 8200 String(), \n"},
      {"Sub Grow(ByRef x) : ReDim x(5) : End Sub\nDim a(2)\nOn Error Resume Next\nGrow a\n"
       "Console.WriteLine Err.Number & \" \" & UBound(a)\nb = a\nErr.Clear\nGrow b\nConsole.WriteLine Err.Number & \" \" & UBound(b)\n",
       "10 2\n0 5\n"},
  });
}

// An array element passed by reference holds its value for the call and gets it back at the end,
// whatever the callee did to the array meanwhile (resized, replaced, erased, or copied into another).
TEST(Conformance, ByRefArrayElementsOutliveChangesToTheirArray) {
  ExpectRuns({
      {"Dim a() : ReDim a(2)\nSub Grow(ByRef s) : ReDim Preserve a(100000) : s = \"x\" : End Sub\n"
       "Grow a(0)\nConsole.WriteLine a(0) & \" \" & UBound(a)\n"
       "Sub Append(s) : s = s & \"y\" : ReDim Preserve a(3) : s = s & \"z\" : End Sub\n"
       "Append a(1)\nConsole.WriteLine a(1) & \" \" & UBound(a)\n",
       "x 100000\nyz 3\n"},
      {"Dim a() : ReDim a(2)\nSub Replace(ByRef s) : a = 0 : s = \"x\" : End Sub\nReplace a(1)\nConsole.WriteLine a\n"
       "ReDim a(2)\nSub Clear(ByRef s) : Erase a : s = \"x\" : End Sub\nClear a(0)\nConsole.WriteLine IsArray(a)\n"
       "ReDim a(2)\nSub Shrink(ByRef s) : ReDim Preserve a(0) : s = \"x\" : End Sub\nShrink a(2)\n"
       "Console.WriteLine UBound(a) & \"[\" & a(0) & \"]\"\n",
       "0\nTrue\n0[]\n"},
      {"Dim a(2) : a(0) = \"orig\"\nSub Change(ByRef s) : b = a : s = \"changed\" : Console.WriteLine b(0) : End Sub\n"
       "Change a(0)\nConsole.WriteLine a(0)\n"
       "Dim m(1, 1)\nSub Incr(n) : n = n + 1 : End Sub\nIncr m(1, 0) : Incr m(1, 0)\nConsole.WriteLine m(1, 0)\n"
       "w = Split(\"a b\")\nSub Num(t) : t = 5 : End Sub\nNum w(1)\nConsole.WriteLine TypeName(w(1)) & w(1)\n",
       "orig\nchanged\n2\nString5\n"},
  });
}

TEST(Conformance, RegExpGroupsAndCaseBeyondAscii) {
  ExpectRuns({
      {"Set re = New RegExp\nre.Pattern = \"(a)(b)\"\nre.Global = True\n"
       "Console.WriteLine re.Replace(\"xab-ab\", \"[$2$1$3$0$$]\")\n"
       "re.Pattern = \"(\\w+) (\\w+)\"\nConsole.WriteLine re.Replace(\"John Smith\", \"$2, $1 $10 $& ($`|$')\")\n",
       "x[ba$3$0$]-[ba$3$0$]\nSmith, John John0 John Smith (|)\n"},
      {"Set re = New RegExp\nre.Pattern = \"\xC3\xA4+\"\nre.IgnoreCase = True\n"
       "Console.WriteLine re.Test(\"x\xC3\x84\xC3\x84y\") & \" \" & re.Replace(\"x\xC3\x84\xC3\xA4y\", \"-\")\n"
       "re.IgnoreCase = False\nConsole.WriteLine re.Test(\"x\xC3\x84y\")\n",
       "True x-y\nFalse\n"},
  });
}

// Text is shared between variables until one is written: every holder keeps its own value, and an
// append sees the left operand as it was before the right one ran.
TEST(Conformance, SharedTextStaysAValue) {
  ExpectRuns({
      {"a = \"abc\"\nb = a\nb = b & \"d\"\nConsole.WriteLine a & \" \" & b\n"
       "Sub AddByVal(ByVal t) : t = t & \"!\" : Console.WriteLine t : End Sub\n"
       "Sub AddByRef(t) : t = t & \"?\" : End Sub\n"
       "AddByVal a : Console.WriteLine a\nAddByRef a : Console.WriteLine a\n"
       "c = Array(a) : c(0) = c(0) & \"x\" : Console.WriteLine a & \" \" & c(0)\n"
       "s = \"x\" : s = s & s & s & 1 & Null : Console.WriteLine s\n"
       "Function Grow(v) : s = s & \"y\" : Grow = \"z\" : End Function\n"
       "s = \"q\" : s = s & Grow(0) : Console.WriteLine s\n"
       "Const k = \"const\"\nOn Error Resume Next\nk = k & \"!\"\nConsole.WriteLine k & \" \" & Err.Number\n",
       "abc abcd\nabc!\nabc\nabc?\nabc? abc?x\nxxx1\nqz\nconst 501\n"},
  });
}

TEST(Conformance, BadInputLeavesTheEngineUsable) {
  std::string deep = "x = " + std::string(10000, '(') + "1" + std::string(10000, ')') + "\n";
  ExpectRuns({
      // Doubling text until there is no more room: 14, which On Error takes.
      {"s = \"x\"\nOn Error Resume Next\nDo\n  s = s & s\nLoop While Err.Number = 0\n"
       "Console.WriteLine Err.Number & \" \" & Err.Description & \" \" & (Len(s) > 1000000)\ns = \"\"\n"
       "Console.WriteLine \"still \" & Len(s & \"ok\")\n",
       "14 Out of string space True\nstill 2\n"},
      {deep, "", "conf.vbs:1:105: error 28: Out of stack space\n", 2},
      {"Class T\n  Private Sub Class_Terminate\n    Err.Raise 5\n  End Sub\nEnd Class\n"
       "Set t = New T\nSet t = Nothing\nConsole.WriteLine \"still running \" & Err.Number\n",
       "still running 0\n"},
      {"On Error Resume Next\nExecute \"x = (\"\nConsole.WriteLine Err.Number & \" \" & Err.Source\nErr.Clear\n"
       "Execute \"y = 2\"\nConsole.WriteLine y & \" \" & Err.Number\n",
       "1023 Microsoft VBScript compilation error\n2 0\n"},
  });
}

// --timeout holds for the Class_Terminate procedures that run when the script ends.
TEST(Conformance, TimeoutStopsATerminatorThatNeverEnds) {
  VbsTest::SProgramRun run = VbsTest::RunVbs(
      "Class C\n  Sub Class_Terminate\n    Do : Loop\n  End Sub\nEnd Class\nSet o = New C\nConsole.WriteLine \"main done\"\n",
      "--timeout 1");
  EXPECT_EQ("main done\n", run.out);
  EXPECT_EQ("conf.vbs: interrupted after 1 s\n", run.err);
  EXPECT_EQ(3, run.rc);
}

// Join and Escape keep to the string bound as concatenation does.
TEST(Conformance, JoinAndEscapeKeepToTheStringBound) {
  ExpectRuns({
      {"s = String(9000000, \"x\")\nOn Error Resume Next\ns = Join(Array(s, s), \"\")\n"
       "Console.WriteLine Err.Number & \" \" & Len(s)\nErr.Clear\n"
       "e = Escape(String(3000000, ChrW(300)))\nConsole.WriteLine Err.Number & \" \" & IsEmpty(e)\n",
       "14 9000000\n14 True\n"},
  });
}

TEST(Conformance, DeeplyNestedArraysAreFreedWithoutRecursion) {
  ExpectRuns({
      // Arrays nested 100,000 deep, freed at once (and an object between the levels).
      {"a = Array()\nFor i = 1 To 100000\n  a = Array(a)\nNext\na = Empty\n"
       "Class Box\n  Public inner\nEnd Class\nFor i = 1 To 20000\n  Set b = New Box\n  b.inner = Array(a)\n  a = Array(b)\nNext\n"
       "a = Empty : Set b = Nothing\nConsole.WriteLine \"freed\"\n",
       "freed\n"},
  });
}

TEST(Conformance, TenMegabyteScriptRuns) {
  std::string script = "n = 0\n";
  // A statement and a long comment a line: 10 MB of text in some 20,000 lines.
  const std::string line = "n = n + 1 ' a routing table entry " + std::string(480, '.') + "\n";
  while (script.size() < 10u << 20) script += line;
  script += "Console.WriteLine n\n";
  VbsTest::SProgramRun run = VbsTest::RunVbs(script);
  EXPECT_EQ(std::to_string((script.size() - 6 - 20) / line.size()) + "\n", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(0, run.rc);
}


// The value of each expression of a ";"-separated list: "Type:value", "Null", or "error N".
std::string ProbeEach(const std::string& expressions) {
  std::string quoted;
  for (char c : expressions) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return "text = \"" + quoted + "\"\n"
         "Function Probe(t)\n  On Error Resume Next\n  Dim v : v = Eval(t)\n"
         "  If Err.Number <> 0 Then\n    Probe = \"error \" & Err.Number\n  ElseIf IsNull(v) Then\n    Probe = \"Null\"\n"
         "  Else\n    Probe = TypeName(v) & \":\" & v\n  End If\nEnd Function\n"
         "For Each t In Split(text, \";\")\n  line = line & Probe(t) & \" \"\nNext\nConsole.WriteLine line\n";
}

// Procedures on one line, End Sub after a statement, Call on a member of a new instance, word
// operators right after a radix literal, statement words as member names, an expression in
// parentheses indexed; the broken forms and where they break.
TEST(Conformance, CompactSyntax) {
  ExpectRuns({
      {"Dim flag\nSub Raise() flag = True End Sub\nFunction One() One = 1 End Function\n"
       "Sub Show(v)\n  Console.WriteLine \"show \" & v End Sub\nRaise : Console.WriteLine flag & One()\nShow 2\n"
       "Sub Say(x) If x Then Console.WriteLine \"yes\" Else Console.WriteLine \"no\" End Sub\nSay True : Say False\n",
       "True1\nshow 2\nyes\nno\n"},
      {"Class C\n  Public [Class], [Property], [Default], [End]\n"
       "  Public Function M() : Console.WriteLine \"M\" : End Function\nEnd Class\n"
       "Call (New C).M()\nSet o = New C\no.Class = 1 : o.Property = 2 : o.Default = 3 : o.End = 4\n"
       "Console.WriteLine o.Class & o.Property & o.Default & o.End\n"
       "a = Array(10, 20, 30) : i = 1\ny = (a)(i) : Console.WriteLine y\n"
       "Class Twice\n  Public Default Function F(n) : F = 2 * n : End Function\nEnd Class\nSet t = New Twice\n"
       "Console.WriteLine (t)(5)\nConsole.WriteLine (a)(2)\n",
       "M\n1234\n20\n10\n30\n"},
      // The digits end where a word operator begins ("10E" + "qv" would be no number); a name
      // that merely starts like a literal is joined with &.
      {"Console.WriteLine (&h01or&h02) & \" \" & (&h0Fand&h03) & \" \" & (&hFFxor&h0F) & \" \" & (&o7mod&o4) & \" \" & "
       "(&h10Eqv&h10)\nhello = \"H\" : Console.WriteLine \"x\" &hello\n",
       "3 3 240 3 -1\nxH\n"},
      {"Sub s() x = 1 End Function\n", "", "conf.vbs:1:9: error 1025: Expected end of statement\n", 2},
      {"Function f() f = 1\n", "", "conf.vbs:1:14: error 1025: Expected end of statement\n", 2},
      {"Function f() As Integer\n  f = 1\nEnd Function\n", "", "conf.vbs:1:14: error 1025: Expected end of statement\n", 2},
      {"Call (New C.M()\n", "", "conf.vbs:1:16: error 1006: Expected ')'\n", 2},
      {"x = &h1FFFFFFFF\n", "", "conf.vbs:1:5: error 1031: Invalid number\n", 2},
      {"x = &h01orr&h02\n", "", "conf.vbs:1:5: error 1023: Expected expression\n", 2},
  });
}

TEST(Conformance, UnaryMinusBooleanTextsAndEmptyNullComparisons) {
  ExpectRuns({
      // Unary minus binds tighter than ^.
      {"Console.WriteLine -3^2 & \" \" & -2^3 & \" \" & 2^-1 & \" \" & 2*-3^2 & \" \" & -(3^2)\n",
       "9 -8 0.5 18 -9\n"},
      {"Console.WriteLine (Not \"#FALSE#\") & (Not \"#true#\") & TypeName(Not \"#FALSE#\") & (\"#FALSE#\" Or False) & "
       "(\"#TRUE#\" And \"True\")\n"
       "If \"#TRUE#\" Then Console.WriteLine \"t1\"\nIf \"1.5\" Then Console.WriteLine \"t2\"\n"
       "If \"0\" Then Console.WriteLine \"no\" Else Console.WriteLine \"f3\"\n",
       "TrueFalseBooleanFalseTrue\nt1\nt2\nf3\n"},
      {"Console.WriteLine (Empty = 0) & (Empty = \"\") & (Empty < 1) & (Empty = False) & (\"a\" > Empty) & "
       "IsNull(Null = Null) & IsNull(Empty <> Null) & IsNull(Null < \"\")\n",
       "TrueTrueTrueTrueTrueTrueTrueTrue\n"},
      {"x = Not \"abc\"\n", "", "conf.vbs:1:1: error 13: Type mismatch\n", 1},
      {"If \"#maybe#\" Then x = 1\n", "", "conf.vbs:1:1: error 13: Type mismatch\n", 1},
  });
}

TEST(Conformance, LiteralConstantAndArraySubtypes) {
  ExpectRuns({
      // A trailing & reads 32 bits; either way the value is an Integer where it fits one.
      {"Console.WriteLine TypeName(&h10&) & &h10& & \" \" & TypeName(&hffFFffFF&) & &hffFFffFF& & \" \" & "
       "TypeName(&hFFFF&) & &hFFFF& & \" \" & TypeName(&h8000&) & \" \" & TypeName(&hFFFFFFFF) & \" \" & "
       "TypeName(&h7FFFFFFF) & \" \" & TypeName(&o37777777777&)\n",
       "Integer16 Integer-1 Long65535 Long Integer Long Integer\n"},
      // Constants hold in every scope from the start, with the subtype of their literal.
      {"Sub Show : Console.WriteLine TypeName(s) & s & \" \" & TypeName(n) & n & \" \" & TypeName(d) : End Sub\n"
       "Show\nConst s = \"x\", n = 40000, d = #1/2/2000#\n"
       "Function Inner : Inner = TypeName(k) & k : Const k = -1.5 : End Function\nConsole.WriteLine Inner()\n"
       "Class K : Function Get1 : Get1 = s & n : End Function : End Class\nConsole.WriteLine (New K).Get1\n",
       "Stringx Long40000 Date\nDouble-1.5\nx40000\n"},
      // ReDim Preserve changes the last dimension only (9), not a fixed array (10), and keeps the
      // elements of arrays only (13).
      {Trapped({"Dim m()\nReDim m(1, 2)\nm(1, 2) = \"kept\"\nReDim Preserve m(1, 4)\nConsole.WriteLine m(1, 2) & UBound(m, 2)",
                "ReDim Preserve m(2, 4)", "ReDim Preserve m(4)", "Dim f(2)\nReDim Preserve f(3)",
                "v = 5\nReDim Preserve v(1)", "e = Empty\nReDim Preserve e(1)\nConsole.WriteLine UBound(e)"}),
       "kept4\n0||\n"
       "9|Subscript out of range|Microsoft VBScript runtime error\n"
       "9|Subscript out of range|Microsoft VBScript runtime error\n"
       "10|This array is fixed or temporarily locked|Microsoft VBScript runtime error\n"
       "13|Type mismatch|Microsoft VBScript runtime error\n"
       "1\n0||\n"},
      {"v = \"text\"\nReDim Preserve v(2)\n", "", "conf.vbs:2:1: error 13: Type mismatch: 'v'\n", 1},
  });
}

TEST(Conformance, ConversionRangesRoundingAndErrors) {
  ExpectRuns({
      {ProbeEach("CByte(\" 12 \");CInt(\" 1.5 \");CInt(2.5);CInt(3.5);CInt(-2.5);CByte(-0.5);CByte(\"&h10\");"
                 "CLng(\"1,000\");CSng(\"1 2\");CInt(\"True\");CLng(True)"),
       "Byte:12 Integer:2 Integer:2 Integer:4 Integer:-2 Byte:0 Byte:16 Long:1000 error 13 error 13 Long:-1 \n"},
      {ProbeEach("CInt(#1/2/2000#);CLng(#1/2/2000#);CByte(#1/2/1900#);CDate(Null);CDate(\"  1/2/2000  \");"
                 "CDate(2958466);CLng(\"2147483647.5\");CInt(Array(1))"),
       "error 6 Long:36527 Byte:3 error 94 Date:1/2/2000 error 6 error 6 error 13 \n"},
      // Text becomes a date only where IsDate takes it: a number in text is no date, "1.5" is the
      // fifth of January of this year.
      {ProbeEach("CDate(\"45000\");CDate(\"&H10\");CDate(\" 1e3 \");IsDate(\"45000\");IsDate(\"1.5\");"
                 "Month(CDate(\"1.5\"));Day(CDate(\"1.5\"));CDate(\"1.5\") = DateSerial(Year(Now), 1, 5);"
                 "Year(\"45000\");CDate(45000)"),
       "error 13 error 13 error 13 Boolean:False Boolean:True Integer:1 Integer:5 Boolean:True error 13 "
       "Date:3/15/2023 \n"},
      // ChrW takes one 16-bit unit, written from -32768 to 65535.
      {ProbeEach("AscW(ChrW(-32768));AscW(ChrW(-1));AscW(ChrW(65535));AscW(ChrW(0));ChrW(65);ChrW(-32769);ChrW(65536);"
                 "ChrW(1114111);ChrW(Null)"),
       "Integer:-32768 Integer:-1 Integer:-1 Integer:0 String:A error 5 error 5 error 5 error 94 \n"},
      // Currency at its ends keeps every digit; the doubles nearest its limits lie past them.
      {ProbeEach("CCur(922337203685477);CCur(-922337203685477.5);CCur(\"922337203685478\");CCur(\"12.34567\");"
                 "CCur(1.23456);CCur(922337203685477.5807);CCur(-922337203685477.5807);CCur(-922337203685477.25)"),
       "Currency:922337203685477 Currency:-922337203685477.5 error 6 Currency:12.3457 Currency:1.2346 error 6 error 6 "
       "Currency:-922337203685477.25 \n"},
  });
}

TEST(Conformance, StringAndMathArgumentErrors) {
  ExpectRuns({
      {ProbeEach("InStrRev(\"abc\",\"c\",10);InStrRev(\"abc\",\"a\",-5);InStrRev(\"\",\"a\",5);LCase(Null);UCase(Null);"
                 "Left(\"abc\",-1);Right(\"abc\",-1);Left(Null,1);Right(\"abc\",Null);Mid(\"abc\",-1,1);Mid(\"abc\",1,Null)"),
       "Long:0 error 5 Long:0 Null Null error 5 error 5 Null error 94 error 5 error 94 \n"},
      {ProbeEach("Round(1234.5678,-1);Round(1.5,Null);Round(2.345,2);Round(\"x\");Rnd(\"x\");Rnd(Null);"
                 "FormatNumber(1,2,3);FormatNumber(1,100);FormatCurrency(1,-2);FormatPercent(Null);FormatPercent(0.5)"),
       "error 5 error 94 Double:2.35 error 13 error 13 error 94 error 5 error 5 error 5 error 94 String:50.00% \n"},
      {ProbeEach("WeekdayName(0);WeekdayName(8);WeekdayName(7,True);WeekdayName(1,False,2);WeekdayName(1,False,8);"
                 "MonthName(0);MonthName(13);MonthName(12,True);MonthName(Null)"),
       "error 5 error 5 String:Sat String:Monday error 5 error 5 error 5 String:Dec error 94 \n"},
  });
}

TEST(Conformance, ErrNumbersAndErrorsInProcedures) {
  ExpectRuns({
      {Trapped({"Err.Raise 65536", "Err.Raise -2147024882", "Err.Raise &h800A0005"}),
       "65536|Unknown runtime error|Microsoft VBScript runtime error\n"
       "-2147024882|Out of memory|Microsoft VBScript runtime error\n"
       "5|Invalid procedure call or argument|Microsoft VBScript runtime error\n"},
      // On Error Resume Next holds in its procedure; leaving that procedure clears Err, and so does
      // Exit Sub. A procedure without it passes its error to the caller at once.
      {"On Error Resume Next\n"
       "Sub Inner : On Error Resume Next : x = 1 / 0 : Console.WriteLine \"inner \" & Err.Number : End Sub\n"
       "Inner : Console.WriteLine \"after inner \" & Err.Number\n"
       "Sub Thrower : Err.Raise 5 : Console.WriteLine \"not here\" : End Sub\n"
       "Thrower : Console.WriteLine \"after thrower \" & Err.Number : Err.Clear\n"
       "Sub Quits : Exit Sub : End Sub\nErr.Raise 6 : Quits : Console.WriteLine \"after exit \" & Err.Number\n",
       "inner 11\nafter inner 0\nafter thrower 5\nafter exit 0\n"},
      // Object required for a member of a non-object or Set of a plain value, not for every failure.
      {Trapped({"Set n = 5", "z = n.Foo", "x = Nothing", "Set q = Nothing\nq.Foo"}),
       "424|Object required|Microsoft VBScript runtime error\n"
       "424|Object required|Microsoft VBScript runtime error\n"
       "91|Object variable not set|Microsoft VBScript runtime error\n"
       "424|Object required|Microsoft VBScript runtime error\n"},
  });
}

TEST(Conformance, ClassPropertiesWithArgumentsDefaultsAndMe) {
  ExpectRuns({
      {"Class P\n  Private m(3)\n  Public Property Get Item(i) : Item = m(i) : End Property\n"
       "  Public Property Let Item(i, v) : m(i) = v : End Property\n"
       "  Public Property Set Obj(i, v) : Set m(i) = v : End Property\n"
       "  Public Property Get Obj(i) : Set Obj = m(i) : End Property\n"
       "  Public Default Property Get Value : Value = \"dv\" : End Property\nEnd Class\n"
       "Set p = New P\np.Item(1) = \"one\"\nSet p.Obj(2) = p\n"
       "Console.WriteLine p.Item(1) & p & TypeName(p.Obj(2)) & p.Obj(2)\n"
       "Class R\n  Public Default Property Get Item(k) : Item = \"item \" & k : End Property\nEnd Class\n"
       "Set r = New R\nConsole.WriteLine r(5) & \", \" & r.Item(6)\n",
       "onedvPdv\nitem 5, item 6\n"},
      // Me in Class_Initialize; an instance that holds itself is freed when the script ends
      // (without its Class_Terminate, like any object nobody released).
      {"Class Q\n  Public Global, Self\n  Private Sub Class_Initialize : Set Self = Me : Global = \"g\" : Me.Init : End Sub\n"
       "  Public Sub Init : Console.WriteLine \"init \" & Global : End Sub\n"
       "  Private Sub Class_Terminate : Console.WriteLine \"never\" : End Sub\nEnd Class\n"
       "Set q = New Q\nConsole.WriteLine q.Global & TypeName(q.Self) & (q.Self Is q)\n",
       "init g\ngQTrue\n"},
      {"Class D\n  Public Default Property Let V(x) : End Property\nEnd Class\n", "",
       "conf.vbs:2:31: error 1058: 'Default' can only be declared on Property Get\n", 2},
  });
}

TEST(Conformance, RegExpReplaceTextsAndFlags) {
  ExpectRuns({
      {"Set re = New RegExp\nre.Pattern = \"b\"\nConsole.WriteLine re.Replace(\"abcb\", True) & \" \" & "
       "re.Replace(\"abcb\", False)\nre.Global = True\nConsole.WriteLine re.Replace(\"abcb\", 12) & \" \" & "
       "re.Replace(\"abcb\", Null)\n",
       "a-1cb a0cb\na12c12 ac\n"},
      {"Set re = New RegExp\nre.Pattern = \"^a\"\ns = \"ab\" & vbLf & \"Ac\" & vbLf & \"ad\"\n"
       "For Each flags In Array(\"000\", \"100\", \"110\", \"111\", \"011\", \"101\")\n"
       "  re.Global = Mid(flags, 1, 1) = \"1\" : re.IgnoreCase = Mid(flags, 2, 1) = \"1\" : re.Multiline = Mid(flags, 3, 1) = \"1\"\n"
       "  Console.WriteLine flags & \" \" & Replace(re.Replace(s, \"x\"), vbLf, \"/\") & \" \" & re.Execute(s).Count\nNext\n",
       "000 xb/Ac/ad 1\n100 xb/Ac/ad 1\n110 xb/Ac/ad 1\n111 xb/xc/xd 3\n011 xb/Ac/ad 1\n101 xb/Ac/xd 2\n"},
  });
}


// The format functions at the ends of the Double range: a percentage past it is an overflow, not a
// read past the digits; Round of a value too large to scale keeps it (it has no digits there, and
// is never infinite); String gives Null for a Null length as for a Null character.
TEST(Conformance, FormatRoundAndStringAtTheirBounds) {
  ExpectRuns({
      {ProbeEach("Round(1.7E+308,10);Round(-1.7E+308,10);Round(1E+300,9);Round(CSng(3.4E+38),5)"),
       "Double:1.7E+308 Double:-1.7E+308 Double:1E+300 Single:3.4E+38 \n"},
      {ProbeEach("FormatPercent(1E+308);FormatPercent(-1E+307);FormatNumber(1,-1);FormatNumber(0.5,-1,0);"
                 "FormatCurrency(0.5,2,0);FormatNumber(-1.5,1,-1,-1);FormatNumber(1,1,1);FormatNumber(1,2,Null);"
                 "FormatCurrency(1,Null);FormatPercent(1,\"x\");FormatDateTime(#1/2/2000#,5);FormatDateTime(Null)"),
       "error 6 error 6 String:1.00 String:.50 String:$.50 String:(1.5) error 5 error 94 error 94 error 13 error 5 "
       "error 94 \n"},
      {ProbeEach("String(Null,\"a\");String(Null,\"\");String(2,Null);String(-1,Null);String(\"x\",\"a\");String(3,\"\")"),
       "Null Null Null error 5 error 13 error 5 \n"},
  });
}

// Default on a Sub makes it the instance's default; the declarations the language refuses, with the
// texts of its table of syntax errors.
TEST(Conformance, DefaultMembersAndTheirDeclarationErrors) {
  ExpectRuns({
      {"Class A\n  Public Default Sub Go : Console.WriteLine \"go\" : End Sub\nEnd Class\nSet a = New A\na\nCall a()\na.Go\n",
       "go\ngo\ngo\n"},
      {"Class A\n  Private Default Function F : F = 1 : End Function\nEnd Class\n", "",
       "conf.vbs:2:11: error 1057: 'Default' must be declared together with 'Public'\n", 2},
      {"Class A\n Public Property Get P : P = 1 : End Property\n Public Property Let P(a, b) : End Property\nEnd Class\n", "",
       "conf.vbs:3:2: error 1051: Number of arguments must be consistent across property declarations\n", 2},
      {"Class A\n  Public Default Property Get P : P = 1 : End Property\n  Public Default Function Q : Q = 2 : End Function\n"
       "End Class\n",
       "", "conf.vbs:3:3: error 1052: Cannot have multiple default property/method in a Class\n", 2},
  });
}

// Conversions take an object's default property (an object without one has no value: 438; Nothing
// is no object to ask: 91); text with the currency sign, a trailing sign or parentheses, and 16-bit
// hexadecimal patterns; Single holds 7 digits and ends at 3.402823E+38.
TEST(Conformance, ConversionsOfObjectsSignsAndSinglePrecision) {
  const std::string classes =
      "Class D\n  Public Default Property Get V : V = \"2.5\" : End Property\nEnd Class\n"
      "Class N\n  Public x\nEnd Class\nSet d = New D : Set n = New N\n";
  ExpectRuns({
      {classes + ProbeEach("CInt(d);CByte(d);CCur(d);CSng(d);CStr(d);d + 1;CInt(n);CStr(n);CInt(Nothing)"),
       "Integer:2 Byte:2 Currency:2.5 Single:2.5 String:2.5 Double:3.5 error 438 error 438 error 91 \n"},
      {ProbeEach("CInt(\"$-12\");CInt(\"($12)\");CInt(\"12-\");CDbl(\"$1,234.5\");CInt(\"&h7fff\");CInt(\"&h8000\");"
                 "CInt(\"&hFFFF0\");CDbl(\"&H-1\");CDbl(\"&O8\");CDbl(\"1.000,5\");CLng(\"3e9\")"),
       "Integer:-12 Integer:-12 Integer:-12 Double:1234.5 Integer:32767 Integer:-32768 error 6 error 13 error 13 "
       "error 13 error 6 \n"},
      // Dates run from the first moment of 1/1/100 (a negative value's fraction is its time of day)
      // to the last of 12/31/9999.
      {ProbeEach("CDate(-657434.5);CDate(-657435);Hour(-657434.5);CDate(2958465.99999);CDate(2958466)"),
       "Date:1/1/0100 12:00:00 PM error 6 Integer:12 Date:12/31/9999 11:59:59 PM error 6 \n"},
      {ProbeEach("CSng(2) / CSng(3);CSng(123456789);CSng(3.402823E+38);CSng(3.4028235E+38);CSng(1) + CInt(1);"
                 "CSng(0.3) + 0.6"),
       "Single:0.6666667 Single:1.234568E+08 Single:3.402823E+38 error 6 Single:2 Double:0.900000011920929 \n"},
  });
}

// InStr: a start below 1 or Null is an error, a start past the end finds nothing, Null text gives
// Null, an empty text to find is found at the start; three arguments are start, text and what to find.
TEST(Conformance, InStrArguments) {
  ExpectRuns({
      {ProbeEach("InStr(0,\"abc\",\"b\");InStr(-1,\"abc\",\"b\");InStr(Null,\"abc\",\"b\");InStr(4,\"abc\",\"b\");"
                 "InStr(1,Null,\"b\");InStr(1,\"abc\",Null);InStr(\"\",\"a\");InStr(3,\"abc\",\"\");"
                 "InStr(\"HelloWorld\",\"world\",1);InStr(1,\"ABC\",\"b\",1);InStr(1,\"ABC\",\"b\",Null);"
                 "InStr(2147483648,\"abc\",\"b\")"),
       "error 5 error 5 error 94 Long:0 Null Null Long:0 Long:3 error 13 Long:2 error 94 error 6 \n"},
      // Replace: a start below 1 or a count below -1 is an error; the result begins at the start.
      {ProbeEach("Replace(\"abc\",\"b\",\"x\",0);Replace(\"abc\",\"b\",\"x\",1,-2);Replace(\"abcb\",\"b\",\"x\",3);"
                 "Replace(\"abc\",\"b\",\"x\",2,0);Replace(\"abc\",\"b\",\"x\",5);Replace(Null,\"a\",\"b\")"),
       "error 5 error 5 String:cx String:bc String: error 94 \n"},
  });
}

// Err.Raise without some arguments takes them from an error not yet cleared; its number is a Long
// (text that is no number: 13); without arguments it wants its number (450). Clear and the
// properties take no arguments (450).
TEST(Conformance, ErrRaiseArguments) {
  ExpectRuns({
      {"On Error Resume Next\nErr.Raise 13, \"s1\", \"d1\", \"h1\", 7\nErr.Raise 6\n"
       "Console.WriteLine Err.Number & \"|\" & Err.Description & \"|\" & Err.Source & \"|\" & Err.HelpFile & \"|\" & "
       "Err.HelpContext\nErr.Clear\n"
       "Err.Raise 1, , , , 99\nConsole.WriteLine Err.Number & \"|\" & Err.Description & \"|\" & Err.HelpContext\nErr.Clear\n"
       "Err.Raise \"abc\"\nConsole.WriteLine Err.Number\nErr.Clear\nErr.Raise\nConsole.WriteLine Err.Number\nErr.Clear\n"
       "Err.Raise \"7\"\nConsole.WriteLine Err.Number & \"|\" & Err.Description & \"|\" & TypeName(Err.Number)\n"
       "Err.Clear\nErr.Clear 1\nConsole.WriteLine Err.Number\nErr.Clear\nx = Err.Number(1)\nConsole.WriteLine Err.Number\n",
       "6|d1|s1|h1|7\n1|Unknown runtime error|99\n13\n450\n7|Out of memory|Long\n450\n450\n"},
  });
}

// An error in a procedure without On Error ends it and passes to the caller's Resume Next; a
// procedure's On Error GoTo 0 clears Err and lets its next error out; a Property Get that fails
// fails the statement that reads it, also through the default property; an error in an If
// condition resumes in the Then branch.
TEST(Conformance, ErrorsAcrossCalls) {
  ExpectRuns({
      {"Sub B : Console.WriteLine \"B start\" : Err.Raise 1234, \"B\", \"from B\" : Console.WriteLine \"B after\" : End Sub\n"
       "Sub C\n  On Error Resume Next\n  Err.Raise 5\n  On Error GoTo 0\n  Console.WriteLine \"C \" & Err.Number\n"
       "  Err.Raise 6\n  Console.WriteLine \"C after\"\nEnd Sub\n"
       "Sub A\n  On Error Resume Next\n  B\n  Console.WriteLine \"A \" & Err.Number & \" \" & Err.Description & \" \" & Err.Source\n"
       "  Err.Clear\n  C\n  Console.WriteLine \"A \" & Err.Number\nEnd Sub\nA\nConsole.WriteLine \"main \" & Err.Number\n",
       "B start\nA 1234 from B B\nC 0\nA 6\nmain 0\n"},
      {"Class T\n  Public Property Get P : P = 1 / 0 : End Property\n  Public Default Property Get D : D = P + 1 : End Property\n"
       "End Class\nSet t = New T\nOn Error Resume Next\nx = \"kept\"\nx = t\nConsole.WriteLine Err.Number & \" \" & x\nErr.Clear\n"
       "x = 2 * t\nConsole.WriteLine Err.Number & \" \" & x\nErr.Clear\nConsole.WriteLine \"not shown \" & t\n"
       "Console.WriteLine Err.Number & \" \" & Err.Description\nErr.Clear\n"
       "If 1 / 0 = 5 Then Console.WriteLine \"then \" & Err.Number Else Console.WriteLine \"else\"\n",
       "11 kept\n11 kept\n11 Division by zero\nthen 11\n"},
  });
}

// A class field that holds an object takes an assignment with arguments through that object's
// default member (a Dictionary's Item, a class's default Property Let or Set), as reading it does.
TEST(Conformance, AssignmentThroughAnObjectInAField) {
  ExpectRuns({
      {"Class Box\n  Public items, other, arr\n  Private Sub Class_Initialize\n"
       "    Set items = CreateObject(\"Scripting.Dictionary\") : arr = Array(1, 2)\n  End Sub\nEnd Class\n"
       "Class Holder\n  Private m\n  Public Default Property Get Item(k) : If IsObject(m) Then Set Item = m Else Item = m\n"
       "  End Property\n  Public Property Let Item(k, v) : m = k & \"=\" & v : End Property\n"
       "  Public Property Set Item(k, v) : Set m = v : End Property\nEnd Class\n"
       "Set b = New Box\nb.items(\"a\") = 1 : b.items(\"a\") = b.items(\"a\") + 1 : Set b.items(\"o\") = b\n"
       "Console.WriteLine b.items(\"a\") & \" \" & b.items.Count & \" \" & TypeName(b.items(\"o\"))\n"
       "b.arr(1) = \"x\" : Console.WriteLine b.arr(1)\n"
       "Set b.other = New Holder\nb.other(\"k\") = \"v\" : Console.WriteLine b.other(0)\n"
       "Set b.other(\"k\") = b : Console.WriteLine TypeName(b.other(0))\n"
       "On Error Resume Next\nb.other = 5 : b.other(1) = 2\nConsole.WriteLine Err.Number\n",
       "2 2 Box\nx\nk=v\nBox\n13\n"},
  });
}

// Statement words are member names after a dot, in a With block too; an argument in parentheses is
// passed by value, whole arrays as well as scalars and elements.
TEST(Conformance, KeywordMembersAndArgumentsInParentheses) {
  std::string script, expected;
  for (const char* word : {"If", "Then", "End", "Sub", "Function", "Dim", "ReDim", "Set", "Let", "Get", "New", "Nothing",
                           "Empty", "Null", "True", "Mod", "Not", "Is", "Me", "Call", "Each", "Next", "Loop", "Select",
                           "Case", "With", "Exit", "Error", "Resume", "On", "Option", "Explicit", "Step", "Until",
                           "Wend", "Preserve", "Erase", "Rem", "Class", "Property", "Default", "Private", "Public"}) {
    const std::string w = word;
    script += "Class C" + w + "\n  Public [" + w + "]\nEnd Class\nSet o = New C" + w + "\no." + w + " = \"" + w +
              "\"\nWith o\n  ." + w + " = ." + w + " & \"!\"\nEnd With\nline = line & o." + w + " & \" \"\n";
    expected += w + "! ";
  }
  script += "Console.WriteLine line\n";
  expected += "\n";
  ExpectRuns({
      {script, expected},
      {"Sub Change(ByRef a) : a(0) = \"changed\" : End Sub\nSub Incr(ByRef n) : n = n + 1 : End Sub\n"
       "Dim arr(1) : arr(0) = \"orig\" : arr(1) = 1\nChange (arr) : Console.WriteLine arr(0)\n"
       "Call Change((arr)) : Console.WriteLine arr(0)\nChange arr : Console.WriteLine arr(0)\n"
       "n = 1 : Incr (n) : Call Incr((n)) : Incr (arr(1)) : Console.WriteLine n & arr(1)\n"
       "Incr n : Call Incr(arr(1)) : Console.WriteLine n & arr(1)\n",
       "orig\norig\nchanged\n11\n22\n"},
  });
}

// The whole list of the language's numeric constants, each with its subtype (2 Integer, 3 Long)
// and value; under Option Explicit a missing one is an undefined variable. The texts: VarType 8,
// the characters they stand for.
TEST(Conformance, EveryConstantOfTheList) {
  const std::pair<const char*, const char*> numbers[] = {
      {"vbBlack", "3:0"}, {"vbRed", "3:255"}, {"vbGreen", "3:65280"}, {"vbYellow", "3:65535"},
      {"vbBlue", "3:16711680"}, {"vbMagenta", "3:16711935"}, {"vbCyan", "3:16776960"}, {"vbWhite", "3:16777215"},
      {"vbBinaryCompare", "2:0"}, {"vbTextCompare", "2:1"}, {"vbDatabaseCompare", "2:2"}, {"vbSunday", "2:1"},
      {"vbMonday", "2:2"}, {"vbTuesday", "2:3"}, {"vbWednesday", "2:4"}, {"vbThursday", "2:5"}, {"vbFriday", "2:6"},
      {"vbSaturday", "2:7"}, {"vbUseSystemDayOfWeek", "2:0"}, {"vbFirstJan1", "2:1"}, {"vbFirstFourDays", "2:2"},
      {"vbFirstFullWeek", "2:3"}, {"vbGeneralDate", "2:0"}, {"vbLongDate", "2:1"}, {"vbShortDate", "2:2"},
      {"vbLongTime", "2:3"}, {"vbShortTime", "2:4"}, {"vbObjectError", "3:-2147221504"}, {"vbOKOnly", "2:0"},
      {"vbOKCancel", "2:1"}, {"vbAbortRetryIgnore", "2:2"}, {"vbYesNoCancel", "2:3"}, {"vbYesNo", "2:4"},
      {"vbRetryCancel", "2:5"}, {"vbCritical", "2:16"}, {"vbQuestion", "2:32"}, {"vbExclamation", "2:48"},
      {"vbInformation", "2:64"}, {"vbDefaultButton1", "2:0"}, {"vbDefaultButton2", "2:256"},
      {"vbDefaultButton3", "2:512"}, {"vbDefaultButton4", "2:768"}, {"vbApplicationModal", "2:0"},
      {"vbSystemModal", "2:4096"}, {"vbMsgBoxHelpButton", "3:16384"}, {"vbMsgBoxSetForeground", "3:65536"},
      {"vbMsgBoxRight", "3:524288"}, {"vbMsgBoxRtlReading", "3:1048576"}, {"vbOK", "2:1"}, {"vbCancel", "2:2"},
      {"vbAbort", "2:3"}, {"vbRetry", "2:4"}, {"vbIgnore", "2:5"}, {"vbYes", "2:6"}, {"vbNo", "2:7"},
      {"vbUseDefault", "2:-2"}, {"vbTrue", "2:-1"}, {"vbFalse", "2:0"}, {"vbEmpty", "2:0"}, {"vbNull", "2:1"},
      {"vbInteger", "2:2"}, {"vbLong", "2:3"}, {"vbSingle", "2:4"}, {"vbDouble", "2:5"}, {"vbCurrency", "2:6"},
      {"vbDate", "2:7"}, {"vbString", "2:8"}, {"vbObject", "2:9"}, {"vbError", "2:10"}, {"vbBoolean", "2:11"},
      {"vbVariant", "2:12"}, {"vbDataObject", "2:13"}, {"vbDecimal", "2:14"}, {"vbByte", "2:17"},
      {"vbArray", "2:8192"},
  };
  std::string script = "Option Explicit\n", expected;
  for (const auto& [name, value] : numbers) {
    script += std::string("Console.WriteLine \"") + name + "=\" & VarType(" + name + ") & \":\" & " + name + "\n";
    expected += std::string(name) + "=" + value + "\n";
  }
  script += "Console.WriteLine VarType(vbCr) & AscW(vbCr) & Len(vbCrLf) & AscW(vbFormFeed) & AscW(vbLf) & (vbNewLine = vbCrLf) & "
            "AscW(vbNullChar) & Len(vbNullString) & AscW(vbTab) & AscW(vbVerticalTab)\n";
  expected += "81321210True00911\n";
  ExpectRuns({{script, expected}});
}

// Err.Raise keeps any number as given; without a text of the script's an HRESULT that stands for one
// of the language's errors takes that error's text, any other number the generic one. A standard
// text Err still holds is no text of the script's: the next number raised takes its own.
TEST(Conformance, ErrRaiseOfHResultsAndTheirTexts) {
  const std::string show =
      "Console.WriteLine Err.Number & \"|\" & Err.Description & \"|\" & Err.Source & \"|\" & Err.HelpFile & \"|\" & "
      "Err.HelpContext\nErr.Clear\n";
  ExpectRuns({
      {"On Error Resume Next\nErr.Raise &H8007000E\n" + show + "Err.Raise &H80070057, \"Dialer\"\n" + show +
           "Err.Raise &H80020005, , , \"route.chm\", 12\n" + show + "Err.Raise &H80004005\n" + show +
           "Err.Raise -1, , \"minus one\"\n" + show + "Err.Raise vbObjectError + 513, \"App\"\n" + show +
           "x = 1 / 0\nErr.Raise 6\n" + show + "Err.Raise 13, \"s\", \"custom\"\nErr.Raise &H8007000E\n" + show +
           "Err.Raise 2147483648\n" + show,
       "-2147024882|Out of memory|Microsoft VBScript runtime error||0\n"
       "-2147024809|Invalid procedure call or argument|Dialer||0\n"
       "-2147352571|Type mismatch|Microsoft VBScript runtime error|route.chm|12\n"
       "-2147467259|Unknown runtime error|Microsoft VBScript runtime error||0\n"
       "-1|minus one|Microsoft VBScript runtime error||0\n"
       "-2147220991|Unknown runtime error|App||0\n"
       "6|Overflow|Microsoft VBScript runtime error||0\n"
       "-2147024882|custom|s||0\n"
       "6|Overflow|Microsoft VBScript runtime error||0\n"},
      {"Err.Raise &H8007000E\n", "", "conf.vbs:1:1: error -2147024882: Out of memory\n", 1},
  });
}

// Under On Error Resume Next a loop or Select header that fails goes on with the statement after
// it: the body of a For (once), of a While or a Do with its test at the top, the statements of the
// first Case for the subject and of its own Case for a Case test; a test at the bottom of a Do leaves
// the loop.
TEST(Conformance, HeadersThatFailUnderResumeNext) {
  ExpectRuns({
      {"On Error Resume Next\ni = \"before\"\nFor i = 1 To 1 / 0\n  Console.WriteLine \"for \" & i & \" \" & Err.Number\n"
       "Next\nConsole.WriteLine \"after for \" & i\nErr.Clear\n"
       "For j = 1 To 3 Step Null\n  Console.WriteLine \"step \" & Err.Number\nNext\nErr.Clear\n"
       "Select Case 1 / 0\n  Case 1 : Console.WriteLine \"first case \" & Err.Number\n  Case 2 : Console.WriteLine \"second\"\n"
       "  Case Else : Console.WriteLine \"else\"\nEnd Select\nErr.Clear\n"
       "Select Case 2\n  Case 1 : Console.WriteLine \"one\"\n  Case CInt(\"x\") : Console.WriteLine \"failing case \" & Err.Number\n"
       "  Case 2 : Console.WriteLine \"two\"\nEnd Select\nErr.Clear\n"
       "Select Case 1 / 0\n  Case Else : Console.WriteLine \"only else\"\nEnd Select\nErr.Clear\n",
       "for before 11\nafter for before\nstep 94\nfirst case 11\nfailing case 13\nonly else\n"},
      {"On Error Resume Next\nn = 0\nDo While 1 / (n - 1) < 100 And n < 3\n  n = n + 1\nLoop\n"
       "Console.WriteLine \"do while \" & n & \" \" & Err.Number\nErr.Clear\n"
       "n = 0\nDo Until 1 / (n - 1) > 100 Or n > 2\n  n = n + 1\nLoop\nConsole.WriteLine \"do until \" & n\nErr.Clear\n"
       "n = 0\nWhile 1 / (n - 1) < 100 And n < 3\n  n = n + 1\nWend\nConsole.WriteLine \"while \" & n\nErr.Clear\n"
       "n = 0\nDo\n  n = n + 1\nLoop Until 1 / 0\nConsole.WriteLine \"loop until \" & n & \" \" & Err.Number\nErr.Clear\n"
       "n = 0\nDo\n  n = n + 1\nLoop While CLng(\"x\")\nConsole.WriteLine \"loop while \" & n & \" \" & Err.Number\n",
       "do while 3 11\ndo until 3\nwhile 3\nloop until 1 11\nloop while 1 13\n"},
      // Without On Error the header's error ends the script at its line.
      {"n = 0\nDo While 1 / n\nLoop\n", "", "conf.vbs:2:1: error 11: Division by zero\n", 1},
      {"Select Case CInt(\"x\")\nEnd Select\n", "", "conf.vbs:1:1: error 13: Type mismatch: 'CInt'\n", 1},
  });
}

// Each procedure has its own On Error: a callee's Resume Next ends with it, and an error passes
// every procedure without one up to the nearest caller that has it, which goes on after its call
// (the target of an assignment from a failing function keeps its value).
TEST(Conformance, OnErrorStateAcrossProcedureExits) {
  ExpectRuns({
      {"Sub Guarded : On Error Resume Next : x = 1 / 0 : Console.WriteLine \"guarded \" & Err.Number : End Sub\n"
       "Guarded\nConsole.WriteLine \"back \" & Err.Number\nx = 1 / 0\nConsole.WriteLine \"not reached\"\n",
       "guarded 11\nback 0\n", "conf.vbs:4:1: error 11: Division by zero\n", 1},
      {"Function Deep : Deep = \"deep\" : Err.Raise 5000, \"Deep\", \"deep failed\" : Deep = \"late\" : End Function\n"
       "Function Middle : Middle = Deep() & \"+middle\" : Console.WriteLine \"middle not reached\" : End Function\n"
       "Sub Top\n  On Error Resume Next\n  r = \"kept\"\n  r = Middle()\n"
       "  Console.WriteLine r & \"|\" & Err.Number & \"|\" & Err.Description & \"|\" & Err.Source\nEnd Sub\n"
       "Top\nConsole.WriteLine \"main \" & Err.Number\n",
       "kept|5000|deep failed|Deep\nmain 0\n"},
  });
}

// Conversions next to their ends after rounding half to even, 8-bit, octal and 32-bit hexadecimal
// text, Empty, True and Null.
TEST(Conformance, ConversionsNextToTheirEnds) {
  ExpectRuns({
      {ProbeEach("CInt(32767.5);CInt(32766.5);CInt(-32769.5);CLng(-2147483648.5);CLng(-2147483649);CByte(255.4);"
                 "CByte(-0.6);CByte(True);CInt(\"&O17\");CLng(\"&HFFFFFFFF\");CByte(\"&H100\");CInt(\" -1E2 \");"
                 "CInt(\"+5\");CInt(Empty);CDate(Empty);CDbl(\"  \");CBool(Null);CStr(Null)"),
       "error 6 Integer:32766 error 6 Long:-2147483648 error 6 Byte:255 error 6 error 6 Integer:15 Long:-1 error 6 "
       "Integer:-100 Integer:5 Integer:0 Date:12:00:00 AM error 13 error 94 error 94 \n"},
  });
}

// Arrays a class holds are Variant() arrays as Dim and ReDim make them; members take arrays by value
// and by reference as procedures do (a member of an object passed ByRef is a copy). Inside a class
// its own member hides a global procedure of the same name; other global procedures stay callable.
TEST(Conformance, ArraysInClassesAndNamesInsideThem) {
  const std::string holder =
      "Class Holder\n  Public arr, fixed(2)\n  Private Sub Class_Initialize : ReDim arr(1) : End Sub\n"
      "  Public Function Log(x) : Log = \"member \" & x : End Function\n"
      "  Public Function Run : Run = Log(1) & \"|\" & Helper() & \"|\" & Me.Log(2) : End Function\n"
      "  Public Sub Fill(ByVal a) : a(0) = \"byval\" : ReDim a(5) : End Sub\n"
      "  Public Sub FillRef(a) : a(0) = \"byref\" : End Sub\n"
      "  Public Sub Swap(a) : a = Array(\"new\") : End Sub\nEnd Class\n"
      "Function Helper : Helper = \"helper\" : End Function\nFunction Log(x) : Log = \"global \" & x : End Function\n"
      "Set h = New Holder\n";
  ExpectRuns({
      {holder + "Console.WriteLine h.Run & \"|\" & Log(3)\n"
                "ReDim r(3)\nConsole.WriteLine VarType(h.arr) & TypeName(h.arr) & \" \" & VarType(h.fixed) & TypeName(h.fixed) & "
                "\" \" & VarType(r) & TypeName(r) & \" \" & UBound(h.fixed)\n"
                "Dim a(1) : a(0) = \"orig\"\nh.Fill a : Console.WriteLine a(0) & UBound(a)\n"
                "h.FillRef a : Console.WriteLine a(0)\nh.Swap a : Console.WriteLine a(0) & UBound(a)\n"
                "h.FillRef h.arr : Console.WriteLine \"[\" & h.arr(0) & \"]\"\n"
                "h.fixed(1) = \"set\" : Console.WriteLine h.fixed(1)\n",
       "member 1|helper|member 2|global 3\n8204Variant() 8204Variant() 8204Variant() 2\norig1\nbyref\nnew0\n[]\nset\n"},
      // ReDim without Preserve makes any variable an array of any dimensions, except a fixed one.
      {Trapped({"ReDim z(\"a\")", "ReDim z(Null)", "Dim q(2)\nReDim Preserve q(5)", "ReDim z(2.5)\nConsole.WriteLine UBound(z)",
                "v = 5\nReDim v(1)\nConsole.WriteLine UBound(v)", "ReDim m(1, 1)\nReDim m(3)\nConsole.WriteLine UBound(m)",
                "Dim f(1)\nReDim f(1, 1)"}),
       "13|Type mismatch|Microsoft VBScript runtime error\n"
       "94|Invalid use of Null|Microsoft VBScript runtime error\n"
       "10|This array is fixed or temporarily locked|Microsoft VBScript runtime error\n"
       "2\n0||\n1\n0||\n3\n0||\n"
       "10|This array is fixed or temporarily locked|Microsoft VBScript runtime error\n"},
  });
}

}  // namespace
