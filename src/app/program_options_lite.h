#pragma once

// A small library of typed options: each option binds one or more names to
// a variable of the program (or to a handler), with a default value and a
// help text.  The library fills the variables from the command line and
// from configuration files, and prints the help text and the effective
// configuration.

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/Vec3.h"

namespace po {
namespace program_options_lite {

class Options;

//============================================================================
// Diagnostics

// The sink for diagnostics of option parsing.  error() and warn() write the
// place prefix and return the stream on which the caller writes the message
// (which ends with its own newline).
class ErrorReporter {
public:
  ErrorReporter() = default;
  virtual ~ErrorReporter() = default;

  // An empty place gives "Error: "; otherwise "<place> error: ".
  virtual std::ostream& error(const std::string& where);

  // An empty place gives "Warning: "; otherwise "<place> warning: ".
  virtual std::ostream& warn(const std::string& where);

  // Set by error(), never cleared by the library.
  bool errorReported = false;
};

extern ErrorReporter default_error_reporter;

// Thrown when a value text cannot be read as the option's type.
class ParseFailure : public std::exception {
public:
  ParseFailure(std::string optionName, std::string valueText)
    : optionName(std::move(optionName)), valueText(std::move(valueText))
  {}

  const char* what() const noexcept override { return "Option Parse Failure"; }

  // The option's names as declared ("config,c").
  std::string optionName;
  // The whole value, or the offending element of a list value.
  std::string valueText;
};

//============================================================================
// Options

class OptionBase {
public:
  OptionBase(const std::string& nameSpec, const std::string& helpText)
    : nameSpec(nameSpec), helpText(helpText)
  {}
  virtual ~OptionBase() = default;

  // Reads the value text into the option's variable; throws ParseFailure.
  virtual void parse(const std::string& arg, ErrorReporter& reporter) = 0;
  virtual void setDefault() = 0;
  virtual void writeDefault(std::ostream& os) = 0;
  virtual void writeValue(std::ostream& os) = 0;

  std::string nameSpec;
  std::string helpText;
};

//----------------------------------------------------------------------------
// Enumerations are read as numbers and printed as "<number> (<name>)".
// Every enumeration used as an option type is given its vocabulary by a
// specialisation of EnumOptionTraits:
//
//   template <> struct po::program_options_lite::EnumOptionTraits<zel::AxisOrder> {
//     static const EnumNameTable& names() { return kAxisOrderNames; }
//   };

struct EnumNameTable {
  // What is printed for a number that has no name.
  enum class Unnamed {
    kNothing,        // the listing shows nothing
    kNumberUnknown,  // "<number> (Unknown)"
    kText,           // unnamedText, verbatim
  };

  // How a value text is read.
  enum class Reading {
    kNumber,         // an unsigned decimal number
    kUnitOrParity,   // a number taken modulo 2, or the word "metre" for 1
  };

  // Names indexed by number; a null entry has no name.
  const char* const* names;
  unsigned count;
  Unnamed unnamed;
  const char* unnamedText;
  // The number of low-order bits the variable keeps (8 or 32).
  int storageBits;
  Reading reading;

  // Prints the value as the option listings show it.
  void write(std::ostream& os, uint32_t value) const;

  // Reads a value text; throws ParseFailure naming nameSpec.
  uint32_t read(const std::string& nameSpec, const std::string& text) const;
};

// The vocabularies of the program's enumerated options.
extern const EnumNameTable kOutputSystemNames;
extern const EnumNameTable kScaleUnitNames;
extern const EnumNameTable kAxisOrderNames;
extern const EnumNameTable kPartitionMethodNames;
extern const EnumNameTable kQpMethodNames;
extern const EnumNameTable kLpuTypeNames;
extern const EnumNameTable kMotionSourceNames;
extern const EnumNameTable kPredGeomSortModeNames;
extern const EnumNameTable kColourMatrixNames;
extern const EnumNameTable kAttributeEncodingNames;
extern const EnumNameTable kLodDecimationMethodNames;

template <typename T>
struct EnumOptionTraits;  // specialised per enumeration

//----------------------------------------------------------------------------
// Reading and printing of the value types.  Scalars are read with the
// standard formatted extraction and ignore text after the number; lists
// take elements separated by commas, blanks or tabs.

namespace detail {

  template <typename T>
  struct IsVector : std::false_type {};
  template <typename T>
  struct IsVector<std::vector<T>> : std::true_type {};

  template <typename T>
  struct IsVec3 : std::false_type {};
  template <typename T>
  struct IsVec3<zel::Vec3<T>> : std::true_type {};

