// Reading a failing disk. A read that fails is split down to the sector, so
// one bad sector costs one sector and not the megabytes around it; each sector
// is tried a bounded number of times; a stretch that keeps failing is skipped
// ahead in growing steps and then filled in from its far end, within a time
// budget per bad area, so the rest of the disk is read at full speed. Every
// sector that could not be read is kept in a bad-range map that the scan turns
// into problems and the write-out into the damaged ranges of a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_source.h"

namespace tavrin {

struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;  // one past the last byte
  bool operator==(const ByteRange&) const = default;
};

// Unreadable byte ranges, merged, safe to use from several threads. Bounded:
// past kMaxRanges a new range is joined to the one before it (a few readable
// sectors then count as unreadable), so no disk can make it grow without end.
class BadRangeMap {
 public:
  static constexpr size_t kMaxRanges = 1u << 20;
  void Add(uint64_t begin, uint64_t end);
  bool Overlaps(uint64_t begin, uint64_t end) const;
  // The ranges that meet [begin, end), cut to it.
  std::vector<ByteRange> Within(uint64_t begin, uint64_t end) const;
  std::vector<ByteRange> All() const { return Within(0, UINT64_MAX); }
  size_t Count() const;
  uint64_t Bytes() const;

 private:
  mutable std::mutex m_mutex;
  std::map<uint64_t, uint64_t> m_ranges;  // begin -> end
};

struct RescueOptions {
  unsigned tries = 3;          // attempts for one sector before it counts as bad
  double areaSeconds = 10.0;   // time one bad area may take before its rest is skipped
  // Search the stretches jumped over for readable sectors (within the time);
  // off: they are passed on as skipped, for a later pass.
  bool fillGaps = true;
  // Asked before each read of a rescue: once true, the rescue gives up and
  // what it had not read is passed on as kStopped (a stop must not wait
  // for a failing disk's seconds per sector, nor call those sectors bad).
  std::function<bool()> stop;
};

// What rescuing one failed read found, byte ranges on the source.
enum class RescueMark {
  kBad,      // tried as a single sector, failed every time
  kSkipped,  // not tried: inside a stretch that kept failing
  kStopped,  // not tried, or tried only part-way: a stop was asked for
};
using RescueMarker = std::function<void(uint64_t begin, uint64_t end, RescueMark mark)>;

// Reads [off, off + len) of base into buf, around unreadable sectors: bytes
// that could not be read are zeroed and passed to mark. The read of the whole
// is tried first. Returns the bytes read up to the source's end (len unless
// the range runs past it).
uint64_t RescueRead(ByteSource& base, uint64_t off, uint8_t* buf, uint64_t len, const RescueOptions& options,
                    const RescueMarker& mark);

// While one of these lives, reads on this thread through a RescueSource come
// back whole with unreadable sectors zeroed, instead of failing (the
// signature scan reads that way: a gap of zeros costs it one sector, not a
// run). Every other reader sees a read that touches a bad sector fail.
class ScopedReadAround {
 public:
  ScopedReadAround();
  ~ScopedReadAround();
  ScopedReadAround(const ScopedReadAround&) = delete;
  ScopedReadAround& operator=(const ScopedReadAround&) = delete;
  static bool Active();
};

// The layer under every scan's volume. Reads of sectors the map already holds
// fail at once, without touching the device again.
class RescueSource : public ByteSource {
 public:
  explicit RescueSource(VolumeHandle base, RescueOptions options = {});
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override;
  uint64_t Size() const override { return m_base->Size(); }
  uint32_t SectorSize() const override { return m_base->SectorSize(); }
  std::string Describe() const override { return m_base->Describe(); }
  const VolumeHandle& Base() const { return m_base; }
  BadRangeMap& Map() { return m_map; }
  const BadRangeMap& Map() const { return m_map; }
  // The stop the rescues of failed reads ask (empty: none). Bytes a stopped
  // rescue did not read fail that read but are not marked bad: a later read
  // tries them again.
  void SetStop(std::function<bool()> stop);

 private:
  // Reads [off, off + len) around the bad sectors; true when all of it was read.
  bool ReadAround(uint64_t off, uint8_t* buf, uint64_t len);

  VolumeHandle m_base;
  RescueOptions m_options;
  mutable std::mutex m_optionsMutex;  // the stop is set while other threads read
  BadRangeMap m_map;
};

// Reads on this thread that a RescueSource failed because they touched
// unreadable sectors (not because the source ended): a reader tells a bad
// spot, to be read around, from the end of the data.
uint64_t UnreadableReadsOnThisThread();

// The RescueSource a volume handle is, or null.
RescueSource* AsRescueSource(const VolumeHandle& volume);

}  // namespace tavrin
