// Helpers of the reliability suite: a byte source that fails chosen reads, and
// a scan plus full recovery of whatever a scan found.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/recovery.h"
#include "app/result_tree.h"
#include "app/scan_context.h"
#include "app/scan_thread.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin::test {

// Wraps a source and spoils reads that touch chosen byte ranges:
//   kEio   the read fails with -EIO (a bad sector);
//   kShort the read returns only part of what was asked, the bytes before the
//          range (a device that gives up mid-way);
//   kEnd   the device ends at the range's start (cut short), though Size()
//          still claims the whole length.
// Faults can be switched on after a scan, to hit only the write-out.
class FaultySource : public ByteSource {
 public:
  enum Kind { kEio, kShort, kEnd };
  explicit FaultySource(VolumeHandle inner) : m_inner(std::move(inner)) {}

  void Add(Kind kind, uint64_t begin, uint64_t end) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back({kind, begin, end});
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
  }
  uint64_t Hits() const { return m_hits.load(); }

  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    std::vector<Fault> faults;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      faults = m_faults;
    }
    uint64_t end = off + len;
    for (const Fault& f : faults) {
      bool touches = f.kind == kEnd ? end > f.begin : (off < f.end && f.begin < end);
      if (!touches) continue;
      ++m_hits;
      if (f.kind == kEio) return -EIO;
      uint64_t keep = off < f.begin ? f.begin - off : (f.kind == kShort ? len / 2 : 0);
      if (keep == 0) return 0;
      return m_inner->ReadAt(off, buf, keep);
    }
    return m_inner->ReadAt(off, buf, len);
  }
  uint64_t Size() const override { return m_inner->Size(); }
  uint32_t SectorSize() const override { return m_inner->SectorSize(); }
  std::string Describe() const override { return "<faulty " + m_inner->Describe() + ">"; }

 private:
  struct Fault {
    Kind kind;
    uint64_t begin, end;
  };
  VolumeHandle m_inner;
  std::mutex m_mutex;
  std::vector<Fault> m_faults;
  std::atomic<uint64_t> m_hits{0};
};

inline const char* KindName(FaultySource::Kind k) {
  switch (k) {
    case FaultySource::kEio: return "EIO";
    case FaultySource::kShort: return "short read";
    case FaultySource::kEnd: return "ends early";
  }
  return "?";
}

// The whole image in memory, so many scans over it stay fast.
inline VolumeHandle MemoryImage(const std::string& path, uint32_t sectorSize = 512) {
  return std::make_shared<MemoryByteSource>(ReadFileBytes(path), sectorSize);
}

// Scans source as drive `letter` of the given file system on this thread.
inline void ScanSource(VolumeHandle source, const std::string& fsName, char letter, int mode,
                       ScanReporter* reporter = nullptr) {
  test::ResetLastScan();
  Drives().AddSource(std::move(source), fsName, letter);
  ScanDrive(letter, mode, reporter);
}

struct Recovered {
  RecoverySummary summary;
  // sha256 of the written file → its report, for every file written kOk.
  std::multimap<std::string, RecoveredFile> okByDigest;
  std::vector<RecoveredFile> notOk;
};

// Builds the tree of the last scan, checks everything and writes it out.
inline Recovered RecoverEverything(const std::string& dirName, char letter) {
  ResultTree tree;
  tree.Build(test::LastScan());
  tree.SetItemCheck(tree.Root(), true);
  std::string target = TempDir(dirName);
  RecoveryWalk walk(tree, RecoveryFolder(target, letter));
  Recovered out;
  out.summary = walk.Run();
  for (const RecoveredFile& f : out.summary.files) {
    if (f.report.ok())
      out.okByDigest.emplace(Sha256File(f.path), f);
    else
      out.notOk.push_back(f);
  }
  return out;
}

// The exact files of a manifest as sha256 → path; keyed by "files" (carving)
// or "deleted_files".
inline std::map<std::string, std::string> ExactDigests(const Json& manifest) {
  std::map<std::string, std::string> out;
  const Json& list = manifest.Has("deleted_files") ? manifest["deleted_files"] : manifest["files"];
  for (const Json& f : list.arr) {
    if (f.Has("expect") && f["expect"].str != "exact") continue;
    if (f.Has("contiguous") && !f["contiguous"].b) continue;  // FAT: read back from its first cluster only
    if (!f.Has("sha256")) continue;
    out[f["sha256"].str] = f.Has("path") ? f["path"].str : f["name_hint"].str;
  }
  return out;
}

inline std::string BaseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// What holds whatever the faults: a file reported complete has every byte,
// and when its name is one of the manifest's exact files, their content.
inline void ExpectNothingPassedOff(const Recovered& r, const std::map<std::string, std::string>& exact) {
  std::map<std::string, int> nameCount;
  std::map<std::string, std::string> digestOfName;
  for (const auto& [digest, path] : exact) {
    ++nameCount[BaseName(path)];
    digestOfName[BaseName(path)] = digest;
  }
  for (const auto& [digest, f] : r.okByDigest) {
    EXPECT_EQ(f.report.written, f.report.expected) << f.treePath;
    auto it = digestOfName.find(f.name);
    if (it != digestOfName.end() && nameCount[f.name] == 1) {
      EXPECT_EQ(digest, it->second) << f.treePath;
    }
  }
  for (const auto& f : r.notOk) {
    if (f.report.status == WriteReport::kPartial) {
      EXPECT_LT(f.report.written, f.report.expected) << f.treePath;
    }
    if (f.report.status == WriteReport::kUnreadable) {
      EXPECT_EQ(f.report.written, 0u) << f.treePath;
    }
  }
}

}  // namespace tavrin::test
