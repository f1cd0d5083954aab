// What the disk suites share: the command line run over a fixture, and the
// manifest of the disk fixtures.
#pragma once

#include <string>
#include <vector>

#include "common/fixtures.h"

namespace tavrin::disktest {

inline int Cli(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  std::vector<std::string> argv{TAVRIN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunCommand(argv, out, err);
}

inline const test::Json& DiskManifest() {
  static test::Json doc =
      test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/disk/disk.manifest.json");
  return doc;
}

}  // namespace tavrin::disktest
