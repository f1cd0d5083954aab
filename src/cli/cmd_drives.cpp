// tavrin-cli drives: the drive table, with the partitions of each image.
#include "cli/cli_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli_output.h"
#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin::cli {

// Builds the drive table from the block devices and then each IMAGE or DEVICE named. With --json
// it prints one array on standard output; otherwise it prints one line per drive. Warnings go to
// standard error after the table.
int CmdDrives(const Options& o, const std::vector<std::string>& images) {
  Drives().AddBlockDevices();
  // A disk or image named here is searched for volumes its table does not list.
  SetVolumeSearch(o.deep);
  for (const std::string& path : images) {
    int err = 0;
    // The path is opened here only so a bad path fails with a readable message before it is added.
    // ENODEV gets its own text; any other errno is shown through strerror.
    if (!FdByteSource::Open(path, &err))
      return Fail(path + ": " + (err == ENODEV ? "not a block device or image file" : std::strerror(err)));
    if (!Drives().Add(path)) return Fail("no free drive letter for " + path);
    // Adding an image searches it for volumes, and a stop signal can end that search. The command
    // then ends with the interrupted status instead of listing a partial table.
    if (g_interrupted) return Fail("interrupted while searching " + path + " for volumes", kExitInterrupted);
  }
  if (o.json) {
    std::printf("[");
    bool first = true;
    // Every object but the first is preceded by a comma. The "found" key is written only for
    // volumes found by search, so its absence means the table lists the volume.
    for (const auto& d : Drives().All()) {
      // A partition past Z has no letter; its number reaches it.
      const std::string letter = d.letter ? "\"" + std::string(1, d.letter) + "\"" : std::string("null");
      std::printf("%s\n  {\"letter\": %s, \"filesystem\": %s, \"size\": %llu, \"path\": %s, \"label\": %s, "
                  "\"removable\": %s, \"partition\": %d, \"offset\": %llu, \"container\": \"%s\"%s}",
                  first ? "" : ",", letter.c_str(), JsonString(d.fsName).c_str(), static_cast<unsigned long long>(d.size),
                  JsonString(d.path).c_str(), JsonString(d.label).c_str(), d.removable ? "true" : "false", d.partition,
                  static_cast<unsigned long long>(d.offset), ContainerName(d.container), d.found ? ", \"found\": true" : "");
      first = false;
    }
    std::printf("\n]\n");
    return kExitOk;
  }
  for (const auto& d : Drives().All()) {
    std::string where = d.path;
    // Partition 0 adds nothing to the path. For example, partition 2 at offset 1048576 prints
    // "/dev/sdb  partition 2 at 1048576".
    if (d.partition) where += "  partition " + std::to_string(d.partition) + " at " + std::to_string(d.offset);
    if (d.found) where += "  (found by search)";
    else if (d.container != ContainerKind::kRaw) where += std::string("  (") + ContainerName(d.container) + ")";
    // A drive without a letter shows '-', and so does an empty file system name. The two spaces
    // before the label appear only when there is a label. Text read from the volume passes through
    // TerminalText.
    std::printf("%c:  %-8s %14llu  %s%s%s\n", d.letter ? d.letter : '-', d.fsName.empty() ? "-" : TerminalText(d.fsName).c_str(),
                static_cast<unsigned long long>(d.size), TerminalText(where).c_str(), d.label.empty() ? "" : "  ",
                TerminalText(d.label).c_str());
  }
  // A warning names its drive by letter, or by partition number when the drive has none.
  for (const auto& d : Drives().All())
    if (!d.warning.empty())
      std::fprintf(stderr, "tavrin-cli: %s: %s\n",
                   d.letter ? std::string(1, d.letter).c_str() : ("partition " + std::to_string(d.partition)).c_str(),
                   TerminalText(d.warning).c_str());
  return kExitOk;
}

}  // namespace tavrin::cli