  // One scalar: bool (0 or 1), int, unsigned, float or double.
  template <typename T>
  T readScalar(const std::string& nameSpec, const std::string& text);

  // The elements of a list value, each still as text.  An empty or blank
  // text has no element; an element missing between or after separators
  // is an empty text, which no element type can read.
  std::vector<std::string> splitList(const std::string& text);

  template <typename T>
  void
  writeScalar(std::ostream& os, const T& v)
  {
    if constexpr (std::is_same_v<T, float>)
      os << double(v);
    else
      os << v;
  }

  template <typename T>
  void
  writeList(std::ostream& os, const T& list, const char* sep)
  {
    bool first = true;
    for (const auto& v : list) {
      if (!first)
        os << sep;
      first = false;
      writeScalar(os, v);
    }
  }

  template <typename T>
  void
  writeList(std::ostream& os, const zel::Vec3<T>& v, const char* sep)
  {
    writeScalar(os, v[0]);
    os << sep;
    writeScalar(os, v[1]);
    os << sep;
    writeScalar(os, v[2]);
  }

}  // namespace detail

// An option bound to a variable of type T, which must outlive the option.
template <typename T>
class Option : public OptionBase {
public:
  Option(
    const std::string& nameSpec,
    const std::string& helpText,
    T& storage,
    const T& defaultValue)
    : OptionBase(nameSpec, helpText), storage(storage), defaultValue(defaultValue)
  {}

  void parse(const std::string& arg, ErrorReporter&) override;
  void setDefault() override { storage = defaultValue; }
  void writeDefault(std::ostream& os) override { write(os, defaultValue, true); }
  void writeValue(std::ostream& os) override { write(os, storage, false); }

  T& storage;
  T defaultValue;

private:
  static void write(std::ostream& os, const T& v, bool asDefault);
};

template <typename T>
void
Option<T>::parse(const std::string& arg, ErrorReporter&)
{
  if constexpr (std::is_same_v<T, std::string>) {
    storage = arg;
  } else if constexpr (std::is_enum_v<T>) {
    const EnumNameTable& names = EnumOptionTraits<T>::names();
    using U = std::underlying_type_t<T>;
    storage = T(U(names.read(nameSpec, arg)));
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    storage.clear();
    for (const auto& element : detail::splitList(arg))
      storage.push_back(detail::readScalar<E>(nameSpec, element));
  } else if constexpr (detail::IsVec3<T>::value) {
    using E = std::remove_cvref_t<decltype(storage[0])>;
    const auto elements = detail::splitList(arg);
    // A triple given nothing, or more than three numbers, is a mistake the
    // user should hear about rather than have silently dropped.
    if (elements.empty())
      throw ParseFailure(nameSpec, arg);
    for (size_t i = 0; i < elements.size(); i++) {
      if (i >= 3)
        throw ParseFailure(nameSpec, elements[i]);
      storage[int(i)] = detail::readScalar<E>(nameSpec, elements[i]);
    }
  } else {
    storage = detail::readScalar<T>(nameSpec, arg);
  }
}

template <typename T>
void
Option<T>::write(std::ostream& os, const T& v, bool asDefault)
{
  if constexpr (std::is_same_v<T, std::string>) {
    os << '"' << v << '"';
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    EnumOptionTraits<T>::names().write(os, uint32_t(U(v)));
  } else if constexpr (detail::IsVector<T>::value || detail::IsVec3<T>::value) {
    if (asDefault) {
      os << '"';
      detail::writeList(os, v, ",");
      os << '"';
    } else {
      detail::writeList(os, v, ", ");
    }
  } else {
    detail::writeScalar(os, v);
  }
}

// An option whose value is handed to a callable instead of being stored.
class OptionFunc : public OptionBase {
public:
  using Func = std::function<void(Options&, const std::string&, ErrorReporter&)>;

  OptionFunc(
    const std::string& nameSpec,
    const std::string& helpText,
    Options& parent,
    Func handler)
    : OptionBase(nameSpec, helpText), parent(parent), handler(std::move(handler))
  {}

  void parse(const std::string& arg, ErrorReporter& reporter) override
  {
    handler(parent, arg, reporter);
  }
  void setDefault() override {}
  void writeDefault(std::ostream& os) override { os << "..."; }
  void writeValue(std::ostream& os) override { os << "..."; }

  Options& parent;
  Func handler;
};

//============================================================================
// The option table

class OptionSpecific;

class Options {
public:
  struct Names {
    std::list<std::string> longNames;
    std::list<std::string> shortNames;
    std::unique_ptr<OptionBase> option;
  };

