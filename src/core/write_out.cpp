#include "core/write_out.h"

#include <algorithm>

#include "platform/rescue_source.h"

namespace tavrin {

namespace {
constexpr size_t kChunk = 1 << 20;
constexpr size_t kBlock = 4096;
// An unreadable spot is tried again in pieces of this many bytes: one sector.
constexpr uint64_t kProbe = 512;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Writes a chunk read at a multiple of kBlock; whole blocks of zeros (the
// rest of a hole a read ran into) become holes on the target as well.
bool WriteSparse(OutputFile& out, const uint8_t* p, size_t n) {
  size_t at = 0;
  while (at < n) {
    const size_t len = std::min(kBlock, n - at);
    const bool zero = len == kBlock && AllZero(p + at, len);
    size_t end = at + len;
    while (end < n) {
      const size_t next = std::min(kBlock, n - end);
      if ((next == kBlock && AllZero(p + end, next)) != zero) break;
      end += next;
    }
    if (!(zero ? out.Skip(end - at) : out.Write(p + at, end - at))) return false;
    at = end;
  }
  return true;
}
}

namespace {
struct FinishOnExit {
  FileData& data;
  ~FinishOnExit() { data.Finish(); }
};
}  // namespace

WriteReport WriteOut(FileData& data, const TargetOpener& open, const std::function<void(const OutputFile&)>& closed,
                     const std::function<bool()>& stop, bool later) {
  FinishOnExit finish{data};
  WriteReport report;
  uint64_t size = 0;
  switch (data.Prepare(&size)) {
    case FileData::Open::kUnreadable: report.status = WriteReport::kUnreadable; return report;
    case FileData::Open::kReused: report.status = WriteReport::kReused; return report;
    case FileData::Open::kOk: break;
  }
  report.expected = size;
  OutputFile out;
  if (later) out.WriteLater();
  bool created = false;
  auto create = [&] {
    if (created) return true;
    if (!open(out)) {
      report.status = WriteReport::kNotCreated;
      report.error = out.Error();
      return false;
    }
    created = true;
    return true;
  };
  // A file whose stored bytes cannot fit is refused before a byte is
  // written (holes take no room): a sparse 64 GiB file must not fill the
  // target with zeros, nor another file fill it half way.
  const uint64_t stored = std::min(size, data.StoredBytes(size));
  auto fail = [&] {
    report.status = WriteReport::kTargetFailed;
    report.error = out.Error();
    out.Close();
    report.written = out.Written();
    if (closed) closed(out);
    return report;
  };
  if (size == 0 || stored < size) {
    if (!create()) return report;
    if (!out.CheckRoom(stored)) return fail();
  }
  // One buffer a thread, kept from file to file: most files are small, and
  // a fresh one each costs an allocation and its clearing. A file written
  // later is read straight into the writing thread's ring instead.
  thread_local std::vector<uint8_t> kept;
  if (!later && kept.size() < std::min<uint64_t>(size, kChunk))
    kept.resize(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
  // The ring's room may be smaller than asked: *want is cut to it.
  auto room = [&](size_t* want) {
    uint8_t* p = later ? out.ReadRoom(*want) : nullptr;
    if (!p) return kept.data();
    *want = std::min(*want, out.ReadRoomSize());
    return p;
  };
  // Unread bytes before the first readable one: skipped once the file is
  // made, so a file of which nothing can be read is not made at all.
  uint64_t leadingZeros = 0;
  auto made = [&] {
    if (created) return true;
    if (!create()) return false;
    if (!out.CheckRoom(stored)) {
      fail();
      return false;
    }
    return true;
  };
  bool complete = true;
  for (uint64_t offset = 0; offset < size;) {
    if (stop && stop()) {
      report.stopped = true;
      complete = false;
      break;
    }
    // Holes are skipped on the target, not written as zeros.
    if (const uint64_t next = std::min(size, data.NextData(offset)); next > offset) {
      if (!made()) return report;
      if (!out.Skip(next - offset)) return fail();
      offset = next;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
    uint8_t* buf = room(&want);
    const uint64_t badReads = UnreadableReadsOnThisThread();
    size_t got = std::min(data.Read(offset, buf, want), want);
    if (got == 0 && stop && stop()) {
      // The read failed because of the stop (the rescue of a bad area gave
      // up): the file ends here, nothing is called unread.
      report.stopped = true;
      complete = false;
      break;
    }
    if (got == 0) {
      // The byte at offset cannot be read: one sector's worth is tried on
      // its own, and stands as zeros (a hole on the target) when that fails
      // too on unreadable sectors. Where the data ends (the source is
      // shorter than the file claims) the file ends, partial.
      want = static_cast<size_t>(std::min<uint64_t>(kProbe - offset % kProbe, size - offset));
      got = std::min(data.Read(offset, buf, want), want);
      if (got == 0 && UnreadableReadsOnThisThread() == badReads) {
        complete = false;
        break;
      }
      if (got == 0) {
        report.AddUnread(offset, want);
        if (!created)
          leadingZeros += want;
        else if (!out.Skip(want))
          return fail();
        offset += want;
        continue;
      }
    }
    if (!made()) return report;
    if ((leadingZeros && !out.Skip(leadingZeros)) || !WriteSparse(out, buf, got)) return fail();
    leadingZeros = 0;
    offset += got;
  }
  if (!created) {
    // Stopped before a byte could be written: nothing was made, and the
    // file is not called unreadable for it.
    report.status = report.stopped ? WriteReport::kPartial : WriteReport::kUnreadable;
    return report;
  }
  const bool shut = out.Close();
  report.written = out.Written();
  if (closed) closed(out);
  if (!shut || out.Error()) {
    report.status = WriteReport::kTargetFailed;
    report.error = out.Error();
  } else if (report.stopped) {
    report.status = WriteReport::kPartial;
  } else if (report.unreadBytes || (complete && data.Damaged())) {
    report.status = WriteReport::kDamaged;
  } else if (!complete) {
    report.status = WriteReport::kPartial;
  }
  return report;
}

namespace {

// Reads [from, from + n) into out, chunk by chunk; the bytes read before the
// first short read, or false on a stop.
bool ReadSpan(FileData& data, uint64_t from, uint64_t n, const std::function<bool()>& stop,
              std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(n));
  uint64_t at = 0;
  while (at < n) {
    if (stop && stop()) {
      out->clear();
      return false;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, n - at));
    size_t got = std::min(data.Read(from + at, out->data() + at, want), want);
    at += got;
    if (got < want) break;
  }
  out->resize(static_cast<size_t>(at));
  return true;
}

}  // namespace

Preview ReadPreview(FileData& data, uint64_t cap, const std::function<bool()>& stop, uint64_t tailCap) {
  FinishOnExit finish{data};
  Preview p;
  uint64_t size = 0;
  if (data.Prepare(&size) != FileData::Open::kOk) return p;
  p.size = size;
  const bool split = tailCap > 0 && tailCap < cap && size > cap;
  const uint64_t n = split ? cap - tailCap : std::min(size, cap);
  if (!ReadSpan(data, 0, n, stop, &p.bytes)) return p;
  p.ok = n == 0 || !p.bytes.empty();
  if (split && p.ok) {
    if (!ReadSpan(data, size - tailCap, tailCap, stop, &p.tail)) {
      p.bytes.clear();
      p.ok = false;
    } else if (p.tail.size() != tailCap) {
      p.tail.clear();  // a tail with a hole is no tail
    }
  }
  return p;
}

}  // namespace tavrin
