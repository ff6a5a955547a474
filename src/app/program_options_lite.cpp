/*
 * Fills program variables from the command line and from configuration files through one option
 * table, and prints that table as help text or as the current configuration. addOption builds the
 * table: an owned entry per option in declaration order, plus two maps from names to entries.
 * scanArgv and the configuration reader cut their input into name and value text, and both end in
 * storePair, which lets the options found parse the value. A handler option may call
 * parseConfigFile, so reading can recurse; a depth counter kept in the table bounds that.
 * setDefaults overwrites the bound variables, so it has to run before any scanning.
 */
#include "app/program_options_lite.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace po {
namespace program_options_lite {

ErrorReporter default_error_reporter;

//============================================================================

std::ostream&
ErrorReporter::error(const std::string& where)
{
  // Scanning carries on after an unknown option or an unreadable file, so this flag is how a
  // caller learns afterwards that something failed.
  errorReported = true;
  if (where.empty())
    std::cerr << "Error: ";
  else
    std::cerr << where << " error: ";
  return std::cerr;
}

// Leaves errorReported alone: a configuration line that only draws a warning is skipped without
// marking the run as failed.
std::ostream&
ErrorReporter::warn(const std::string& where)
{
  if (where.empty())
    std::cerr << "Warning: ";
  else
    std::cerr << where << " warning: ";
  return std::cerr;
}

//============================================================================
// Value types

namespace detail {

  // Text that does not start with a number, an empty text and an out-of-range number all fail the
  // extraction and throw. As int, "12abc" gives 12 and "abc" throws; as bool, "true" throws
  // because only digits are read by default.
  template <typename T>
  T
  readScalar(const std::string& nameSpec, const std::string& text)
  {
    std::istringstream is(text);
    T value{};
    if (!(is >> value))
      throw ParseFailure(nameSpec, text);
    return value;
  }

  // The template body is visible only in this file, so an option or list element of another scalar
  // type needs its own instantiation here to link.
  template bool readScalar<bool>(const std::string&, const std::string&);
  template int readScalar<int>(const std::string&, const std::string&);
  template unsigned readScalar<unsigned>(const std::string&, const std::string&);
  template float readScalar<float>(const std::string&, const std::string&);
  template double readScalar<double>(const std::string&, const std::string&);

  // Any run of blanks separates two elements, while each comma promises another one: "1, 2" gives
  // "1" and "2", and "1,,2" gives "1", an empty text and "2".
  std::vector<std::string>
  splitList(const std::string& text)
  {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };

    std::vector<std::string> elements;
    size_t pos = 0;
    // Tells a trailing comma from trailing blanks. For "1," the second pass starts at the end of
    // the text with this set, so it goes on and appends the empty element.
    bool afterComma = false;
    while (true) {
      while (pos < text.size() && isBlank(text[pos]))
        pos++;
      // Blanks at the end close the list; a comma there leaves an element
      // missing, which the caller reports.
      if (pos == text.size() && !afterComma)
        break;
      size_t end = pos;
      while (end < text.size() && !isSep(text[end]))
        end++;
      elements.push_back(text.substr(pos, end - pos));
      if (end == text.size())
        break;
      afterComma = text[end] == ',';
      pos = end + 1;
    }
    return elements;
  }

}  // namespace detail

// The bounds test has to come before the array access. A null entry counts as unnamed, so
// partition method 1 prints "1 (Unknown)".
void
EnumNameTable::write(std::ostream& os, uint32_t value) const
{
  if (value < count && names[value]) {
    os << value << " (" << names[value] << ')';
    return;
  }
  switch (unnamed) {
  case Unnamed::kNothing: break;
  case Unnamed::kNumberUnknown: os << value << " (Unknown)"; break;
  case Unnamed::kText: os << unnamedText; break;
  }
}

