// tavrin-cli drives: the drive table, with the partitions of each image.
#include "cli/cli_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli_output.h"
#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin::cli {

int CmdDrives(const Options& o, const std::vector<std::string>& images) {
  Drives().AddBlockDevices();
  for (const std::string& path : images) {
    int err = 0;
    if (!FdByteSource::Open(path, &err))
      return Fail(path + ": " + (err == ENODEV ? "not a block device or image file" : std::strerror(err)));
    if (!Drives().Add(path)) return Fail("no free drive letter for " + path);
  }
  if (o.json) {
    std::printf("[");
    bool first = true;
    for (const auto& d : Drives().All()) {
      std::printf("%s\n  {\"letter\": \"%c\", \"filesystem\": %s, \"size\": %llu, \"path\": %s, \"label\": %s, "
                  "\"removable\": %s, \"partition\": %d, \"offset\": %llu, \"container\": \"%s\"}",
                  first ? "" : ",", d.letter, JsonString(d.fsName).c_str(), static_cast<unsigned long long>(d.size),
                  JsonString(d.path).c_str(), JsonString(d.label).c_str(), d.removable ? "true" : "false", d.partition,
                  static_cast<unsigned long long>(d.offset), ContainerName(d.container));
      first = false;
    }
    std::printf("\n]\n");
    return kExitOk;
  }
  for (const auto& d : Drives().All()) {
    std::string where = d.path;
    if (d.partition) where += "  partition " + std::to_string(d.partition) + " at " + std::to_string(d.offset);
    else if (d.container != ContainerKind::kRaw) where += std::string("  (") + ContainerName(d.container) + ")";
    std::printf("%c:  %-8s %14llu  %s%s%s\n", d.letter, d.fsName.empty() ? "-" : TerminalText(d.fsName).c_str(),
                static_cast<unsigned long long>(d.size), TerminalText(where).c_str(), d.label.empty() ? "" : "  ",
                TerminalText(d.label).c_str());
  }
  for (const auto& d : Drives().All())
    if (!d.warning.empty()) std::fprintf(stderr, "tavrin-cli: %c: %s\n", d.letter, TerminalText(d.warning).c_str());
  return kExitOk;
}

}  // namespace tavrin::cli
