/*
 * Provides an engine for a source that holds only MFT records. Open reads the start of the source
 * to learn the declared record size. Harvest feeds every whole record to OldNtfsRecords, reports
 * unreadable or damaged records as problems, and lists the collected files through
 * ListOldNtfsFiles. FreeUnits returns null, so no carving runs over the source.
 */
#include "lost/bare_mft.h"

#include <cstdio>
#include <vector>

#include "lost/old_ntfs.h"
#include "ntfs/layout.h"
#include "platform/partitions_search.h"

namespace tavrin {

namespace {

class BareMftVolume : public VolumeEngine {
 public:
  explicit BareMftVolume(VolumeHandle volume) : m_source(std::move(volume)) {}

  Opened Open(std::string* error) override {
    uint8_t head[OldNtfsRecords::kMaxRecordSize] = {};
    // This reads up to kMaxRecordSize bytes, or less when the source is smaller. A declared size
    // of 0 means the head is no record header, so the engine declines the source.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof head, m_source->Size()));
    if (!m_source->ReadExact(0, head, n) || (m_recordSize = OldNtfsRecords::DeclaredSize(ByteSpan(head, n))) == 0) {
      *error = "not a copy of an MFT";
      return Opened::kNotMine;
    }
    return Opened::kYes;
  }

  std::shared_ptr<CVolumeAccess> FreeUnits() override { return nullptr; }  // no file data here to carve

  void Harvest(ScanReporter* reporter, ScanResults& results) override {
    // A trailing partial record is not read. For example, a 10,000-byte source with 1024-byte
    // records gives 9 records.
    const uint64_t count = m_source->Size() / m_recordSize;
    reporter->SetProgressRange(0, count);
    OldNtfsRecords records;
    std::vector<uint8_t> buf(m_recordSize);
    for (uint64_t i = 0; i < count && !reporter->StopRequested(); ++i) {
      if (i % 4096 == 0) reporter->SetProgressPos(i);
      const uint64_t at = i * m_recordSize;
      if (!m_source->ReadExact(at, buf.data(), m_recordSize)) {
        results.AddProblem(ScanProblem{ScanProblem::kReadError, "MFT record " + std::to_string(i),
                                       RecordProblemText(RecordRead::kUnreadable), at});
        continue;
      }
      // Records whose first four bytes are zero are skipped without being reported as problems.
      if (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) continue;  // never used
      if (!records.Add(ByteSpan(buf.data(), m_recordSize), at)) {
        // Add failed before changing buf: its bytes are as read.
        const char* what = RecordProblemText(ApplyUpdateSequence(buf.data(), m_recordSize));
        // When the update-sequence check gives no text, a generic reason is used instead.
        results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "MFT record " + std::to_string(i),
                                       what ? what : "not a usable record (header or attributes damaged)", at});
      }
    }
    OldNtfsListing how;
    how.space = FolderKey::kNtfsRecord;
    how.root = FolderKey::Deleted();
    how.geometry = MakeOldNtfsGeometry(m_source, 4096, m_recordSize);
    how.dataOnSource = false;
    how.listInUse = false;
    ListOldNtfsFiles(records, how, results);
    // Records beyond what OldNtfsRecords keeps are counted in Dropped and reported once as a
    // total.
    if (records.Dropped())
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "MFT",
                                     std::to_string(records.Dropped()) + " more records than are kept were not used", ScanProblem::kNoPosition});
    // This problem is added on every harvest, so each result notes that file data outside the
    // records cannot be read.
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "MFT copy",
                                   "a copy of the MFT alone: the files' data lies on a volume that is not here, "
                                   "only data stored inside a record can be read",
                                   ScanProblem::kNoPosition});
  }

 private:
  VolumeHandle m_source;
  uint32_t m_recordSize = 0;
};

// A whole number of records, the first a checked record header.
bool ProbeBareMft(ByteSource& volume, const std::string& /*fsName*/) { return LooksLikeBareMft(volume); }

std::shared_ptr<VolumeEngine> MakeBareMft(VolumeHandle volume) { return std::make_shared<BareMftVolume>(volume); }

}  // namespace

const EngineInfo& BareMftEngine() {
  // The engine is built once; ProbeBareMft decides whether a source is a bare MFT, and MakeBareMft
  // creates the engine for it.
  static const EngineInfo info{"MFT", kResultNtfs, ProbeBareMft, MakeBareMft};
  return info;
}

}  // namespace tavrin
