#include "platform/rescue_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin {

void BadRangeMap::Add(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ranges.upper_bound(begin);
  if (it != m_ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) {
      begin = prev->first;
      end = std::max(end, prev->second);
      it = m_ranges.erase(prev);
    }
  }
  while (it != m_ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = m_ranges.erase(it);
  }
  if (m_ranges.size() >= kMaxRanges) {
    // Full: the new range takes in its neighbour and the gap between.
    if (it != m_ranges.begin()) {
      auto prev = std::prev(it);
      begin = prev->first;
      m_ranges.erase(prev);
    } else if (it != m_ranges.end()) {
      end = it->second;
      m_ranges.erase(it);
    }
  }
  m_ranges[begin] = end;
}

bool BadRangeMap::Overlaps(uint64_t begin, uint64_t end) const {
  if (begin >= end) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ranges.lower_bound(end);  // first range starting at or after end
  if (it == m_ranges.begin()) return false;
  return std::prev(it)->second > begin;
}

std::vector<ByteRange> BadRangeMap::Within(uint64_t begin, uint64_t end) const {
  std::vector<ByteRange> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_ranges.upper_bound(begin);
  if (it != m_ranges.begin() && std::prev(it)->second > begin) --it;
  for (; it != m_ranges.end() && it->first < end; ++it)
    out.push_back({std::max(it->first, begin), std::min(it->second, end)});
  return out;
}

size_t BadRangeMap::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ranges.size();
}

uint64_t BadRangeMap::Bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t n = 0;
  for (const auto& [b, e] : m_ranges) n += e - b;
  return n;
}

namespace {

using Clock = std::chrono::steady_clock;

// One rescue of a failed read: the state of walking it sector by sector.
class Rescuer {
 public:
  Rescuer(ByteSource& base, uint64_t off, uint8_t* buf, uint64_t end, const RescueOptions& options,
          const RescueMarker& mark)
      : m_base(base), m_off(off), m_buf(buf), m_end(end), m_options(options), m_mark(mark) {
    const uint32_t ss = base.SectorSize();
    m_ss = ss == 0 || ss > (1u << 16) ? 512 : ss;
  }

  void Run() {
    uint64_t pos = m_off;
    bool first = true;
    while (pos < m_end) {
      if (Stopped()) {
        Lost(pos, m_end, RescueMark::kStopped);
        return;
      }
      if (!first && Try(pos, m_end)) return;
      first = false;
      // [pos, end) failed: the first failing sector by halving.
      uint64_t lo = pos, hi = m_end;
      while (SectorEnd(lo) < hi) {
        uint64_t mid = (lo + (hi - lo) / 2) / m_ss * m_ss;
        if (mid <= lo) mid = SectorEnd(lo);
        if (Try(lo, mid))
          lo = mid;
        else
          hi = mid;
      }
      if (TrySector(lo, hi)) {
        pos = hi;  // failed only sometimes
        continue;
      }
      Lost(lo, hi, RescueMark::kBad);
      pos = SkipArea(hi);
    }
  }

 private:
  uint64_t SectorEnd(uint64_t a) const { return std::min(m_end, (a / m_ss + 1) * m_ss); }
  uint64_t SectorStart(uint64_t a) const { return std::max(m_off, a / m_ss * m_ss); }

  // True once a stop was asked for; from then on nothing is read.
  bool Stopped() {
    if (!m_stopped && m_options.stop && m_options.stop()) m_stopped = true;
    return m_stopped;
  }
  bool Try(uint64_t a, uint64_t b) {
    if (Stopped()) return false;
    const int64_t got = m_base.ReadAt(a, m_buf + (a - m_off), b - a);
    return got == static_cast<int64_t>(b - a);
  }
  bool TrySector(uint64_t a, uint64_t b) {
    for (unsigned i = 0; i < std::max(1u, m_options.tries); ++i)
      if (Try(a, b)) return true;
    return false;
  }
  void Lost(uint64_t a, uint64_t b, RescueMark mark) {
    if (a >= b) return;
    std::memset(m_buf + (a - m_off), 0, b - a);
    // A read that failed because of the stop says nothing of the sector.
    if (m_stopped) mark = RescueMark::kStopped;
    if (m_mark) m_mark(a, b, mark);
  }
  bool OverBudget(Clock::time_point start) const {
    return std::chrono::duration<double>(Clock::now() - start).count() > m_options.areaSeconds;
  }

