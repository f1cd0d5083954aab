#include "carve/raw_scanner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "carve/formats.h"
#include "carve/recognisers.h"
#include "platform/diag.h"
#include "platform/rescue_source.h"

namespace tavrin {
namespace {

// A cluster larger than this comes from a damaged boot sector: not scanned
// (the file systems scanned use at most 2 MiB). It keeps the scan buffer
// within its bound.
constexpr uint32_t kMaxUnitSize = 4u * 1024 * 1024;
// Bytes read at a time within a run: small enough to stay in cache.
constexpr uint64_t kPieceBytes = 1 << 20;

// Stands in when the caller hands no reporter.
ScanReporter g_silentReporter;

// Free units read ahead of the scan for a file cut off by a gap. Recent
// units are kept, as the files cut off near each other look at the same
// ones; the cache is bounded in bytes whatever the unit size.
class AheadUnits : public UnitReader {
 public:
  static constexpr uint64_t kCacheBytes = 8u << 20;
  static constexpr size_t kMaxSlots = 128;

  AheadUnits(CVolumeAccess* access, uint64_t unitLimit, uint32_t unitBytes, uint32_t sectorsPerUnit)
      : m_access(access), m_unitLimit(unitLimit) {
    m_unitBytes = unitBytes;
    m_sectorsPerUnit = sectorsPerUnit;
    m_slots = std::clamp<size_t>(static_cast<size_t>(kCacheBytes / unitBytes), 2, kMaxSlots);
  }
  // Ties sector numbers to units: `unit` starts at `sector`.
  void SetReference(uint64_t unit, uint64_t sector) {
    m_refUnit = unit;
    m_refSector = sector;
  }
  CVolumeAccess* Access() override { return m_access; }
  const uint8_t* Unit(uint64_t sector, uint64_t k, uint64_t* unitSector) override {
    // Units and sectors map linearly within the area the scan reads.
    const int64_t delta = static_cast<int64_t>(sector - m_refSector) / static_cast<int64_t>(m_sectorsPerUnit);
    const uint64_t unit = m_refUnit + static_cast<uint64_t>(delta) + k;
    *unitSector = sector + k * m_sectorsPerUnit;
    if (unit >= m_unitLimit || m_access->IsClusterUsed(unit)) return nullptr;
    for (size_t i = 0; i < m_keys.size(); ++i)
      if (m_keys[i] == unit) return m_ok[i] ? m_data.data() + i * m_unitBytes : nullptr;
    size_t i = m_keys.size();
    if (i < m_slots) {
      m_keys.push_back(unit);
      m_ok.push_back(0);
      m_data.resize(m_keys.size() * m_unitBytes);
    } else {
      // The oldest slot makes room.
      i = m_next;
      m_next = (m_next + 1) % m_slots;
      m_keys[i] = unit;
    }
    uint8_t* at = m_data.data() + i * m_unitBytes;
    m_ok[i] = m_access->ReadClusters(unit, unit, at) ? 1 : 0;
    return m_ok[i] ? at : nullptr;
  }

 private:
  CVolumeAccess* m_access;
  uint64_t m_unitLimit;
  uint64_t m_refUnit = 0, m_refSector = 0;
  size_t m_slots;
  size_t m_next = 0;
  std::vector<uint64_t> m_keys;
  std::vector<uint8_t> m_ok;
  std::vector<uint8_t> m_data;
};

}  // namespace

// Reads the pieces of the runs on a second thread, ahead of the scan, into the
// scan buffer: copying the next megabytes out of the device overlaps looking
// at these. No memory is added: a piece of the next run is read only into the
// part of the buffer the scan of this run has left behind. The access is read
// from both threads; every byte source reads at an offset without a shared
// position (pread, or a container that serialises its reads).
class RunReader {
 public:
  enum State : uint8_t { kQueued, kRead, kFailed };
  // Pieces read beyond the last one the scan waited for: enough to keep
  // reading through a stretch where the scan is slow (a file being followed
  // or decoded); the buffer bounds it anyway. (Keeping the reader nearer, so
  // the bytes were still cached, measured no faster.)
  static constexpr uint64_t kAheadJobs = 16;
  // A reader that got that far ahead sleeps until this many may be read: one
  // wake-up per few pieces, not per piece.
  static constexpr uint64_t kResumeJobs = 8;

