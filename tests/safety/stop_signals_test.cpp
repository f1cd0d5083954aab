// Ctrl-C, SIGTERM and SIGHUP stop tavrin-cli as the window's Cancel does, in
// any phase: exit 130, the JSON on standard output stays one valid document,
// and the files on disk agree with the report's rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// tavrin-cli started with its standard output in a file.
struct CliRun {
  pid_t pid = -1;
  std::string out;

  CliRun(const std::vector<std::string>& argv, const std::string& outPath) : out(outPath) {
    pid = fork();
    if (pid == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  // True once the program catches sig (its handlers are set).
  bool Catches(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 1200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::pair<int, const char*> kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

TEST(StopSignals, AStopWhileTheSourceIsOpenedEndsTheRunAtOnceWithValidJson) {
  const std::string image = test::Fixture("ntfs/ntfs-basic.img");
  for (const auto& [sig, name] : kSignals) {
    SCOPED_TRACE(name);
    const std::string dir = test::TempDir(std::string("stop-early-") + name);
    CliRun run({TAVRIN_CLI_PATH, "recover", "--json", "--to", dir + "/out", image}, dir + "/stdout");
    ASSERT_TRUE(WaitFor([&] { return run.Catches(sig); })) << "the handlers were never set";
    ::kill(run.pid, sig);
    EXPECT_EQ(run.Wait(), 130);
    test::Json doc = test::ParseJson(Slurp(run.out));
    EXPECT_TRUE(doc.Has("error") || doc.Has("files")) << Slurp(run.out);
  }
}

// Stopped as soon as the report exists: whatever had been written by then,
// each file on disk has its row, each "ok" row its bytes, and both JSON
// documents parse.
TEST(StopSignals, AStopDuringTheRecoveryLeavesFilesAndReportRowsInAgreement) {
  const std::string image = test::Fixture("carve/carve-fat32.img");
  for (const auto& [sig, name] : kSignals) {
    SCOPED_TRACE(name);
    const std::string dir = test::TempDir(std::string("stop-late-") + name);
    const std::string folder = dir + "/out/E盘恢复的文件";
    CliRun run({TAVRIN_CLI_PATH, "recover", "--letter", "E", "--mode", "universal", "--json", "--to", dir + "/out",
             image},
            dir + "/stdout");
    ASSERT_TRUE(WaitFor([&] { return run.Catches(sig); }));
    WaitFor([&] { return fs::exists(folder + "/恢复报告.json"); });
    ::kill(run.pid, sig);
    const int rc = run.Wait();
    EXPECT_TRUE(rc == 130 || rc == 0 || rc == 3) << rc;
    test::Json out = test::ParseJson(Slurp(run.out));
    ASSERT_TRUE(out.Has("files")) << Slurp(run.out);
    if (rc == 130) EXPECT_EQ(out["complete"].b, false);
    test::Json report = test::LoadJsonFile(out["report"]["json"].str);
    ASSERT_TRUE(report.Has("files"));
    EXPECT_EQ(report["files"].arr.size(), out["files"].arr.size());
    EXPECT_EQ(report["complete"].b, rc != 130);
    size_t onDisk = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename().string().rfind("恢复报告", 0) != 0) ++onDisk;
    size_t made = 0;
    for (const test::Json& f : report["files"].arr) {
      if (f["status"].str == "ok") {
        EXPECT_EQ(test::Sha256File(f["path"].str), f["sha256"].str) << f["path"].str;
      }
      made += fs::exists(f["path"].str);
    }
    EXPECT_EQ(onDisk, made) << "a file on disk has no row";
  }
}

}  // namespace
}  // namespace tavrin
