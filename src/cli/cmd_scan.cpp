// tavrin-cli scan: the listing of every file found.
#include "cli/cli_common.h"

#include <cstdio>
#include <map>

#include "app/recovery_report.h"
#include "app/result_tree.h"
#include "cli/cli_output.h"
#include "platform/drive_table.h"
#include "platform/text.h"

namespace tavrin::cli {

int CmdScan(const Options& o) {
  char letter = 0;
  if (int rc = PrepareSource(o, &letter)) return rc;
  bool interrupted = false;
  ScanContext scan(letter, o.mode);
  if (int rc = RunScan(scan, o, &interrupted)) return rc;
  ResultTree tree;
  tree.Build(scan);
  interrupted = interrupted || g_interrupted.load();
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  size_t count;
  const auto chosen = Chooser(o);
  const std::map<size_t, std::string> sameAs = SameAsPaths(tree);
  auto sameAsOf = [&](const FoundFile& f) {
    auto it = f.sameAs == kNoFile ? sameAs.end() : sameAs.find(f.sameAs);
    return it == sameAs.end() ? std::string() : it->second;
  };
  if (o.json) {
    std::printf("{\"drive\": \"%c\", \"filesystem\": %s, \"partition\": %d, \"resultKind\": %d, \"complete\": %s, "
                "\"problems\": %s, \"encryptedFiles\": %llu, \"files\": [",
                letter, JsonString(DriveFileSystem(letter)).c_str(), Drives().Find(letter)->partition, scan.m_resultKind,
                interrupted || scan.Results().ProblemCount() ? "false" : "true", ProblemsJson(scan).c_str(),
                static_cast<unsigned long long>(scan.Results().m_encryptedFiles));
    bool first = true;
    // Each folder named once, by id: a listing grows with its files, not
    // with depth x files.
    ReportFolders folders;
    std::vector<ReportFolder> fresh;
    count = ForEachListed(tree, chosen, [&](const Listed& l) {
      std::string line = first ? "\n  " : ",\n  ";
      first = false;
      fresh.clear();
      const ListedPlace place{l.dirWhole, folders.IdOf(l.item, &fresh), &fresh};
      line += ListedFileJson(*l.file, *l.dir + "/" + l.file->name, sameAsOf(*l.file), &place);
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    std::printf("\n]}\n");
  } else {
    // One folder's files come one after another: its path is made safe for
    // the terminal once.
    std::string dirText;
    count = ForEachListed(tree, chosen, [&](const Listed& l) {
      if (l.newDir) dirText = TerminalText(*l.dir);
      // Who took the clusters, or which deleted file a carved one is, after
      // the path: a person reads it, a script takes --json.
      std::string tail;
      // An unknown FAT file's run names another deleted file whose bytes it
      // may hold; an overwritten one, the live file that took its clusters.
      if (!l.file->overwrittenBy.empty())
        tail = std::string(l.file->kind == FileKind::kFat && l.file->state == FileState::kUnknown
                               ? "  (may hold bytes of "
                               : "  (overwritten by ") +
               TerminalText(l.file->overwrittenBy) + ")";
      if (const std::string twin = sameAsOf(*l.file); !twin.empty()) tail = "  (same as " + TerminalText(twin) + ")";
      const std::string modified = ListedTime(l.file->modified);
      std::printf("%12llu  %-19s  %-18s  %s/%s%s\n", static_cast<unsigned long long>(l.file->size),
                  modified.empty() ? "-" : modified.c_str(), FileStateName(l.file->state), dirText.c_str(),
                  TerminalText(l.file->name).c_str(), tail.c_str());
    });
  }
  std::fflush(stdout);
  if (!o.json) PrintProblemSummary(scan, o.verbose);
  if (!o.json)
    std::fprintf(stderr, "%zu files found on %c: (%s)%s\n", count, letter, DriveFileSystem(letter).c_str(),
                 interrupted ? ", scan stopped: the list is partial" : "");
  return interrupted ? kExitInterrupted : kExitOk;
}

}  // namespace tavrin::cli