uint32_t
EnumNameTable::read(const std::string& nameSpec, const std::string& text) const
{
  // The number is tried first, then the word: "3" gives 1, "4" gives 0, "metre" gives 1, and other
  // words throw.
  if (reading == Reading::kUnitOrParity) {
    std::istringstream is(text);
    unsigned number;
    if (is >> number)
      return number % 2;
    // A failed extraction leaves the first stream in an error state, so the word is read from a
    // fresh one.
    std::istringstream words(text);
    std::string word;
    if (words >> word && word == "metre")
      return 1;
    throw ParseFailure(nameSpec, text);
  }

  // The number is not checked against count; one without a name is stored all the same, and
  // write() decides how it is shown.
  uint32_t number = detail::readScalar<unsigned>(nameSpec, text);
  // With 8 bits the mask is 255, so 257 becomes 1. The test keeps 32 out of the shift, which would
  // be undefined for a 32-bit operand.
  if (storageBits < 32)
    number &= (uint32_t(1) << storageBits) - 1;
  return number;
}

namespace {

  using Unnamed = EnumNameTable::Unnamed;
  using Reading = EnumNameTable::Reading;

  // Taking the array by reference lets N be deduced, so count cannot disagree with the list of
  // names. Only the pointer is kept, so the array must have static lifetime.
  template <size_t N>
  constexpr EnumNameTable
  table(
    const char* const (&names)[N], Unnamed unnamed, const char* text = "",
    int bits = 32, Reading reading = Reading::kNumber)
  {
    return EnumNameTable{names, unsigned(N), unnamed, text, bits, reading};
  }

  // In these arrays the position is the number of the enumerator: entries must not be reordered,
  // and a number without a name needs a null entry to hold its place.
  const char* const kOutputSystem[] = {"Conformance", "External"};
  const char* const kScaleUnit[] = {"Dimensionless", "Metre"};
  // Repeated names do no harm, since names are only printed; the user enters the number.
  const char* const kAxisOrder[] = {"zyx", "xyz", "xzy", "yzx",
                                    "zyx", "zxy", "yxz", "xyz"};
  const char* const kPartitionMethod[] = {
    "None", nullptr, "UniformGeom", "UniformOctree", "UniformSquare",
    "NPointSpans"};
  const char* const kQpMethod[] = {"Uniform", "Random", "ByDensity"};
  const char* const kLpuType[] = {"RoadObjClassfication", "CuboidPartition"};
  const char* const kMotionSource[] = {
    "ExternalGMSrc", "InternalLMSGMSrc", "InternalICPGMSrc"};
  const char* const kSortMode[] = {"None", "Morton", "Azimuth", "Radius",
                                   "LaserAngle"};
  const char* const kColourMatrix[] = {
    "Identity", "Bt709",      "Unspecified", "Reserved",
    "Usa47Cfr73dot682a20",    "Bt601",       "Smpte170M",
    "Smpte240M", "kYCgCo",    "Bt2020Ncl",   "Bt2020Cl",
    "Smpte2085"};
  const char* const kAttributeEncoding[] = {"RAHT", "Pred", "Lift", "Raw"};
  const char* const kLodDecimation[] = {"None", "Periodic", "Centroid"};

}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file.
const EnumNameTable kOutputSystemNames = table(kOutputSystem, Unnamed::kNothing);
// Reading modulo 2 yields just 0 or 1, which both have names, so the fallback text shows only for
// a value that was set some other way.
const EnumNameTable kScaleUnitNames = table(
  kScaleUnit, Unnamed::kText, "0 (Dimensionless)", 8, Reading::kUnitOrParity);
const EnumNameTable kAxisOrderNames = table(kAxisOrder, Unnamed::kNothing);
const EnumNameTable kPartitionMethodNames =
  table(kPartitionMethod, Unnamed::kNumberUnknown);
const EnumNameTable kQpMethodNames = table(kQpMethod, Unnamed::kNumberUnknown);
const EnumNameTable kLpuTypeNames = table(kLpuType, Unnamed::kNumberUnknown);
const EnumNameTable kMotionSourceNames =
  table(kMotionSource, Unnamed::kNumberUnknown);
const EnumNameTable kPredGeomSortModeNames =
  table(kSortMode, Unnamed::kNumberUnknown);
// Input keeps its low 8 bits, so 258 is stored as 2 and printed "2 (Unspecified)"; from 12 upwards
// the listing shows "Unknown" without the number.
const EnumNameTable kColourMatrixNames =
  table(kColourMatrix, Unnamed::kText, "Unknown", 8);
const EnumNameTable kAttributeEncodingNames =
  table(kAttributeEncoding, Unnamed::kNothing);
const EnumNameTable kLodDecimationMethodNames =
  table(kLodDecimation, Unnamed::kNothing);

//============================================================================
// The option table

