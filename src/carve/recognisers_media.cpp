// Movies and sound: ISO media (top-level boxes), RIFF (AVI, WAV, WEBP) and
// MP3 (an ID3v2 tag, then MPEG audio frames).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "carve/recognisers.h"
#include "carve/recognisers_walk.h"

namespace tavrin {
namespace {

// ---- ISO media: top-level boxes ----

bool IsTopLevelBox(ByteSpan t) {
  static constexpr std::string_view kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta",
                                                "pdin", "moof", "mfra", "styp", "sidx", "ssix", "prft", "emsg",
                                                "pnot", "junk", "udta", "mvhd"};
  for (std::string_view k : kTypes)
    if (std::memcmp(t.data(), k.data(), 4) == 0) return true;
  return false;
}

class CIsoFile : public CWalkFile {
 public:
  CIsoFile(uint64_t sector, int32_t kind) : CWalkFile(sector, kind) {}

 protected:
  bool Complete() const { return (m_sawMoov || m_sawMeta) && m_sawMdat; }
  bool CanEndAtNext() const override { return Complete(); }
  StepResult Step(ByteSpan rec) override {
    // Where the boxes stop, the file ends: after the slack, or the next
    // file's bytes, no top-level box follows.
    auto endHere = [&] {
      if (!Complete()) return kStepDrop;
      m_end = m_next;
      return kStepEnd;
    };
    if (!InBounds(rec, 0, 8)) return endHere();
    uint64_t size = Be32Or(rec, 0);
    if (!IsTopLevelBox(rec.subspan(4, 4))) return endHere();
    if (size == 1) {
      if (!InBounds(rec, 0, 16)) return kStepDrop;
      size = Be64Or(rec, 8);
      if (size < 16) return endHere();
    } else if (size < 8) {
      return endHere();  // 0 ("to the end of the file") gives no end
    }
    if (BytesEqual(rec, 4, "moov", 4)) m_sawMoov = true;
    if (BytesEqual(rec, 4, "meta", 4)) m_sawMeta = true;
    if (BytesEqual(rec, 4, "mdat", 4) || BytesEqual(rec, 4, "moof", 4)) m_sawMdat = true;
    if (size > m_maxLength) return kStepDrop;
    m_next += size;
    return kStepNext;
  }

 private:
  bool m_sawMoov = false, m_sawMeta = false, m_sawMdat = false;
};

// ---- RIFF: the size after "RIFF"; AVI goes on through its AVIX parts ----

// An AVI is walked chunk by chunk (lists entered, other chunks stepped over),
// so a sector start inside a chunk whose header the walk has read (an MJPEG
// frame) is known to be the movie's own bytes and starts no file. Where the
// chunks stop making sense the walk falls back to the RIFF sizes alone and
// claims nothing inside.
class CRiffFile : public CWalkFile {
 public:
  CRiffFile(uint64_t sector, int32_t kind) : CWalkFile(sector, kind) {}
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (!m_walking || m_end != 0 || sector <= m_startSector) return false;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    return base > m_chunkAt && base < m_next;
  }

 protected:
  bool CanEndAtNext() const override { return m_next > 0 && m_next == m_riffEnd; }
  StepResult Step(ByteSpan rec) override {
    if (m_next == 0) {
      m_riffEnd = 8 + uint64_t{Le32Or(rec, 4)};
      if (m_kind != kKindAvi) {
        m_end = m_riffEnd;
        return kStepEnd;
      }
      m_walking = true;
      m_next = 12;
      return kStepNext;
    }
    if (m_next >= m_riffEnd) {
      if (BytesEqual(rec, 0, "RIFF", 4) && BytesEqual(rec, 8, "AVIX", 4)) {
        m_riffEnd = m_next + 8 + uint64_t{Le32Or(rec, 4)};
        m_next = m_walking ? m_next + 12 : m_riffEnd;
        return kStepNext;
      }
      m_end = m_next;
      return kStepEnd;
    }
    // A chunk: a printable name and a size within the part.
    bool sane = InBounds(rec, 0, 12);
    for (int i = 0; sane && i < 4; ++i) sane = IsBoxChar(rec[i]);
    const uint64_t size = Le32Or(rec, 4);
    if (!sane || m_next + 8 + size > m_riffEnd) {
      m_walking = false;
      m_next = m_riffEnd;
      return kStepNext;
    }
    m_chunkAt = m_next;
    if (BytesEqual(rec, 0, "LIST", 4))
      m_next += 12;  // its chunks follow its type
    else
      m_next += 8 + size + (size & 1);
    m_next = std::min(m_next, m_riffEnd);
    return kStepNext;
  }

