// The option table, the error reporter, and filling the variables from the
// command line and from configuration files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "app/program_options_lite.h"

namespace popl = po::program_options_lite;
using kortest::Capture;
using kortest::TempDir;

namespace {

// A small table over a few variables, with the configuration-file option.
struct Table {
  bool flag = false;
  int number = 0;
  // Registered under the same name as number, so one value on the command line or in a file has to
  // reach both variables.
  int twin = 0;
  std::string text;
  std::vector<int> list;
  std::vector<std::string> handled;  // values seen by the handler option
  popl::Options opts;

  Table()
  {
    // Each entry writes to a member of this object and the record handler captures this, so a
    // copied Table would still fill the original's variables. Use a Table where it was built.
    opts.addOptions()
      ("flag", flag, false, "a switch")
      ("config,c", popl::parseConfigFile, "configuration file name")
      ("number", number, 5, "a number")
      ("text,t", text, std::string("default"), "a text")
      ("list", list, {1, 2}, "a list")
      ("number", twin, -1, "a second option under the same name")
      ("record", [this](popl::Options&, const std::string& v, popl::ErrorReporter&) {
         handled.push_back(v);
       }, "a handler");
    // Declaring an option does not count as giving it a value here: the tests rely on this call
    // for number 5, twin -1 and text "default" before a scan.
    popl::setDefaults(opts);
  }

  // Scans the arguments (the program name is added) and returns what came
  // back unhandled, joined by '|'.
  std::string scan(std::vector<const char*> args, popl::ErrorReporter& r)
  {
    // The program name takes slot 0, which the scan skips; without it the first real argument
    // would be lost. The vector is passed by value, so the caller's list stays as it was.
    args.insert(args.begin(), "kor");
    std::string out;
    // The returned pointers refer to the caller's strings, so they are copied into out while those
    // are still alive.
    for (const char* a : popl::scanArgv(opts, unsigned(args.size()), args.data(), r))
      out += std::string(out.empty() ? "" : "|") + a;
    return out;
  }
};

}  // namespace

TEST(OptionTable, NameSpecifications)
{
  // A specification is split at commas. A part of one character is a short name, a part with a
  // leading dash is a short name without that dash, and the rest are long names, including an
  // empty part: "a,,b" gives shorts a and b and the long name "".
  struct Case { const char* spec; std::vector<std::string> longs, shorts; };
  const Case cases[] = {
    {"config,c", {"config"}, {"c"}},
    {"c", {}, {"c"}},
    {"-xyz", {}, {"xyz"}},
    {"abc,-de,f,gh", {"abc", "gh"}, {"de", "f"}},
    {"a,,b", {""}, {"a", "b"}},
    {"", {""}, {}},
  };
  for (const auto& c : cases) {
    popl::Options opts;
    // Left unset because no defaults are applied and no scan runs; only the names of the entry are
    // examined.
    int v;
    opts.addOptions()(c.spec, v, 0, "");
    const auto& entry = *opts.optionList.back();
    EXPECT_EQ(std::vector<std::string>(entry.longNames.begin(), entry.longNames.end()), c.longs) << c.spec;
    EXPECT_EQ(std::vector<std::string>(entry.shortNames.begin(), entry.shortNames.end()), c.shorts) << c.spec;
    // Comparing addresses shows that the maps refer to the very entry held in optionList, not to a
    // copy. Several options may share a name, hence back() for the latest one.
    for (const auto& n : c.longs)
      EXPECT_EQ(opts.longNameMap.at(n).back(), &entry);
    for (const auto& n : c.shorts)
      EXPECT_EQ(opts.shortNameMap.at(n).back(), &entry);
  }
}

TEST(OptionTable, SectionsStartAtTheNextDeclaredOption)
{
  popl::Options opts;
  int a, b, c;
  opts.addOptions()
    ("a", a, 0, "")
    ("First")
    ("b", b, 0, "")
    ("Second")
    ("c", c, 0, "");
  ASSERT_EQ(opts.sectionList.size(), 2u);
  auto it = opts.optionList.begin();
  EXPECT_NE(opts.sectionList.front().firstOption, it);  // "a" is in no section
  ++it;
  EXPECT_EQ(opts.sectionList.front().firstOption, it);
  ++it;
  EXPECT_EQ(opts.sectionList.back().firstOption, it);

  // A section with no option after it points at the end of the list, so code that walks sections
  // must compare with end() before it dereferences firstOption.
  popl::Options empty;
  empty.addOptions()("Lonely");
  EXPECT_EQ(empty.sectionList.front().firstOption, empty.optionList.end());
}