  using NamesPtrList = std::list<std::unique_ptr<Names>>;
  using NamesMap = std::map<std::string, std::list<Names*>>;

  struct Section {
    std::string title;
    // The section's first entry; the end of optionList until an option is
    // declared after the section.
    NamesPtrList::iterator firstOption;
  };

  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  OptionSpecific addOptions();

  // Registers an option under the comma-separated names of its nameSpec
  // and takes ownership of it.  A name is short when it is one character
  // long or written with a leading '-'.
  void addOption(std::unique_ptr<OptionBase> opt);

  NamesPtrList optionList;
  std::list<Section> sectionList;
  NamesMap longNameMap;
  NamesMap shortNameMap;

  // How many configuration files are being read inside one another.
  int configNestingDepth = 0;
};

// Declares the options of a table in one chained expression.
class OptionSpecific {
public:
  explicit OptionSpecific(Options& parent) : parent(parent) {}

  // An option bound to a variable.
  template <typename T>
    requires(!std::is_function_v<T>)
  OptionSpecific& operator()(
    const std::string& nameSpec,
    T& storage,
    const std::type_identity_t<T>& defaultValue,
    const std::string& helpText = "")
  {
    parent.addOption(
      std::make_unique<Option<T>>(nameSpec, helpText, storage, defaultValue));
    return *this;
  }

  // An option whose value goes to a handler.
  OptionSpecific& operator()(
    const std::string& nameSpec,
    OptionFunc::Func handler,
    const std::string& helpText = "");

  // Opens a section: the options declared after it belong to it.
  OptionSpecific& operator()(const std::string& title);

  Options& parent;
};

//============================================================================
// Scanning

class OptionWriter {
public:
  OptionWriter(Options& options, ErrorReporter& reporter)
    : options(options), reporter(reporter)
  {}
  virtual ~OptionWriter() = default;

  // The place text that prefixes diagnostics.
  virtual std::string where() = 0;

  // Hands the value to every option bound to the name; returns false (after
  // reporting an unknown option) when there is none.
  bool storePair(
    bool allowLong, bool allowShort, const std::string& name,
    const std::string& value);

  Options& options;
  ErrorReporter& reporter;
};

class ArgvParser : public OptionWriter {
public:
  using OptionWriter::OptionWriter;

  std::string where() override { return "command line"; }

  // Each reads the option in argv[0] and returns how many further
  // arguments it consumed.
  unsigned parseGNU(unsigned argc, const char* const argv[]);
  unsigned parseSHORT(unsigned argc, const char* const argv[]);
};

class CfgStreamParser : public OptionWriter {
public:
  CfgStreamParser(const std::string& name, Options& options, ErrorReporter& reporter)
    : OptionWriter(options, reporter), streamName(name)
  {}

  std::string where() override;

  void scanLine(const std::string& line);
  void scanStream(std::istream& in);

  std::string streamName;
  int lineNumber = 0;
};

// Longest configuration-file line accepted; a longer one ends the file
// with an error instead of being buffered without bound.
constexpr size_t kMaxConfigLineLength = 1 << 20;

// How deeply configuration files may include one another before reading
// stops with an error (a file that includes itself would never end).
constexpr int kMaxConfigNestingDepth = 32;

// Stores every option's default, in declaration order.
void setDefaults(Options& opts);

// Scans argv[1..argc-1]; returns the arguments it did not take, in order.
std::list<const char*> scanArgv(
  Options& opts, unsigned argc, const char* const argv[], ErrorReporter& reporter);

// Reads one configuration file; the shape of an OptionFunc handler, so it
// serves as the handler of the option that names configuration files.
void parseConfigFile(
  Options& opts, const std::string& filename, ErrorReporter& reporter);

//============================================================================
// Printing

// The help text: every option with its names, default and word-wrapped
// help text under the section titles, columns characters wide.
void doHelp(std::ostream& out, Options& opts, unsigned columns = 80);

// The names and default of one entry, as the help text shows them.
void doHelpOpt(std::ostream& out, const Options::Names& entry, unsigned padShort = 3);

// The effective configuration: " : "-separated name and value lines.
void dumpCfg(std::ostream& out, const Options& opts, const char* section, int indent);
void dumpCfg(std::ostream& out, const Options& opts, int indent);
void dumpCfgRange(
  std::ostream& out,
  Options::NamesPtrList::const_iterator first,
  Options::NamesPtrList::const_iterator end,
  int indent);

}  // namespace program_options_lite
}  // namespace po
