// tavrin-cli: the scans and the recovery of the desktop program, for scripts,
// servers and tests. Parses the command line and hands it to the command.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "cli/cli_common.h"
#include "platform/diag.h"
#include "platform/text.h"

using namespace tavrin;
using namespace tavrin::cli;

namespace {

// Ctrl-C, a hang-up and kill's SIGTERM all stop the work as the window's
// Cancel does: the files written so far, their report rows and the JSON
// documents stay whole. A second one ends the program at once.
void OnStopSignal(int sig) {
  // exchange returns the previous value, so only the second signal finds it true. It then restores
  // the default action and raises the signal again, ending the process by that signal.
  if (g_interrupted.exchange(true)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  // On the first signal the running scan, if a reporter is set, is asked to stop through m_stop.
  if (ScanReporter* r = g_reporter.load()) r->m_stop.store(1);
}

// SIGINT, SIGTERM and SIGHUP share one handler with an empty mask. SA_RESTART makes system calls
// cut short by the signal restart instead of failing with EINTR.
void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Help goes to stdout with exit 0; usage errors go to stderr.
void Usage(FILE* f) {
  std::fputs(
      "Usage:\n"
      "  tavrin-cli drives [--json] [--deep] [IMAGE|DEVICE...]\n"
      "  tavrin-cli scan [--mode deleted|universal] [--letter X] [--partition N] [--match TEXT] [--state S]\n"
      "                  [--json] [--verbose] [--save FILE] SOURCE\n"
      "  tavrin-cli scan --from FILE [--match TEXT] [--state S] [--json] [--verbose]\n"
      "  tavrin-cli scan --resume FILE [--json] [--verbose] [SOURCE]\n"
      "  tavrin-cli recover [--mode deleted|universal] [--letter X] [--partition N] [--match TEXT] [--state S]\n"
      "                     [--json] [--verbose] --to DIR SOURCE\n"
      "  tavrin-cli recover --from FILE [--letter X] [--match TEXT] [--state S] [--json] [--verbose] --to DIR [SOURCE]\n"
      "  tavrin-cli image [--map FILE.map] [--verbose] --to FILE.img SOURCE\n"
      "\n"
      "SOURCE is a block device (/dev/sdb1) or an image file (raw, E01, qcow2, VHD/VHDX, VMDK);\n"
      "it is only ever read.\n"
      "  drives     list the drive table: letter, file system, size, path; with the partitions\n"
      "             of each IMAGE or DEVICE named, and the volumes a search finds in it\n"
      "  scan       list every deleted or lost file found, with its path in the result tree and\n"
      "             its state: intact, partly overwritten, overwritten or unknown\n"
      "  recover    write the files found into DIR/<X>盘恢复的文件/<tree path>, with a report of\n"
      "             every file beside them (恢复报告.csv, 恢复报告.json; an earlier one is kept\n"
      "             as 恢复报告 (1).csv, ...)\n"
      "  image      copy a failing disk to a raw image FILE.img, the readable areas first, the bad\n"
      "             ones last, with a map of what could not be read (GNU ddrescue's format, default\n"
      "             FILE.img.map); run again to go on from the map. A scan of FILE.img reads the map\n"
      "             and counts its unread areas as unreadable\n"
      "Options:\n"
      "  --mode M      deleted (default): deleted-file recovery; universal: also carve free space\n"
      "  --letter X    drive letter used in names and paths (default: the drive table's)\n"
      "  --partition N scan partition N of a disk image or device (numbers as 'drives IMAGE' lists\n"
      "                them, volumes found by search included; 0: the whole image, signature scan only)\n"
      "  --deep        search every sector for lost volumes, not only the usual partition starts\n"
      "  --match TEXT  only files whose name contains TEXT (A-Z compared as a-z)\n"
      "  --state S     only files in state S: intact, partly (overwritten), overwritten or unknown;\n"
      "                give it again for more than one state\n"
      "  --owners      name the live file that overwrote each NTFS file also on volumes of a\n"
      "                million MFT records or more (below that it is always done)\n"
      "  --to DIR      target folder (image: target file); refused when it lies on the scanned drive\n"
      "  --map FILE    image: the map file to write and to go on from\n"
      "  --save FILE   scan: keep the scan in FILE (.tavrin-scan), written as the scan goes in universal\n"
      "                mode, so a stopped or killed scan can be resumed; never on the scanned drive\n"
      "  --from FILE   scan: list a kept scan without reading the volume; recover: recover from it (the\n"
      "                volume is read again after checking it is the one scanned; SOURCE names it when it\n"
      "                has moved; the scan's drive letter unless --letter)\n"
      "  --resume FILE scan: go on with a stopped scan kept with --save, and keep the whole scan in FILE\n"
      "  --json        one JSON document on standard output\n"
      "  --verbose     every problem met on the volume, and the readers' diagnostic lines, on standard error\n"
      "  --codepage CP code page of FAT short names (default CP936)\n"
      "Exit status: 0 done, 1 error, 2 usage, 3 some files not recovered whole, 130 interrupted.\n",
      f);
}

}  // namespace

// argv[1] is always taken as the command word, and options are parsed from argv[2] on. drives
// takes every remaining operand as an image; the other commands take one SOURCE, or none with a
// kept scan.
int main(int argc, char** argv) {
  // Before anything is opened or probed: a stop in the first moments counts.
  CatchStopSignals();
  Options o;
  if (argc < 2) {
    Usage(stderr);
    return kExitUsage;
  }
  o.command = argv[1];
  if (o.command == "--help" || o.command == "-h" || o.command == "help") {
    Usage(stdout);
    return kExitOk;
  }
  if (o.command == "--version") {
    std::printf("tavrin-cli 0.1.0\n");
    return kExitOk;
  }
  // The short option string is empty, so only long options are accepted. Each maps to a distinct
  // char for the switch, with capitals separating --map, --save, --from and --resume from the
  // lower-case ones.
  static const option kLong[] = {{"mode", required_argument, nullptr, 'm'},  {"letter", required_argument, nullptr, 'l'},
                                 {"json", no_argument, nullptr, 'j'},        {"verbose", no_argument, nullptr, 'v'},
                                 {"match", required_argument, nullptr, 'x'}, {"to", required_argument, nullptr, 't'},
                                 {"codepage", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
                                 {"partition", required_argument, nullptr, 'p'}, {"state", required_argument, nullptr, 's'},
                                 {"owners", no_argument, nullptr, 'o'}, {"map", required_argument, nullptr, 'M'},
                                 {"deep", no_argument, nullptr, 'd'},
                                 {"save", required_argument, nullptr, 'S'}, {"from", required_argument, nullptr, 'F'},
                                 {"resume", required_argument, nullptr, 'R'},
                                 {nullptr, 0, nullptr, 0}};
  // The desktop program's code page of FAT short names; --codepage overrides.
  SetAnsiCodePage(CodePageSetting());
  // Known before the options are read, so a usage error is JSON as well.
  for (int i = 2; i < argc; ++i) g_jsonErrors |= std::strcmp(argv[i], "--json") == 0;
  // Setting optind to 2 skips the program name and the command word.
  optind = 2;
  int c;
  // GNU getopt_long moves operands behind the options, so SOURCE may come before them. optind then
  // points at the first operand.
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 'm':
        if (std::strcmp(optarg, "deleted") == 0) o.mode = kModeDeleted;
        else if (std::strcmp(optarg, "universal") == 0) o.mode = kModeUniversal;
        else return Fail(std::string("unknown mode '") + optarg + "' (deleted or universal)", kExitUsage);
        break;
      case 'l':
        // Exactly one alphabetic character is accepted, stored upper-case: "e" becomes 'E'.
        if (std::strlen(optarg) != 1 || !std::isalpha(static_cast<unsigned char>(optarg[0])))
          return Fail("--letter takes one letter", kExitUsage);
        o.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(optarg[0])));
        break;
      case 'j': o.json = true; break;
      case 'o': o.owners = true; break;
      case 'd': o.deep = true; break;
      case 'v': o.verbose = true; break;
      case 'x': o.match = optarg; break;
      case 's': {
        // StateBit returns 0 for an unknown name. The bits are ORed, so giving --state intact
        // --state unknown selects both states.
        unsigned bit = StateBit(optarg);
        if (!bit)
          return Fail(std::string("unknown state '") + optarg +
                          "' (intact, partly overwritten, overwritten or unknown; 'partly' is short for "
                          "partly overwritten)",
                      kExitUsage);
        o.states |= bit;
        break;
      }
      case 't': o.to = optarg; break;
      case 'M': o.map = optarg; break;
      case 'S': o.save = optarg; break;
      case 'F': o.from = optarg; break;
      case 'R': o.resume = optarg; break;
      // Applied at once, replacing the desktop program's code page set before the loop.
      case 'c': SetAnsiCodePage(optarg); break;
      case 'p': {
        // Plain digits only ("+1", " 1", "1e0" are refused), and only once.
        const size_t len = std::strlen(optarg);
        // At most four digits, so std::atoi cannot overflow. "0012" is accepted and read as 12.
        const bool digits = len > 0 && len <= 4 && std::all_of(optarg, optarg + len, [](char ch) {
                              return ch >= '0' && ch <= '9';
                            });
        if (!digits)
          return Fail(std::string("--partition takes a partition number as 'drives IMAGE' lists it, not '") + optarg + "'",
                      kExitUsage);
        // o.partition stays negative until it is set here.
        if (o.partition >= 0) return Fail("--partition is given more than once", kExitUsage);
        o.partition = std::atoi(optarg);
        break;
      }
      case 'h': Usage(stdout); return kExitOk;
      // getopt_long has already printed its own message for an unknown option or a missing
      // argument. With --json, Fail also emits the error as JSON.
      default:
        Usage(stderr);
        return g_jsonErrors ? Fail("unknown option", kExitUsage) : kExitUsage;
    }
  }
  // Resets the early guess to the parsed flag: in "--match --json", "--json" is the value of
  // --match, not the option.
  g_jsonErrors = o.json;
  if (o.verbose) SetDiagStream(stderr);
  // drives returns here, before the SOURCE count check, because it takes any number of operands.
  if (o.command == "drives") return CmdDrives(o, std::vector<std::string>(argv + optind, argv + argc));
  const bool kept = !o.from.empty() || !o.resume.empty();
  if (int rc = CheckScanFileOptions(o)) return rc;
  // A kept scan names its source; SOURCE, when given, is where it lies now.
  if (optind != argc - 1 && !(kept && optind == argc)) {
    Usage(stderr);
    return kExitUsage;
  }
  if (optind < argc) o.source = argv[optind];
  if (o.command == "scan") return CmdScan(o);
  if (o.command == "recover") return CmdRecover(o);
  if (o.command == "image") return CmdImage(o);
  // An unknown command word prints usage with the usage status.
  Usage(stderr);
  return kExitUsage;
}