TEST(ErrorReporter, PrefixesAndSticky)
{
  popl::ErrorReporter r;
  Capture err(std::cerr);
  // An empty place gives a capitalised prefix, "Warning: " or "Error: "; any other place is put in
  // front of the lower-case word.
  r.warn("") << "w0\n";
  EXPECT_FALSE(r.errorReported);
  r.error("") << "e1\n";
  r.error("command line") << "e2\n";
  r.warn("file.cfg:3") << "w3\n";
  r.warn("") << "w4\n";
  // Two warnings came after the errors, and the flag is still set: an error is never cleared by
  // later messages.
  EXPECT_TRUE(r.errorReported);
  EXPECT_EQ(err.str(),
            "Warning: w0\n"
            "Error: e1\n"
            "command line error: e2\n"
            "file.cfg:3 warning: w3\n"
            "Warning: w4\n");
}

TEST(ScanArgv, CommandLineForms)
{
  // One command line and the full state expected after it. Number 5 and text "default" are the
  // table's defaults, so they mean that the option was not touched.
  struct Case {
    std::vector<const char*> args;
    const char* unhandled;
    const char* stderrText;
    bool flag; int number; const char* text;
  };
  // A long option is split at its first '=', so "--text=a=b c" yields "a=b c". Dashes beyond the
  // second are dropped as well: "---number=3" sets number, while "---" leaves an empty name, which
  // is unknown. Only "--" alone ends the options.
  const Case cases[] = {
    // A long option without '=' receives "1".
    {{"--flag"}, "", "", true, 5, "default"},
    {{"--number"}, "", "", false, 1, "default"},
    {{"--text"}, "", "", false, 5, "1"},
    {{"--text="}, "", "", false, 5, ""},
    {{"--text=a=b c"}, "", "", false, 5, "a=b c"},
    {{"---number=3"}, "", "", false, 3, "default"},
    // Later values win.
    {{"--number=3", "--number=4"}, "", "", false, 4, "default"},
    // Words, a lone dash and everything after "--" come back in order.
    {{"a", "-", "--number=2", "b", "--", "--flag", "-t", "c"},
     "a|-|b|--flag|-t|c", "", false, 2, "default"},
    // A long option's value is only taken after '='.
    {{"--number", "7"}, "7", "", false, 1, "default"},
    // The short form always takes the next argument, dash or not.
    {{"-t", "-x"}, "", "", false, 5, "-x"},
    {{"-t", "--number=9"}, "", "", false, 5, "--number=9"},
    {{"-q", "v", "w"}, "w", "command line error: Unknown option `q' (value:`v')\n",
     false, 5, "default"},
    {{"-t"}, "", "command line error: Not processing option `t' without argument\n",
     false, 5, "default"},
    // Short names are not long names, and the other way round.
    {{"--t=x"}, "", "command line error: Unknown option `t' (value:`x')\n",
     false, 5, "default"},
    {{"-text", "x"}, "", "command line error: Unknown option `text' (value:`x')\n",
     false, 5, "default"},
    {{"---"}, "", "command line error: Unknown option `' (value:`1')\n", false, 5, "default"},
    {{"--bogus=1", "--flag=1"}, "", "command line error: Unknown option `bogus' (value:`1')\n",
     true, 5, "default"},
  };
  for (const auto& c : cases) {
    // A new table and reporter for each case, since values and the error flag would otherwise
    // carry over to the next one.
    Table t;
    popl::ErrorReporter r;
    Capture err(std::cerr);
    const std::string unhandled = t.scan(c.args, r);
    std::string where;
    for (auto a : c.args) where += std::string(a) + " ";
    EXPECT_EQ(unhandled, c.unhandled) << where;
    EXPECT_EQ(err.str(), c.stderrText) << where;
    // Tests the first character of the expected text: any expected output means an error. This
    // holds only while the table has no case that gives just a warning.
    EXPECT_EQ(r.errorReported, *c.stderrText != 0) << where;
    EXPECT_EQ(t.flag, c.flag) << where;
    EXPECT_EQ(t.number, c.number) << where;
    EXPECT_EQ(t.text, c.text) << where;
  }
}

TEST(ScanArgv, EveryOptionUnderANameReceivesTheValue)
{
  Table t;
  EXPECT_EQ(t.twin, -1);
  t.scan({"--number=8"}, popl::default_error_reporter);
  EXPECT_EQ(t.number, 8);
  EXPECT_EQ(t.twin, 8);

  // The handler is called once per occurrence, in order, and a bare "--record" passes "1" like any
  // other long option without '='.
  t.scan({"--record=x", "--record", "--record=y z"}, popl::default_error_reporter);
  EXPECT_EQ(t.handled, (std::vector<std::string>{"x", "1", "y z"}));
}

