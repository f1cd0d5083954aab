#include "core/write_out.h"

#include <algorithm>

#include "platform/rescue_source.h"

namespace tavrin {

namespace {
constexpr size_t kChunk = 1 << 20;
// An unreadable spot is tried again in pieces of this many bytes: one sector.
constexpr uint64_t kProbe = 512;
}

namespace {
struct FinishOnExit {
  FileData& data;
  ~FinishOnExit() { data.Finish(); }
};
}  // namespace

WriteReport WriteOut(FileData& data, const TargetOpener& open, const std::function<void(const OutputFile&)>& closed) {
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
  if (size == 0) {
    if (!create()) return report;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
  // Unread bytes before the first readable one: written once the file is
  // made, so a file of which nothing can be read is not made at all.
  uint64_t leadingZeros = 0;
  std::vector<uint8_t> zeros;
  auto put = [&](const uint8_t* bytes, uint64_t n) {
    if (!create()) return false;
    if (bytes == nullptr) {
      if (zeros.empty()) zeros.resize(buf.size());
      for (uint64_t done = 0; done < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(zeros.size(), n - done));
        if (!out.Write(zeros.data(), k)) return false;
        done += k;
      }
      return true;
    }
    return out.Write(bytes, static_cast<size_t>(n));
  };
  auto targetFailed = [&] {
    if (report.status == WriteReport::kNotCreated) return report;
    report.status = WriteReport::kTargetFailed;
    report.error = out.Error();
    out.Close();
    report.written = out.Written();
    if (closed) closed(out);
    return report;
  };
  bool complete = true;
  for (uint64_t offset = 0; offset < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
    const uint64_t badReads = UnreadableReadsOnThisThread();
    size_t got = std::min(data.Read(offset, buf.data(), want), want);
    if (got == 0) {
      // The byte at offset cannot be read: one sector's worth is tried on
      // its own, and stands as zeros when that fails too on unreadable
      // sectors. Where the data ends (the source is shorter than the file
      // claims) the file ends, partial.
      want = static_cast<size_t>(std::min<uint64_t>(kProbe - offset % kProbe, size - offset));
      got = std::min(data.Read(offset, buf.data(), want), want);
      if (got == 0 && UnreadableReadsOnThisThread() == badReads) {
        complete = false;
        break;
      }
      if (got == 0) {
        report.AddUnread(offset, want);
        if (!created)
          leadingZeros += want;
        else if (!put(nullptr, want))
          return targetFailed();
        offset += want;
        continue;
      }
    }
    if (!created && !create()) return report;
    if ((leadingZeros && !put(nullptr, leadingZeros)) || !put(buf.data(), got)) return targetFailed();
    leadingZeros = 0;
    offset += got;
  }
  if (!created) {
    report.status = WriteReport::kUnreadable;
    return report;
  }
  const bool shut = out.Close();
  report.written = out.Written();
  if (closed) closed(out);
  if (!shut || out.Error()) {
    report.status = WriteReport::kTargetFailed;
    report.error = out.Error();
  } else if (report.unreadBytes || (complete && data.Damaged())) {
    report.status = WriteReport::kDamaged;
  } else if (!complete) {
    report.status = WriteReport::kPartial;
  }
  return report;
}

Preview ReadPreview(FileData& data, uint64_t cap) {
  FinishOnExit finish{data};
  Preview p;
  uint64_t size = 0;
  if (data.Prepare(&size) != FileData::Open::kOk) return p;
  const uint64_t n = std::min(size, cap);
  p.bytes.resize(static_cast<size_t>(n));
  uint64_t at = 0;
  while (at < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, n - at));
    size_t got = std::min(data.Read(at, p.bytes.data() + at, want), want);
    at += got;
    if (got < want) break;
  }
  p.bytes.resize(static_cast<size_t>(at));
  p.ok = n == 0 || at > 0;
  return p;
}

}  // namespace tavrin