 private:
  uint64_t m_riffEnd = 0;  // end of the current RIFF part
  uint64_t m_chunkAt = 0;  // the chunk the walk last stepped over
  bool m_walking = false;
};

// ---- MP3: an ID3v2 tag, then MPEG audio frames ----

// The length of the MPEG audio frame whose header is at h, or 0.
uint32_t Mp3FrameLength(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const unsigned version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const unsigned layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
  static const uint16_t kRates[3] = {44100, 48000, 32000};
  static const uint16_t kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // V1 L1
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // V1 L2
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},      // V1 L3
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // V2 L1
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // V2 L2
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};         // V2 L3
  const bool v1 = version == 3;
  uint32_t rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const uint32_t bitrate = kBitrates[v1 ? 0 : 1][3 - layer][bitrateIndex] * 1000u;
  if (layer == 3) return (12 * bitrate / rate + padding) * 4;
  if (layer == 1 && !v1) return 72 * bitrate / rate + padding;
  return 144 * bitrate / rate + padding;
}

class CMp3File : public CWalkFile {
 public:
  CMp3File(uint64_t sector, uint64_t firstFrame) : CWalkFile(sector, kKindMp3) { m_next = firstFrame; }

 protected:
  bool CanEndAtNext() const override { return m_frames >= kMinFrames; }
  StepResult Step(ByteSpan rec) override {
    const uint32_t len = InBounds(rec, 0, 4) ? Mp3FrameLength(rec.data()) : 0;
    // Frames of one stream share version, layer and sampling rate.
    if (len != 0 && (m_frames == 0 || ((rec[1] & 0xFE) == m_sync[0] && (rec[2] & 0x0C) == m_sync[1]))) {
      if (m_frames == 0) {
        m_sync[0] = rec[1] & 0xFE;
        m_sync[1] = rec[2] & 0x0C;
      }
      ++m_frames;
      m_next += len;
      return kStepNext;
    }
    if (m_frames < kMinFrames) return kStepDrop;
    if (BytesEqual(rec, 0, "TAG", 3)) {  // ID3v1 at the very end
      m_end = m_next + 128;
      return kStepEnd;
    }
    m_end = m_next;
    return kStepEnd;
  }

 private:
  static constexpr unsigned kMinFrames = 4;
  unsigned m_frames = 0;
  uint8_t m_sync[2] = {};
};

}  // namespace

std::shared_ptr<CBaseFile> StartIsoMedia(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 4, "ftyp", 4)) return nullptr;
  const uint32_t size = Be32Or(data, 0);
  if (size < 16 || size > 4096 || size % 4 != 0) return nullptr;
  for (int i = 8; i < 12; ++i)
    if (!IsBoxChar(data[i])) return nullptr;
  std::string_view brand(reinterpret_cast<const char*>(data.data()) + 8, 4);
  int32_t kind = kKindMp4;
  if (brand == "qt  ") kind = kKindMov;
  else if (brand == "M4A " || brand == "M4B " || brand == "M4P ") kind = kKindM4a;
  else if (brand.starts_with("3gp") || brand.starts_with("3g2")) kind = kKind3gp;
  else if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "heim" ||
           brand == "heis" || brand == "hevc")
    kind = kKindHeic;
  return std::make_shared<CIsoFile>(sector, kind);
}

std::shared_ptr<CBaseFile> StartRiff(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "RIFF", 4) || data.size() < 16) return nullptr;
  int32_t kind;
  if (BytesEqual(data, 8, "AVI ", 4)) kind = kKindAvi;
  else if (BytesEqual(data, 8, "WAVE", 4)) kind = kKindWav;
  else if (BytesEqual(data, 8, "WEBP", 4)) kind = kKindWebp;
  else return nullptr;
  if (Le32Or(data, 4) < 12) return nullptr;
  for (int i = 12; i < 16; ++i)
    if (!IsBoxChar(data[i])) return nullptr;
  return std::make_shared<CRiffFile>(sector, kind);
}

std::shared_ptr<CBaseFile> StartMp3(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "ID3", 3) || data.size() < 10) return nullptr;
  if (data[3] < 2 || data[3] > 4 || data[4] == 0xFF) return nullptr;
  if ((data[5] & 0x0F) != 0) return nullptr;
  uint64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (data[i] & 0x80) return nullptr;
    size = size << 7 | data[i];
  }
  uint64_t first = 10 + size + ((data[5] & 0x10) ? 10 : 0);
  // When the first frame is in sight it must be one.
  if (InBounds(data, first, 4) && Mp3FrameLength(data.data() + first) == 0) return nullptr;
  return std::make_shared<CMp3File>(sector, first);
}

}  // namespace tavrin