TEST(ScanArgv, UnreadableValueEndsTheScan)
{
  Table t;
  try {
    // Arguments are applied one by one as they are read, so flag is already set when "x12" throws,
    // and text, which stands after it, keeps its default.
    t.scan({"--flag", "--number=x12", "--text=never"}, popl::default_error_reporter);
    FAIL() << "no ParseFailure";
  }
  catch (const popl::ParseFailure& e) {
    EXPECT_EQ(e.optionName, "number");
    EXPECT_EQ(e.valueText, "x12");
  }
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.text, "default");

  Table u;
  // An empty value is unreadable for a number, although "--text=" is a valid empty string.
  EXPECT_THROW(u.scan({"--number="}, popl::default_error_reporter), popl::ParseFailure);
}

TEST(ConfigFile, LineForms)
{
  TempDir dir;
  const std::string cfg = dir.write("a.cfg",
    "# a comment\n"
    "\n"
    "   \t\n"
    "  # indented comment\n"
    "number:3\n"                           // 5
    "text :  several  words here  # trailing comment\n"
    "list\t:\t7, 8 9\r\n"                  // CRLF reads like LF
    "flag 1\n"                             // 8: no colon
    "number:\n"                            // 9: nothing after the colon
    "text: #only a comment\n"              // 10
    "c: other.cfg\n"                       // 11: short names are not read here
    "unknown: 1 2\n"                       // 12
    "record: a#b c # gone\n"               // 13: '#' inside a word stays
    "record:x");                           // 14: no final newline
  Table t;
  popl::ErrorReporter r;
  Capture err(std::cerr);
  // The temporary string behind c_str() lives until the end of this full expression, which covers
  // the whole scan. Storing the pointer first would leave it dangling.
  t.scan({("--config=" + cfg).c_str()}, r);

  EXPECT_EQ(t.number, 3);
  EXPECT_EQ(t.twin, 3);
  // Blanks around the value and the trailing comment are removed, but the double blank inside it
  // is kept.
  EXPECT_EQ(t.text, "several  words here");
  // Commas and blanks both separate items, and the new list replaces the default {1, 2} instead of
  // being appended to it.
  EXPECT_EQ(t.list, (std::vector<int>{7, 8, 9}));
  EXPECT_FALSE(t.flag);
  EXPECT_EQ(t.handled, (std::vector<std::string>{"a#b c", "x"}));
  EXPECT_TRUE(r.errorReported);
  EXPECT_EQ(err.str(),
            cfg + ":8 warning: line formatting error\n"
            + cfg + ":9 warning: line formatting error\n"
            + cfg + ":10 warning: no value found\n"
            + cfg + ":11 error: Unknown option `c' (value:`other.cfg')\n"
            + cfg + ":12 error: Unknown option `unknown' (value:`1 2')\n");
}