OptionSpecific
Options::addOptions()
{
  return OptionSpecific(*this);
}

// Walks the comma-separated names: "config,c" gives the long name "config" and the short name "c",
// and "-ab" gives the short name "ab". A name goes into exactly one of the two maps.
void
Options::addOption(std::unique_ptr<OptionBase> opt)
{
  auto names = std::make_unique<Names>();
  // Copied before the move below, after which opt is null and can no longer be asked for its
  // names.
  const std::string spec = opt->nameSpec;
  names->option = std::move(opt);

  size_t p = 0;
  while (true) {
    const size_t comma = spec.find(',', p);
    const size_t e = comma == std::string::npos ? spec.size() : comma;
    bool forceShort = false;
    // The dash is dropped from the stored name because parseSHORT strips it from the argument too.
    // The p < e test covers an empty name.
    if (p < e && spec[p] == '-') {
      forceShort = true;
      p++;
    }
    std::string name = spec.substr(p, e - p);
    if (forceShort || name.size() == 1) {
      names->shortNames.push_back(name);
      // Each name maps to a list, so options that share a name all receive its value. The raw
      // pointers stay valid because optionList owns the entries on the heap.
      shortNameMap[name].push_back(names.get());
    } else {
      names->longNames.push_back(name);
      longNameMap[name].push_back(names.get());
    }
    if (comma == std::string::npos)
      break;
    p = comma + 1;
  }

  optionList.push_back(std::move(names));
  // Only the newest section can still be waiting for its first option. Appending to a std::list
  // leaves its end iterator valid, so the stored end still compares equal here; an older section
  // left empty keeps it for good.
  if (!sectionList.empty() && sectionList.back().firstOption == optionList.end())
    sectionList.back().firstOption = std::prev(optionList.end());
}

OptionSpecific&
OptionSpecific::operator()(
  const std::string& nameSpec, OptionFunc::Func handler,
  const std::string& helpText)
{
  // The handler gets the parent table on each call, which is what lets a configuration file be
  // read into the same options.
  parent.addOption(
    std::make_unique<OptionFunc>(nameSpec, helpText, parent, std::move(handler)));
  return *this;
}

OptionSpecific&
OptionSpecific::operator()(const std::string& title)
{
  // The end iterator marks the section as having no option yet; addOption replaces it when the
  // next option is declared.
  parent.sectionList.push_back({title, parent.optionList.end()});
  return *this;
}

//============================================================================
// Scanning

bool
OptionWriter::storePair(
  bool allowLong, bool allowShort, const std::string& name,
  const std::string& value)
{
  const Options::NamesMap::const_iterator none = options.longNameMap.end();
  Options::NamesMap::const_iterator it = none;
  bool found = false;
  // The callers each allow one kind of name: "--name" and configuration lines the long ones, "-n"
  // the short ones. A one-character name is stored only as short, so "--c=x" is reported as
  // unknown even when "-c x" works.
  if (allowLong) {
    it = options.longNameMap.find(name);
    found = it != options.longNameMap.end();
  }
  if (!found && allowShort) {
    it = options.shortNameMap.find(name);
    found = it != options.shortNameMap.end();
  }

  if (!found) {
    reporter.error(where()) << "Unknown option `" << name << "' (value:`"
                            << value << "')\n";
    return false;
  }

  // A ParseFailure is not caught here: it leaves the scan, and options earlier in this list have
  // already taken the value.
  for (Options::Names* entry : it->second)
    entry->option->parse(value, reporter);
  return true;
}

// Splits at the first '=' only, so "--name=a=b" stores "a=b". Without '=' the value is "1", which
// switches on a bool option; a following argument is not taken as the value, hence the return of
// 0.
unsigned
ArgvParser::parseGNU(unsigned, const char* const argv[])
{
  const std::string full = argv[0];
  const size_t nameStart = full.find_first_not_of('-');
  // An argument of dashes alone has the empty name, reported as unknown.
  const std::string arg = nameStart == std::string::npos ? "" : full.substr(nameStart);

  const size_t eq = arg.find('=');
  if (eq == std::string::npos)
    storePair(true, false, arg, "1");
  else
    storePair(true, false, arg.substr(0, eq), arg.substr(eq + 1));
  return 0;
}