  RunReader(CVolumeAccess* access, uint8_t* buffer, uint64_t unitBytes)
      : m_access(access), m_buffer(buffer), m_unitBytes(unitBytes) {
    try {
      m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No second thread: the scan reads each piece itself when it waits.
    }
  }
  ~RunReader() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Queues units [first, first + count) at byte `offset` of the buffer, for
  // run number `run`; `tail` marks the unit after a run, whose failure is no
  // fault. Returns the job's index.
  uint64_t Queue(uint64_t run, uint64_t first, uint64_t count, uint64_t offset, bool tail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back({run, first, count, offset, tail, kQueued});
    WakeReader();
    return m_base + m_jobs.size() - 1;
  }
  // The scan of run `run` no longer needs the buffer below byte `at`.
  void ScanAt(uint64_t run, uint64_t at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanRun = run;
    m_released = at;
    WakeReader();
  }
  // Waits for job `index`: kRead, or kFailed when it or a piece before it
  // failed (FailedJob() is the first such piece).
  State Wait(uint64_t index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wanted = std::max(m_wanted, index);
    WakeReader();
    for (;;) {
      if (index < m_next) return m_jobs[index - m_base].state;
      if (m_halted) return kFailed;
      if (!m_thread.joinable()) {
        ReadNext(lock);
        continue;
      }
      // Woken once a few pieces are there, not for each one, when the
      // reader is the slower side (never for a later run's: those wait for
      // the scan to move on).
      m_waitFor = index;
      const uint64_t run = m_jobs[index - m_base].run;
      while (m_waitFor + 1 < m_base + m_jobs.size() && m_waitFor < index + kResumeJobs - 1 &&
             m_jobs[m_waitFor + 1 - m_base].run == run)
        ++m_waitFor;
      m_wanted = std::max(m_wanted, m_waitFor);
      WakeReader();
      m_done.wait(lock);
      m_waitFor = kNone;
    }
  }
  uint64_t FailedJob() const { return m_failed; }
  // Forgets the jobs before `index`: the scan is done with them.
  void Release(uint64_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_base < index && m_base < m_next) {
      m_jobs.pop_front();
      ++m_base;
    }
  }
  // Drops every job and waits for the read in progress: the buffer is the
  // caller's until the next Queue.
  void Cancel() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cancelling = true;
    m_done.wait(lock, [this] { return !m_reading; });
    m_cancelling = false;
    m_base += m_jobs.size();
    m_jobs.clear();
    m_next = m_base;
    m_halted = false;
  }

 private:
  struct Job {
    uint64_t run, first, count, offset;
    bool tail;
    State state;
  };

  static constexpr uint64_t kNone = UINT64_MAX;

  // True when job m_next may be read, with room for `room` jobs before the
  // read-ahead limit.
  bool Ready(uint64_t room) const {
    if (m_halted || m_next >= m_base + m_jobs.size() || m_next + room > m_wanted + kAheadJobs + 1) return false;
    const Job& j = m_jobs[m_next - m_base];
    if (j.run == m_scanRun) return true;
    // The next run goes where the scan of this one has passed.
    return j.run == m_scanRun + 1 && j.offset + j.count * m_unitBytes <= m_released;
  }
  // Wakes a sleeping reader that has work, and only then: each wake-up is a
  // thread switch.
  void WakeReader() {
    if (m_readerIdle && Ready(m_waitFor != kNone ? 1 : kResumeJobs)) m_wake.notify_one();
  }
  // Reads job m_next with the lock released.
  void ReadNext(std::unique_lock<std::mutex>& lock) {
    const Job j = m_jobs[m_next - m_base];
    m_reading = true;
    lock.unlock();
    const bool ok = m_access->ReadClusters(j.first, j.first + j.count - 1, m_buffer + j.offset);
    lock.lock();
    m_reading = false;
    m_jobs[m_next - m_base].state = ok ? kRead : kFailed;
    if (!ok && !j.tail) {
      // Nothing after a failed piece is read: the scan goes on unit by unit.
      m_halted = true;
      m_failed = m_next;
    }
    ++m_next;
    if ((m_waitFor != kNone && (m_waitFor < m_next || m_halted)) || m_cancelling) m_done.notify_one();
  }
  void Loop() {
    // Reads come back whole, unreadable sectors zeroed, when the volume
    // is read through the rescue layer.
    ScopedReadAround around;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (!m_quit && !Ready(1)) {
        m_readerIdle = true;
        m_wake.wait(lock, [this] { return m_quit || Ready(m_waitFor != kNone ? 1 : kResumeJobs); });
        m_readerIdle = false;
      }
      if (m_quit) return;
      ReadNext(lock);
    }
  }

  CVolumeAccess* m_access;
  uint8_t* m_buffer;
  uint64_t m_unitBytes;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  std::deque<Job> m_jobs;  // from job m_base on; at most two runs' worth
  uint64_t m_base = 0;
  uint64_t m_next = 0;     // the next job to read
  uint64_t m_wanted = 0;   // the last job the scan waited for
  uint64_t m_failed = 0;
  uint64_t m_scanRun = 0;
  uint64_t m_released = 0;
  uint64_t m_waitFor = kNone;  // the job the scan waits for
  bool m_halted = false;
  bool m_reading = false;
  bool m_readerIdle = false;
  bool m_cancelling = false;
  bool m_quit = false;
  std::thread m_thread;  // last: started once the rest is set up
};