TEST(ConfigFile, CrLfFileReadsLikeLfFile)
{
  TempDir dir;
  const std::string body = "number: 12\ntext: a b\nlist: 4,5\nflag\nrecord: q  # c\n";
  std::string crlf;
  for (char ch : body) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

  std::string outputs[2];
  int k = 0;
  for (const auto& content : {body, crlf}) {
    const std::string p = dir.write("f" + std::to_string(k) + ".cfg", content);
    Table t;
    popl::ErrorReporter r;
    Capture err(std::cerr);
    t.scan({("--config=" + p).c_str()}, r);
    std::ostringstream os;
    popl::dumpCfg(os, t.opts, 0);
    // The two files have different paths, so the leading path is cut from the message and ":4
    // warning: ..." remains. The body needs its colon-less "flag" line for this: with no message
    // at all, substr would throw.
    outputs[k++] = os.str() + "|" + err.str().substr(p.size()) + "|" + t.handled.at(0);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  // Equal outputs could also be equally wrong, so one value is checked by content. Names are
  // padded to six characters, the width of "number" and "config".
  EXPECT_NE(outputs[0].find("text   : \"a b\""), std::string::npos) << outputs[0];
}

TEST(ConfigFile, ReadWhereTheOptionStands)
{
  TempDir dir;
  const std::string one = dir.write("one.cfg", "number: 1\ntext: from one\n");
  const std::string two = dir.write("two.cfg", "number: 2\n");
  Table t;
  // Traced in order, number goes 9, 1, 2 and text goes "cli", "from one", "after". A file's values
  // count from the point where its option stands, with no fixed priority over the command line.
  t.scan({"--number=9", "--text=cli", ("-c"), one.c_str(), "--text=after",
          ("--config=" + two).c_str()},
         popl::default_error_reporter);
  EXPECT_EQ(t.number, 2);   // the second file overrides the first
  EXPECT_EQ(t.text, "after");
}

TEST(ConfigFile, NestedFilesUseTheirOwnPlaces)
{
  TempDir dir;
  const std::string inner = dir.write("inner.cfg", "\nbogus: 1\nnumber: 7\n");
  const std::string outer = dir.write("outer.cfg",
                                      "text: outer\nconfig: " + inner + "\nmore: 2\nnumber: 8\n");
  Table t;
  popl::ErrorReporter r;
  Capture err(std::cerr);
  t.scan({("--config=" + outer).c_str()}, r);
  EXPECT_EQ(t.text, "outer");
  EXPECT_EQ(t.number, 8);
  EXPECT_EQ(err.str(), inner + ":2 error: Unknown option `bogus' (value:`1')\n"
                         + outer + ":3 error: Unknown option `more' (value:`2')\n");
}

TEST(ConfigFile, ParseFailureInANestedFileEndsEverything)
{
  TempDir dir;
  const std::string inner = dir.write("inner.cfg", "number: nope\n");
  const std::string outer = dir.write("outer.cfg", "config: " + inner + "\ntext: never\n");
  Table t;
  EXPECT_THROW(t.scan({("--config=" + outer).c_str(), "--flag"}, popl::default_error_reporter),
               popl::ParseFailure);
  EXPECT_EQ(t.text, "default");
  EXPECT_FALSE(t.flag);
  // The depth counter is back at zero even though the exception left two open files behind it.
  EXPECT_EQ(t.opts.configNestingDepth, 0);
}

TEST(ConfigFile, UnopenableFiles)
{
  TempDir dir;
  const std::string missing = dir.file("missing.cfg");
  // A path that does not exist, a directory and an empty name must all fail alike. The empty one
  // has no place to show, so its message starts with "Error: ".
  for (const std::string& name : {missing, dir.path().string(), std::string()}) {
    Table t;
    popl::ErrorReporter r;
    Capture err(std::cerr);
    t.scan({("--config=" + name).c_str(), "--number=4"}, r);
    EXPECT_TRUE(r.errorReported);
    EXPECT_EQ(err.str(), (name.empty() ? std::string("Error: ") : name + " error: ")
                           + "Failed to open config file\n");
    EXPECT_EQ(t.number, 4);  // scanning goes on
  }
}

TEST(ConfigFile, SelfInclusionStopsAtABoundedDepth)
{
  TempDir dir;
  // Direct and indirect cycles; "twice" would double the work at every
  // level if reading went on after the limit.
  const std::string self = dir.file("self.cfg");
  // The file names itself, so its path has to be known before its content is written.
  dir.write("self.cfg", "number: 1\nconfig: " + self + "\n");
  const std::string a = dir.file("a.cfg"), b = dir.file("b.cfg");
  dir.write("a.cfg", "config: " + b + "\n");
  dir.write("b.cfg", "config: " + a + "\ntext: b\n");
  const std::string twice = dir.file("twice.cfg");
  dir.write("twice.cfg", "config: " + twice + "\nconfig: " + twice + "\n");

  for (const std::string& start : {self, a, twice}) {
    Table t;
    popl::ErrorReporter r;
    Capture err(std::cerr);
    t.scan({("--config=" + start).c_str(), "--flag"}, r);
    EXPECT_TRUE(r.errorReported) << start;
    EXPECT_TRUE(t.flag) << start;  // the command line goes on afterwards
    EXPECT_EQ(t.opts.configNestingDepth, 0);
    const std::string text = err.str();
    EXPECT_NE(text.find(" error: config files nested more than 32 deep"), std::string::npos)
      << text;
    // Reported once, not once per level.
    EXPECT_EQ(text.find(" error: "), text.rfind(" error: ")) << text;
  }
}

TEST(ConfigFile, OverlongLineEndsTheFile)
{
  TempDir dir;
  const std::string p = dir.write(
    "long.cfg", "number: 3\ntext: " + std::string(popl::kMaxConfigLineLength, 'x')
                  + "\nflag: 1\n");
  Table t;
  popl::ErrorReporter r;
  Capture err(std::cerr);
  t.scan({("--config=" + p).c_str()}, r);
  EXPECT_EQ(t.number, 3);
  EXPECT_EQ(t.text, "default");
  EXPECT_FALSE(t.flag);
  EXPECT_TRUE(r.errorReported);
  // rfind with position 0 matches only at the start, which leaves the end of the message open.
  EXPECT_EQ(err.str().rfind(p + ":2 error: line longer than", 0), 0u) << err.str();
}

TEST(ConfigFile, ScanStreamCountsLines)
{
  Table t;
  popl::ErrorReporter r;
  popl::CfgStreamParser parser("mem", t.opts, r);
  // The parser also reads from a stream in memory, with "mem" as the place in its messages. The
  // blank second line is counted, so the bad line is number 3.
  std::istringstream in("number: 1\n\nbad line\n");
  Capture err(std::cerr);
  parser.scanStream(in);
  EXPECT_EQ(err.str(), "mem:3 warning: line formatting error\n");
  EXPECT_FALSE(r.errorReported);
  EXPECT_EQ(t.number, 1);
}