unsigned
ArgvParser::parseSHORT(unsigned argc, const char* const argv[])
{
  const std::string name = std::string(argv[0]).substr(1);
  // argc counts the option itself, so 1 means nothing follows it.
  if (argc <= 1) {
    reporter.error(where()) << "Not processing option `" << name
                            << "' without argument\n";
    return 0;
  }
  // The next argument is taken as it stands, even with a leading dash, so "-q -5" passes "-5". It
  // counts as consumed even if the name is unknown.
  storePair(false, true, name, argv[1]);
  return 1;
}

std::list<const char*>
scanArgv(
  Options& opts, unsigned argc, const char* const argv[], ErrorReporter& reporter)
{
  ArgvParser parser(opts, reporter);
  std::list<const char*> unhandled;

  for (unsigned i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // Besides sorting out plain arguments, this ensures at least two characters for the arg[1]
    // test below.
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      unhandled.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      for (i++; i < argc; i++)
        unhandled.push_back(argv[i]);
      break;
    }
    // The parsers return only the extra arguments used; the loop's own increment steps over the
    // option.
    if (arg[1] == '-')
      i += parser.parseGNU(argc - i, &argv[i]);
    else
      i += parser.parseSHORT(argc - i, &argv[i]);
  }
  return unhandled;
}

std::string
CfgStreamParser::where()
{
  return streamName + ":" + std::to_string(lineNumber);
}

// Expects "name: value", with blanks allowed around the colon. From "  qp : 4 5  # note" it stores
// "4 5" under "qp"; a malformed line draws a warning and changes no option.
void
CfgStreamParser::scanLine(const std::string& line)
{
  static const char* const kWhitespace = " \t\n\r";
  static const char* const kNameEnd = ": \t\n\r";

  size_t start = line.find_first_not_of(kWhitespace);
  if (start == std::string::npos || line[start] == '#')
    return;

  size_t nameEnd = line.find_first_of(kNameEnd, start);
  if (nameEnd == std::string::npos)
    nameEnd = line.size();
  const std::string name = line.substr(start, nameEnd - start);

  size_t colon = line.find_first_not_of(kWhitespace, nameEnd);
  if (colon == std::string::npos || line[colon] != ':') {
    reporter.warn(where()) << "line formatting error\n";
    return;
  }

  const size_t valueStart = line.find_first_not_of(kWhitespace, colon + 1);
  if (valueStart == std::string::npos) {
    reporter.warn(where()) << "line formatting error\n";
    return;
  }

  if (line[valueStart] == '#') {
    reporter.warn(where()) << "no value found\n";
    return;
  }

  // The value runs over whole words up to the first word that begins a
  // comment; a '#' inside a word belongs to the word.
  size_t valueEnd = valueStart;
  size_t pos = valueStart;
  while (pos < line.size()) {
    if (line[pos] == '#')
      break;
    // A failed search gives npos, the largest size_t, so the minimum turns it into the end of the
    // line.
    const size_t wordEnd = std::min(line.find_first_of(kWhitespace, pos), line.size());
    // Moves only to the end of a word, which keeps blanks before a comment or the line end out of
    // the value.
    valueEnd = wordEnd;
    pos = line.find_first_not_of(kWhitespace, wordEnd);
    if (pos == std::string::npos)
      break;
  }

  storePair(true, false, name, line.substr(valueStart, valueEnd - valueStart));
}

void
CfgStreamParser::scanStream(std::istream& in)
{
  std::string line;
  while (true) {
    lineNumber++;
    line.clear();

    // Read one line, but never buffer more than a bounded amount: a file
    // without newlines (or a device) must not exhaust memory.
    bool gotAny = false;
    bool tooLong = false;
    std::streambuf* sb = in.rdbuf();
    while (true) {
      // Kept as int so that end of file stays distinct from every character value.
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof())
        break;
      gotAny = true;
      if (c == '\n')
        break;
      // Tested before appending, so a line of exactly the maximum length is still accepted.
      if (line.size() >= kMaxConfigLineLength) {
        tooLong = true;
        break;
      }
      line.push_back(char(c));
    }

    if (tooLong) {
      reporter.error(where()) << "line longer than " << kMaxConfigLineLength
                              << " characters, file not read further\n";
      return;
    }

    scanLine(line);
    // Tests whether anything was read, not whether the line is empty: a blank line still consumed
    // its newline and must not end the file. A last line without a newline is scanned first, and
    // the next pass then stops here.
    if (!gotAny)
      return;
  }
}