const char* CarvedKindFolder(int32_t kind) {
  const CarvedFormat* f = FormatOf(kind);
  return f ? f->folder : nullptr;
}

std::string CarvedFileName(int32_t kind, uint64_t startSector) {
  const CarvedFormat* f = FormatOf(kind);
  if (!f) return {};
  char name[64];
  std::snprintf(name, sizeof name, f->pattern, static_cast<unsigned long long>(startSector));
  return name;
}

CRawScanner::CRawScanner(CVolumeAccess* access, ScanResults& results)
    : m_access(access),
      m_results(results), m_carve(access ? access->GetSectorSize() : 0) {
  if (!m_access) return;
  m_unitCount = m_access->GetClusterCount();
  m_unitSize = m_access->GetClusterSize();
  m_sectorSize = m_access->GetSectorSize();
  m_completedCount = 0;
  m_sectorsPerUnit = m_sectorSize ? m_unitSize / m_sectorSize : 0;
  bool sane = m_sectorSize != 0 && m_sectorsPerUnit != 0 && m_unitSize % m_sectorSize == 0 &&
              m_unitSize <= kMaxUnitSize;
  if (!sane) {
    // Geometry nothing can be read by: the scan finds nothing.
    m_unitCount = 0;
    m_unitsPerRun = 0;
    return;
  }
  // The run itself, plus one unit after it, so that a record starting near
  // the end of the run can be read whole; bounded in bytes, so 4 KiB sectors
  // take no more memory than 512-byte ones.
  m_unitsPerRun = std::max<uint64_t>(1, kBufferBytes / m_unitSize - 1);
  m_lastUnit = 1;
  m_buffer.Reset((m_unitsPerRun + 1) * m_unitSize);
  const uint64_t units = m_access->IsFat32() ? m_unitCount + 2 : m_unitCount;
  if (units > 0) m_carve.m_volumeSectors = m_access->ClusterToSector(units - 1) + m_sectorsPerUnit;
  // FAT32 cluster numbers run from 2 to the count + 1, so the last two are
  // units too.
  m_unitLimit = m_access->IsFat32() ? m_unitCount + 2 : m_unitCount;
  m_units = std::make_unique<AheadUnits>(m_access, m_unitLimit, m_unitSize, m_sectorsPerUnit);
  m_carve.m_units = m_units.get();
  m_carve.m_sectorsPerUnit = m_sectorsPerUnit;
}

void CRawScanner::ShowProgress(uint64_t unit, bool withText) {
  m_dialog->SetProgressPos(std::min(unit, m_unitCount));
  if (!withText || m_unitCount == 0) return;
  float percent = static_cast<float>(static_cast<double>(std::min(unit, m_unitCount)) * 100.0 /
                                     static_cast<double>(m_unitCount));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", static_cast<double>(percent));
  m_progressText = text;
  m_dialog->SetPercentText(m_progressText);
}

CRawScanner::~CRawScanner() = default;

