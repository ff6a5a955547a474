// The help text (byte-exact layout and word wrapping) and the listing of
// the effective configuration.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/program_options_lite.h"

namespace popl = po::program_options_lite;

namespace {

std::string
sp(size_t n)
{
  return std::string(n, ' ');
}

// Options whose help texts exercise each wrapping rule.  The widest option
// text is "-c,   --config=..." (18 characters), so the description column
// starts at 22 and, at 40 columns, is 18 wide.
struct HelpTable {
  bool help = false, mode = false;
  int exact = 0, fits = 0, word = 0, lines = 0, tail = 0, mixed = 0, x = 0;
  std::string path;
  popl::Options opts;

  HelpTable()
  {
    opts.addOptions()
      ("help", help, false, "this help text")
      ("config,c", popl::parseConfigFile, "configuration file name")
      ("General")
      ("mode", mode, false, "The encoding/decoding mode:\n  0: encode\n  1: decode")
      ("exact", exact, 0, "aaaaaaaa bbbbbbbbb")
      ("fits", fits, 0, "aaaaaaaa bbbbbbbb")
      ("word", word, 0, std::string(40, 'x'))
      ("lines", lines, 0, "a line longer than eighteen chars\nshort")
      ("tail", tail, 0, "abc\n")
      ("mixed", mixed, 0, "ab cdefghijklmnopqrstuvwxyz0123")
      ("Io")
      ("path", path, std::string(), "")
      ("x", x, 0, "short");
  }
};

}  // namespace

TEST(Help, WrapsByteExactly)
{
  HelpTable t;
  std::ostringstream os;
  popl::doHelp(os, t.opts, 40);

  const std::string x18(18, 'x');
  const std::string expect =
    "        --help=0      this help text\n"
    "  -c,   --config=...  configuration file\n"
    + sp(22) + "name\n"
    "\n General\n -------\n"
    "        --mode=0      The encoding/decoding mode:\n"
    + sp(22) + "  0: encode\n"
    + sp(22) + "  1: decode\n"
    // exactly the description width: broken at its last blank
    "        --exact=0     aaaaaaaa\n"
    + sp(22) + "bbbbbbbbb\n"
    // one character less fits
    "        --fits=0      aaaaaaaa bbbbbbbb\n"
    // a word wider than the column is cut
    "        --word=0      " + x18 + "\n"
    + sp(22) + x18 + "\n"
    + sp(22) + "xxxx\n"
    // a line ended by a newline is taken whole
    "        --lines=0     a line longer than eighteen chars\n"
    + sp(22) + "short\n"
    // a trailing newline leaves a line of blanks
    "        --tail=0      abc\n"
    + sp(22) + "\n"
    // the only blank in reach lies before the cursor: hard break
    "        --mixed=0     ab\n"
    + sp(22) + "cdefghijklmnopqrst\n"
    + sp(22) + "uvwxyz0123\n"
    "\n Io\n --\n"
    "        --path=\"\"\n"
    "  -x  " + sp(16) + "short\n";
  EXPECT_EQ(os.str(), expect);
}

TEST(Help, LongOptionTextStartsItsDescriptionOnTheNextLine)
{
  int a = 0, b = 0;
  popl::Options opts;
  opts.addOptions()
    ("anExtremelyLongOptionNameForTesting", a, 0, "long one")
    ("short", b, 0, "below");
  std::ostringstream os;
  popl::doHelp(os, opts, 60);
  EXPECT_EQ(os.str(),
            "\n"
            "        --anExtremelyLongOptionNameForTesting=0\n"
            + sp(40) + "long one\n"
            "        --short=0" + sp(23) + "below\n");
}

TEST(Help, NarrowWidthStillTerminates)
{
  HelpTable t;
  std::ostringstream os;
  popl::doHelp(os, t.opts, 5);
  EXPECT_NE(os.str().find("--word=0"), std::string::npos);
}

TEST(Help, EmptySectionsAreSkipped)
{
  int a = 0, c = 0;
  popl::Options opts;
  opts.addOptions()
    ("A")
    ("alpha", a, 1, "")
    ("Empty")
    ("C")
    ("gamma", c, 3, "");
  popl::setDefaults(opts);
  std::ostringstream help;
  popl::doHelp(help, opts, 78);
  EXPECT_EQ(help.str(),
            "\n A\n -\n        --alpha=1\n"
            "\n C\n -\n        --gamma=3\n");

  auto dump = [&](const char* title) {
    std::ostringstream os;
    popl::dumpCfg(os, opts, title, 0);
    return os.str();
  };
  EXPECT_EQ(dump("A"), "alpha : 1\n");
  EXPECT_EQ(dump("Empty"), "");
  EXPECT_EQ(dump("C"), "gamma : 3\n");
}

TEST(Dump, SectionsAlignOnTheirOwnWidestName)
{
  HelpTable t;
  popl::setDefaults(t.opts);
  t.exact = 12;
  t.path = "out.ply";

  auto dump = [&](const char* title, int indent) {
    std::ostringstream os;
    popl::dumpCfg(os, t.opts, title, indent);
    return os.str();
  };
  EXPECT_EQ(dump("General", 4),
            "    mode  : 0\n"
            "    exact : 12\n"
            "    fits  : 0\n"
            "    word  : 0\n"
            "    lines : 0\n"
            "    tail  : 0\n"
            "    mixed : 0\n");
  // A short-only entry lists under its short name.
  EXPECT_EQ(dump("Io", 8), "        path : \"out.ply\"\n        x    : 0\n");
  EXPECT_EQ(dump("Io", 41), "path : \"out.ply\"\nx    : 0\n");
  EXPECT_EQ(dump("io", 4), "");
  EXPECT_EQ(dump("", 4), "");

  std::ostringstream all;
  popl::dumpCfg(all, t.opts, 2);
  EXPECT_EQ(all.str().substr(0, 41), "  help   : 0\n  config : ...\n  mode   : 0\n");
}