  // A bad sector ended at `from`: probes ahead in doubling steps until a
  // sector reads, then finds the last failure before it by halving; the
  // stretches jumped over are then searched for readable sectors by halving,
  // as long as the area's time lasts. Returns where to read on.
  uint64_t SkipArea(uint64_t from) {
    const Clock::time_point start = Clock::now();
    std::vector<std::pair<uint64_t, uint64_t>> gaps;  // jumped over, not tried yet
    uint64_t resolved = from;  // everything before is read, marked or in gaps
    uint64_t skip = 0;         // sectors jumped before the next probe
    uint64_t good = m_end;
    uint64_t resume = m_end;
    // The probes are a few reads however long the area: they go on past
    // the time, so the read goes on after the area.
    for (uint64_t probe = from; probe < m_end;) {
      const uint64_t pe = SectorEnd(probe);
      if (Try(probe, pe)) {
        good = probe;
        resume = pe;
        break;
      }
      if (resolved < probe) gaps.emplace_back(resolved, probe);
      Lost(probe, pe, RescueMark::kBad);
      resolved = pe;
      skip = skip ? skip * 2 : 1;
      probe = (m_end - pe) / m_ss > skip ? pe + skip * m_ss : m_end;
    }
    // Fill in [resolved, good) from its far end: the last failing sector
    // by halving, what lies after it read.
    if (resolved < good && !Try(resolved, good)) {
      uint64_t lo = resolved, hi = good;  // [lo, hi) holds a failure, [hi, good) is read
      while (SectorEnd(lo) < hi) {
        uint64_t mid = (lo + (hi - lo) / 2) / m_ss * m_ss;
        if (mid <= lo) mid = SectorEnd(lo);
        if (Try(mid, hi))
          hi = mid;
        else
          lo = mid;
      }
      if (!TrySector(lo, hi)) Lost(lo, hi, RescueMark::kBad);
      gaps.emplace_back(resolved, lo);
    }
    if (!m_options.fillGaps) {
      for (auto [a, b] : gaps) Lost(a, b, RescueMark::kSkipped);
    } else {
      for (auto [a, b] : gaps) FillGap(a, b, start);
    }
    return resume;
  }

  // Reads what it can of [a, b) by halving; what the time does not allow
  // counts as skipped.
  void FillGap(uint64_t a, uint64_t b, Clock::time_point start) {
    if (a >= b) return;
    if (Stopped()) {
      Lost(a, b, RescueMark::kStopped);
      return;
    }
    if (OverBudget(start)) {
      Lost(a, b, RescueMark::kSkipped);
      return;
    }
    if (Try(a, b)) return;
    if (SectorEnd(a) >= b) {
      if (!TrySector(a, b)) Lost(a, b, RescueMark::kBad);
      return;
    }
    uint64_t mid = (a + (b - a) / 2) / m_ss * m_ss;
    if (mid <= a) mid = SectorEnd(a);
    FillGap(a, mid, start);
    FillGap(mid, b, start);
  }

  ByteSource& m_base;
  uint64_t m_off;
  uint8_t* m_buf;
  uint64_t m_end;
  const RescueOptions& m_options;
  const RescueMarker& m_mark;
  uint64_t m_ss;
  bool m_stopped = false;
};

thread_local int t_readAround = 0;
thread_local uint64_t t_unreadableReads = 0;

}  // namespace

uint64_t RescueRead(ByteSource& base, uint64_t off, uint8_t* buf, uint64_t len, const RescueOptions& options,
                    const RescueMarker& mark) {
  const uint64_t size = base.Size();
  if (off >= size || len == 0) return 0;
  const uint64_t end = off + std::min(len, size - off);
  const int64_t got = base.ReadAt(off, buf, end - off);
  if (got == static_cast<int64_t>(end - off)) return end - off;
  Rescuer(base, off, buf, end, options, mark).Run();
  return end - off;
}

ScopedReadAround::ScopedReadAround() { ++t_readAround; }
ScopedReadAround::~ScopedReadAround() { --t_readAround; }
bool ScopedReadAround::Active() { return t_readAround > 0; }

RescueSource::RescueSource(VolumeHandle base, RescueOptions options)
    : m_base(std::move(base)), m_options(options) {}

void RescueSource::SetStop(std::function<bool()> stop) {
  std::lock_guard<std::mutex> lock(m_optionsMutex);
  m_options.stop = std::move(stop);
}

bool RescueSource::ReadAround(uint64_t off, uint8_t* buf, uint64_t len) {
  bool whole = true;
  // A sector is bad whole, whatever part of it a read asked for.
  const uint64_t ss = SectorSize() ? SectorSize() : 512;
  const RescueMarker mark = [&](uint64_t b, uint64_t e, RescueMark how) {
    whole = false;
    if (how != RescueMark::kStopped) m_map.Add(b / ss * ss, std::min(Size(), (e + ss - 1) / ss * ss));
  };
  RescueOptions options;
  {
    std::lock_guard<std::mutex> lock(m_optionsMutex);
    options = m_options;
  }
  uint64_t at = off;
  // Sectors known to be bad are not read again.
  for (const ByteRange& r : m_map.Within(off, off + len)) {
    if (r.begin > at) RescueRead(*m_base, at, buf + (at - off), r.begin - at, options, mark);
    std::memset(buf + (r.begin - off), 0, r.end - r.begin);
    whole = false;
    at = r.end;
  }
  if (at < off + len) RescueRead(*m_base, at, buf + (at - off), off + len - at, options, mark);
  return whole;
}

int64_t RescueSource::ReadAt(uint64_t off, void* buf, size_t len) {
  const uint64_t size = Size();
  if (off >= size) return 0;
  const uint64_t n = std::min<uint64_t>(len, size - off);
  if (ScopedReadAround::Active()) {
    ReadAround(off, static_cast<uint8_t*>(buf), n);
    return static_cast<int64_t>(n);
  }
  if (m_map.Overlaps(off, off + n) || !ReadAround(off, static_cast<uint8_t*>(buf), n)) {
    ++t_unreadableReads;
    return -EIO;
  }
  return static_cast<int64_t>(n);
}

uint64_t UnreadableReadsOnThisThread() { return t_unreadableReads; }

RescueSource* AsRescueSource(const VolumeHandle& volume) { return dynamic_cast<RescueSource*>(volume.get()); }

}  // namespace tavrin