bool CRawScanner::NextRun(uint64_t& u, Run* run) {
  if (u >= m_unitLimit) return false;
  // A run of free units, at most one buffer's worth.
  uint64_t b = u;
  for (uint64_t v = u, taken = 0; v < m_unitLimit && taken < m_unitsPerRun && !m_access->IsClusterUsed(v);
       ++v, ++taken) {
    if ((v & (kProgressEvery - 1)) == 0) ShowProgress(v, true);
    b = v;
  }
  run->first = u;
  run->last = b;
  uint64_t v = b + 1;
  while (v < m_unitLimit && m_access->IsClusterUsed(v)) {
    if ((v & (kProgressEvery - 1)) == 0) ShowProgress(v, false);
    ++v;
  }
  u = v;
  return true;
}

void CRawScanner::QueueRun(Run& run, uint64_t number) {
  // The run as one row of units in the buffer, a piece at a time, then the
  // unit after it when it is free, so a record header that starts in the
  // run's last bytes is there to read (the next run reads it again).
  const uint64_t units = run.last - run.first + 1;
  for (uint64_t k = 0; k < units; k += m_piece) {
    const uint64_t job = m_reader->Queue(number, run.first + k, std::min(m_piece, units - k), k * m_unitSize, false);
    if (k == 0) run.job = job;
  }
  run.tail = run.last + 1 < m_unitLimit && !m_access->IsClusterUsed(run.last + 1);
  if (run.tail) m_reader->Queue(number, run.last + 1, 1, units * m_unitSize, true);
}

void CRawScanner::RunScan(ScanReporter* dialog) {
  m_dialog = dialog ? dialog : &g_silentReporter;
  // Over the rescue layer no read fails: a bad sector is a sector of
  // zeros (the layer keeps it as a problem), so a run goes on at full
  // speed past it and a file across it is kept, to be written damaged.
  ScopedReadAround around;
  const auto started = std::chrono::steady_clock::now();
  m_dialog->SetProgressRange(0, m_unitCount);
  m_piece = std::max<uint64_t>(1, kPieceBytes / std::max<uint32_t>(m_unitSize, 1));

  // From unit 0: a volume without a file system may hold a file at its very
  // first byte; a file system's own unit 0 is marked used.
  uint64_t u = 0;
  while (u < m_unitLimit && m_access->IsClusterUsed(u)) ++u;
  Run run;
  bool have = NextRun(u, &run);
  if (have) m_reader = std::make_unique<RunReader>(m_access, m_buffer.data(), m_unitSize);
  bool queued = false;
  // The next run is queued before this one is scanned, so its first pieces
  // are read while this one's last are looked at.
  for (uint64_t number = 0; have && !m_dialog->StopRequested(); ++number) {
    if (!queued) QueueRun(run, number);
    Run next;
    const bool haveNext = NextRun(u, &next);
    if (haveNext) QueueRun(next, number + 1);
    queued = ProcessRun(run, number) && haveNext;
    if (m_atStretch && haveNext && !m_carve.m_pending && !m_dialog->StopRequested()) {
      for (auto& file : m_carve.m_completed) ClassifyCarvedFile(std::move(file));
      m_carve.m_completed.clear();
      m_atStretch(next.first);
    }
    run = next;
    have = haveNext;
  }
  // Waits for the read in progress: a stop is honoured without reading on.
  m_reader.reset();
  // A file still being followed at the end completes only if its format
  // can end where the volume's free space ended. One cut off by a stop is
  // not whole: it is not listed.
  if (m_dialog->StopRequested())
    m_carve.DropPending();
  else
    EndPending();

  for (auto& file : m_carve.m_completed) ClassifyCarvedFile(std::move(file));
  m_carve.m_completed.clear();

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Diag("The run time is:%llus!\n", static_cast<unsigned long long>(ms / 1000));
  if (m_dialog->StopRequested()) m_dialog->ShowMessage("扫描终止", "");
}

void CRawScanner::EndPending() { CountCompleted(m_carve.EndPending() ? 1 : 0); }

void CRawScanner::CountCompleted(int n) {
  for (int i = 0; i < n; ++i) {
    ++m_completedCount;
    char text[64];
    std::snprintf(text, sizeof text, "找到%u个文件", m_completedCount);
    m_dialog->m_foundCount = static_cast<int>(m_completedCount);
    m_dialog->SetFoundText(text);
  }
}

