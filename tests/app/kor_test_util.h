#pragma once

// Runs of the program's option parse with captured output.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/KOR.h"
#include "app/app_test_util.h"

namespace kortest {

struct ParseRun {
  bool ok = false;
  std::string out;
  std::string err;
  std::unique_ptr<Parameters> params = std::make_unique<Parameters>();

  // Standard error split into lines, without their newlines.
  std::vector<std::string> messages() const
  {
    std::vector<std::string> lines;
    std::istringstream is(err);
    for (std::string line; std::getline(is, line);)
      lines.push_back(line);
    return lines;
  }
};

// Parses the arguments (the program name is added in front).
inline ParseRun
parseArgs(const std::vector<std::string>& args)
{
  std::vector<const char*> argv{"kor"};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  ParseRun run;
  Capture out(std::cout);
  Capture err(std::cerr);
  run.ok = ParseParameters(int(argv.size()), argv.data(), *run.params);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// An encoder run with both required paths and the given options.
inline ParseRun
parseEncoder(std::vector<std::string> args)
{
  args.insert(
    args.begin(), {"--uncompressedDataPath=in.ply", "--compressedStreamPath=out.bin"});
  return parseArgs(args);
}

}  // namespace kortest