namespace {

  // Unwinds nested configuration files once they are nested too deeply.
  struct ConfigNestingExceeded {};

}  // namespace

void
parseConfigFile(Options& opts, const std::string& filename, ErrorReporter& reporter)
{
  // A directory opens like an empty file; it is no more readable as a
  // configuration than a missing file.
  std::error_code ec;
  std::ifstream cfgstream;
  if (!std::filesystem::is_directory(filename, ec))
    cfgstream.open(filename);
  if (!cfgstream.is_open()) {
    reporter.error(filename) << "Failed to open config file\n";
    return;
  }

  // The outermost file arrives with depth 0, so 32 files can be open inside one another and the
  // 33rd is refused.
  if (opts.configNestingDepth >= kMaxConfigNestingDepth) {
    reporter.error(filename) << "config files nested more than "
                             << kMaxConfigNestingDepth
                             << " deep (does a file include itself?)\n";
    // Stop reading every enclosing file too: each of them could include
    // the cycle again and multiply the work.
    throw ConfigNestingExceeded();
  }

  // Restores the depth on every way out, including a ParseFailure passing through; otherwise later
  // files would start with too high a count.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { depth++; }
    ~DepthGuard() { depth--; }
  } guard(opts.configNestingDepth);

  CfgStreamParser parser(filename, opts, reporter);
  try {
    parser.scanStream(cfgstream);
  }
  catch (const ConfigNestingExceeded&) {
    // The guard is still alive here, so depth 1 identifies the outermost file. It absorbs the
    // exception, and the scan that named the file goes on.
    if (opts.configNestingDepth > 1)
      throw;
  }
}

void
setDefaults(Options& opts)
{
  for (auto& entry : opts.optionList)
    entry->option->setDefault();
}

//============================================================================
// Printing

namespace {

  const std::string kSpaces(40, ' ');

  // A run of blanks for column filling, never longer than kSpaces.
  std::string
  spaces(long n)
  {
    // Callers subtract text lengths from column widths, so n may be negative; that yields no
    // blanks.
    return kSpaces.substr(0, size_t(std::clamp(n, 0L, long(kSpaces.size()))));
  }

}  // namespace

// Shows the first short and first long name only. With padShort 3, "-c, " plus two blanks and the
// six blanks of an entry without a short name both put "--" in the same column.
void
doHelpOpt(std::ostream& out, const Options::Names& entry, unsigned padShort)
{
  size_t shortLength = 0;
  if (entry.shortNames.empty()) {
    out << "   ";
  } else {
    const std::string& s = entry.shortNames.front();
    out << '-' << s;
    if (!entry.longNames.empty())
      out << ", ";
    shortLength = s.size();
  }
  out << spaces(long(padShort) - long(shortLength));

  if (!entry.longNames.empty()) {
    out << "--" << entry.longNames.front() << '=';
    entry.option->writeDefault(out);
  }
}