bool CarveState::EndPending(uint64_t sector) {
  if (!m_pending) return false;
  std::shared_ptr<CBaseFile> file = std::move(m_pending);
  m_pending.reset();
  int32_t kind = file->Finish(sector, m_sectorSize);
  if (kind <= 0 && m_units && IsUnitStart(sector)) kind = file->FollowFragments(sector, m_sectorSize, *m_units);
  if (kind <= 0) return false;
  file->m_kind = kind;
  m_completed.push_back(std::move(file));
  return true;
}

bool CRawScanner::ProcessRun(const Run& run, uint64_t number) {
  const uint64_t first = run.first, last = run.last;
  if (first - m_lastUnit != 1) EndPending();  // not contiguous with the run before
  m_lastUnit = last;
  // Each piece is scanned once the piece after it is read too, so a record
  // that starts near the end of a piece is there to read whole; meanwhile
  // the reader thread reads the pieces after those.
  const uint64_t units = last - first + 1;
  const uint64_t piece = m_piece;
  const uint64_t pieces = (units + piece - 1) / piece;
  uint64_t done = 0;
  while (done < units && !m_dialog->StopRequested()) {
    m_reader->ScanAt(number, done * m_unitSize);
    const uint64_t need = std::min(units, done + 2 * piece);
    if (m_reader->Wait(run.job + (need + piece - 1) / piece - 1) != RunReader::kRead) {
      // Scan what was read, then go on unit by unit; never carve what the
      // buffer held before.
      const uint64_t read = (m_reader->FailedJob() - run.job) * piece;
      m_reader->Cancel();
      ScanUnits(first, done, read, read * m_unitSize, first + read - 1);
      EndPending();
      ScanUnreadableRest(first + read, last);
      return false;
    }
    uint64_t valid = need * m_unitSize;
    uint64_t upto = need - std::min(need - done, piece);
    if (need == units) {
      // The unit after the run, when it was queued and read.
      if (run.tail && m_reader->Wait(run.job + pieces) == RunReader::kRead)
        valid += m_unitSize;
      upto = units;
    }
    ScanUnits(first, done, upto, valid, first + need - 1);
    done = upto;
  }
  m_reader->Release(run.job + pieces + (run.tail ? 1 : 0));
  return true;
}

void CRawScanner::ScanUnreadableRest(uint64_t from, uint64_t last) {
  // Unit by unit to the run's end, whatever fails: each unreadable stretch
  // is a problem of the scan.
  uint64_t badFrom = UINT64_MAX;
  auto endStretch = [&](uint64_t end) {
    if (badFrom == UINT64_MAX) return;
    const uint64_t first = m_access->SectorBase() + m_access->ClusterToSector(badFrom);
    const uint64_t lastSector = m_access->SectorBase() + m_access->ClusterToSector(end) - 1;
    m_results.AddProblem(ScanProblem{ScanProblem::kReadError, "sector range " + std::to_string(first),
                                     "sectors " + std::to_string(first) + "-" + std::to_string(lastSector) +
                                         " could not be read",
                                     first * m_sectorSize});
    badFrom = UINT64_MAX;
  };
  uint64_t v = from;
  for (; v <= last && !m_dialog->StopRequested(); ++v) {
    if (m_access->ReadClusters(v, v, m_buffer.data())) {
      endStretch(v);
      uint64_t valid = m_unitSize;
      if (v + 1 < m_unitLimit && !m_access->IsClusterUsed(v + 1) &&
          m_access->ReadClusters(v + 1, v + 1, m_buffer.data() + m_unitSize))
        valid += m_unitSize;
      ScanUnits(v, 0, 1, valid, v);
    } else {
      // An unreadable unit is a gap: the pending file ends there.
      m_carve.m_nextSector = m_access->ClusterToSector(v);
      EndPending();
      if (badFrom == UINT64_MAX) badFrom = v;
    }
  }
  endStretch(v);
}

