#include "core/write_out.h"

#include <algorithm>

namespace tavrin {

namespace {
constexpr size_t kChunk = 1 << 20;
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
  bool complete = true;
  for (uint64_t offset = 0; offset < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
    size_t got = data.Read(offset, buf.data(), want);
    if (got > want) got = want;
    if (got > 0) {
      if (!create()) return report;
      if (!out.Write(buf.data(), got)) {
        report.status = WriteReport::kTargetFailed;
        report.error = out.Error();
        out.Close();
        report.written = out.Written();
        if (closed) closed(out);
        return report;
      }
      offset += got;
    }
    if (got < want) {
      complete = false;
      break;
    }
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
  } else if (!complete) {
    report.status = WriteReport::kPartial;
  } else if (data.Damaged()) {
    report.status = WriteReport::kDamaged;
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