void
doHelp(std::ostream& out, Options& opts, unsigned columns)
{
  const unsigned padShort = 3;

  size_t maxWidth = 0;
  for (const auto& entry : opts.optionList) {
    std::ostringstream line;
    doHelpOpt(line, *entry, padShort);
    maxWidth = std::max(maxWidth, line.str().size());
  }

  // Room for the two-blank indent and a two-blank gap: a widest entry of 20 gives column 24. The
  // cap makes 40 the maximum, which is also the longest run spaces() can supply.
  const size_t optWidth = std::min<size_t>(maxWidth + 2, 38) + 2;
  // A width narrower than the name column still gives each description
  // line at least one character, so the layout always advances.
  const size_t descWidth = columns > optWidth + 1 ? columns - optWidth : 1;

  // Sections and their first options follow the same declaration order, so one forward pass over
  // both lists is enough.
  auto section = opts.sectionList.begin();
  for (auto it = opts.optionList.begin(); it != opts.optionList.end(); ++it) {
    // Sections that never received an option have nothing to head.
    while (section != opts.sectionList.end()
           && section->firstOption == opts.optionList.end())
      ++section;
    if (section != opts.sectionList.end() && section->firstOption == it) {
      out << "\n " << section->title << "\n "
          << std::string(section->title.size(), '-') << "\n";
      ++section;
    }

    const Options::Names& entry = **it;
    std::ostringstream line;
    line << "  ";
    doHelpOpt(line, entry, padShort);

    const std::string& desc = entry.option->helpText;
    if (desc.empty()) {
      out << line.str() << "\n";
      continue;
    }

    size_t currLength = line.str().size();
    // Names that reach the description column get a line of their own, and the description starts
    // on the next, padded from zero.
    if (currLength >= optWidth) {
      out << "\n";
      line << "\n";
      currLength = 0;
    }

    size_t c = 0;
    while (true) {
      line << spaces(long(optWidth) - long(currLength));

      // Text up to an embedded newline is copied unwrapped, whatever its length; only what follows
      // the last newline is wrapped below.
      const size_t newline = desc.find('\n', c);
      if (newline != std::string::npos) {
        line << desc.substr(c, newline - c + 1);
        c = newline + 1;
        currLength = 0;
        continue;
      }

      if (desc.size() - c < descWidth) {
        line << desc.substr(c);
        break;
      }

      // The search includes the position just past the column, so a word that ends exactly at the
      // full width still fits on this line.
      const size_t lastSpace = desc.rfind(' ', c + descWidth);
      size_t wordEnd = std::string::npos;
      if (lastSpace != std::string::npos) {
        const size_t lastChar = desc.find_last_not_of(' ', lastSpace);
        if (lastChar != std::string::npos)
          wordEnd = lastChar + 1;
      }

      // No blank lies beyond c within reach, so the word is cut at the column width. That width is
      // at least 1, so c moves forward on each pass.
      if (wordEnd == std::string::npos || wordEnd <= c) {
        line << desc.substr(c, descWidth);
        c += descWidth;
        if (c >= desc.size())
          break;
      } else {
        line << desc.substr(c, wordEnd - c);
        c = desc.find_first_not_of(' ', wordEnd);
        if (c == std::string::npos)
          break;
      }

      line << "\n";
      currLength = 0;
    }
    out << line.str() << "\n";
  }
}

namespace {

  // Relies on addOption having stored at least one name per entry, since front() on an empty list
  // is undefined.
  const std::string&
  dumpName(const Options::Names& entry)
  {
    return entry.longNames.empty() ? entry.shortNames.front()
                                   : entry.longNames.front();
  }

}  // namespace

void
dumpCfgRange(
  std::ostream& out, Options::NamesPtrList::const_iterator first,
  Options::NamesPtrList::const_iterator end, int indent)
{
  size_t width = 0;
  for (auto it = first; it != end; ++it)
    width = std::max(width, dumpName(**it).size());

  for (auto it = first; it != end; ++it) {
    const std::string& name = dumpName(**it);
    if (indent <= 40)
      out << spaces(indent);
    // Built directly rather than with spaces(), which stops at 40 blanks and would break the
    // alignment for longer names. With "qp" and "scale", "qp" gets three blanks before the colon.
    out << name << std::string(width - name.size(), ' ') << " : ";
    (*it)->option->writeValue(out);
    out << "\n";
  }
}

void
dumpCfg(std::ostream& out, const Options& opts, const char* sectionTitle, int indent)
{
  const auto& sections = opts.sectionList;
  auto section = std::find_if(sections.begin(), sections.end(), [&](const auto& s) {
    return s.title == sectionTitle;
  });
  if (section == sections.end())
    return;

  Options::NamesPtrList::const_iterator first = section->firstOption;
  Options::NamesPtrList::const_iterator end = opts.optionList.end();
  // The run ends at the next section that holds an option; a section that
  // never received one has no entries of its own.
  for (auto next = std::next(section); next != sections.end(); ++next) {
    if (next->firstOption != opts.optionList.end()) {
      end = next->firstOption;
      break;
    }
  }
  // Needed when a later section has options: first would be the list's end while end lies before
  // it, and the loop would run past the list.
  if (first == opts.optionList.end())
    return;
  dumpCfgRange(out, first, end, indent);
}

// Covers the whole table, including options declared before the first section, and prints no
// titles.
void
dumpCfg(std::ostream& out, const Options& opts, int indent)
{
  dumpCfgRange(out, opts.optionList.begin(), opts.optionList.end(), indent);
}

}  // namespace program_options_lite
}  // namespace po