void CRawScanner::ScanUnits(uint64_t first, uint64_t from, uint64_t to, uint64_t validBytes, uint64_t lastBuffered) {
  m_carve.m_lastBufferedSector = m_access->ClusterToSector(lastBuffered);
  const uint64_t firstSector = m_access->ClusterToSector(first);
  m_carve.m_refSector = firstSector;
  static_cast<AheadUnits*>(m_units.get())->SetReference(first, firstSector);
  const ByteSpan buffered(m_buffer.data(), validBytes);
  const std::array<bool, 256>& leads = StartLeads();
  for (uint64_t i = from; i < to; ++i) {
    // Seen between units: one unit costs at most what its sectors' feeds
    // cost, and each feed's work is bounded.
    if (m_dialog->StopRequested()) return;
    if (TryLostFolder(first, i)) {
      // A directory cluster is never part of a carved file.
      m_carve.m_nextSector = firstSector + i * m_sectorsPerUnit;
      EndPending();
      continue;
    }
    for (uint32_t j = 0; j < m_sectorsPerUnit; ++j) {
      const uint64_t d = i * m_sectorsPerUnit + j;
      const uint64_t off = d * m_sectorSize;
      // Most sectors: no file is followed and no format starts with their
      // first byte. What FeedSector would do for them, without the call.
      if (!m_carve.m_pending && !leads[buffered[off]] && validBytes - off >= m_sectorSize) {
        m_carve.m_nextSector = firstSector + d + 1;
        continue;
      }
      if (const int n = FeedSector(buffered.subspan(off), m_carve, firstSector + d)) CountCompleted(n);
    }
  }
}

int CRawScanner::FeedSector(ByteSpan data, CarveState& carve, uint64_t sector) {
  const uint32_t ss = carve.m_sectorSize;
  if (ss == 0 || data.size() < ss) return 0;
  int completed = 0;
  if (carve.m_pending && sector != carve.m_nextSector) completed += carve.EndPending() ? 1 : 0;
  carve.m_nextSector = sector + 1;
  // A new signature at the start of a sector ends whatever was followed,
  // unless it lies inside the followed file's own bytes.
  if (StartLeads()[data[0]] && (!carve.m_pending || !carve.m_pending->OwnsSectorStart(sector, ss))) {
    if (auto started = TryStartFile(data, sector, ss)) {
      completed += carve.EndPending(sector) ? 1 : 0;
      if (sector < carve.m_volumeSectors) started->m_maxLength = (carve.m_volumeSectors - sector) * ss;
      carve.m_pending = std::move(started);
    }
  }
  if (!carve.m_pending) return completed;
  if (carve.IsUnitStart(sector)) carve.m_pending->AtUnitStart(sector);
  int32_t r = carve.m_pending->Feed(sector, data, ss, carve.m_lastBufferedSector);
  // Foreign bytes inside a unit: the file may go on after it.
  if (r < 0 && carve.m_units) {
    const int32_t k = carve.m_pending->FollowAfterDrop(ss, *carve.m_units);
    if (k > 0) r = k;
  }
  if (r > 0) {
    carve.m_pending->m_kind = r;
    carve.m_completed.push_back(std::move(carve.m_pending));
    carve.m_pending.reset();
    return completed + 1;
  }
  if (r < 0) carve.DropPending();
  return completed;
}

bool CRawScanner::TryLostFolder(uint64_t firstUnit, uint64_t index) {
  if (!m_claimUnit) return false;
  return m_claimUnit(m_buffer.data() + index * m_unitSize, m_unitSize, firstUnit + index);
}

void CRawScanner::ClassifyCarvedFile(std::shared_ptr<CBaseFile> file) {
  const int32_t k = file->m_kind;
  const char* folder = CarvedKindFolder(k);
  if (!folder) return;
  const FolderKey key{FolderKey::kFormat, static_cast<uint64_t>(k)};
  if (!m_results.FindFolder(key)) m_results.AddFolder(key, FolderInfo{FolderKey::ByType(), folder, false});
  file->m_access = m_access;
  FoundFile f;
  f.folder = key;
  f.name = CarvedFileName(k, file->m_startSector);
  f.size = file->Length(m_sectorSize);
  f.kind = FileKind::kCarved;
  f.format = k;
  // Carved from free units only: nothing else holds them.
  f.state = FileState::kIntact;
  f.firstByte = (m_access->SectorBase() + file->m_startSector) * m_sectorSize;
  f.data = std::move(file);
  m_results.AddFile(std::move(f));
}

}  // namespace tavrin
