/*
 * Turns each found file's data object into a FileRecipe, chosen by the object's dynamic type,
 * writes and reads those recipes, and builds a reader again from a recipe once the source is open.
 * A loaded file is a SavedFileData that holds its recipe and a ScanBinding shared by the whole
 * scan. Until BindFiles has opened the volume objects the recipes need and checked every kept
 * place against the volume's size, `bound` stays false, Make returns null and every file reads as
 * unreadable. The extension-record places of old NTFS volumes are kept per geometry:
 * RecordPlaceWriter gathers them while files are written, ReadRecordPlaces puts them into the
 * binding, and OldGeometry attaches them when a geometry is first used.
 */
#include "app/scan_file_bind.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "carve/carved_file.h"
#include "carve/recognisers.h"
#include "exfat/exfat_file_data.h"
#include "exfat/exfat_volume.h"
#include "fat/fat32_volume_access.h"
#include "fat/fat_entries.h"
#include "lost/extent_file_data.h"
#include "lost/old_ntfs.h"
#include "lost/old_ntfs_file_data.h"
#include "ntfs/ntfs_file_data.h"
#include "ntfs/ntfs_volume.h"
#include "volume/volume_access.h"

namespace tavrin {

using scanfile::BlockReader;
using scanfile::BlockWriter;

namespace {

// Flag bits.
constexpr uint8_t kOldDataOnSource = 1;  // old NTFS: the clusters are on the source
// Flag bits are read per kind, so the same value means something different in each kind. kNoVolume
// is bit 2 for both FAT and carved recipes.
constexpr uint8_t kFatNarrow = 1;        // FAT12/16: the cluster number is the low word
constexpr uint8_t kNoVolume = 2;         // FAT, carved: listed with nothing to read through
constexpr uint8_t kExfatReused = 1;
constexpr uint8_t kCarvedDamaged = 1;

// Caps of what one description may hold: far above any the scan makes (a
// FAT chain of a 4 GiB file in 512-byte clusters has 2^23 entries).
constexpr uint64_t kMaxListEntries = 1u << 24;
// 255 UTF-16 code units at two bytes each.
constexpr size_t kMaxStreamName = 255 * 2;
// Old NTFS geometries one scan reads through, and extension records placed
// in all: far above any scan (each record found is at least 1 KiB).
constexpr uint64_t kMaxGeometries = 64;
constexpr uint64_t kMaxRecordPlaces = 50000000;

using RecordPlaces = std::unordered_map<uint64_t, CNTFSVolume::RecordPlace>;
using GeometryKey = std::pair<uint32_t, uint32_t>;  // cluster size, record size

// The sizes an old record and its geometry may have (what the scan accepts).
bool SoundRecordSize(uint64_t size) { return size == 1024 || size == 2048 || size == 4096; }
// Both sizes must lie between 512 bytes and 4 KiB for records and 2 MiB for clusters, and the
// cluster size must be a power of two. For example, a 4096-byte cluster with a 1024-byte record
// passes, and a 3072-byte cluster fails.
bool SoundGeometry(uint64_t clusterSize, uint64_t recordSize) {
  return recordSize >= 512 && recordSize <= 4096 && clusterSize >= 512 && clusterSize <= (2u << 20) &&
         (clusterSize & (clusterSize - 1)) == 0;
}

}  // namespace

// Every SavedFileData of one loaded scan shares one binding. BindFiles makes ntfs, fat and exfat
// only for the kinds the recipes hold. oldGeometry and raw are filled lazily on the first read
// through them.
struct ScanBinding {
  VolumeHandle volume;
  bool bound = false;
  std::unique_ptr<CNTFSVolume> ntfs;
  std::shared_ptr<CFAT32VolumeAccess> fat;
  std::shared_ptr<ExfatVolume> exfat;
  std::map<GeometryKey, std::shared_ptr<CNTFSVolume>> oldGeometry;
  // Where the extension records of the old volumes were found (kept in the
  // scan file), by geometry.
  std::map<GeometryKey, std::shared_ptr<const RecordPlaces>> recordPlaces;
  std::map<uint32_t, std::shared_ptr<CRawVolumeAccess>> raw;  // by sector size
};

namespace {

// A carved file read back: its recogniser's work is done, only the reading
// (CBaseFile's) is left.
class KeptCarvedFile : public CBaseFile {
 public:
  using CBaseFile::CBaseFile;
  // The recogniser never runs again; the kept end sector, tail bytes and extents alone decide what
  // is read.
  int32_t Feed(uint64_t, ByteSpan, uint32_t, uint64_t) override { return kFeedDrop; }
};

// Stands for a loaded file. The real reader is made from the recipe only when the file is opened,
// and it is dropped again when the file is finished.
class SavedFileData : public FileData {
 public:
  SavedFileData(FileRecipe recipe, std::shared_ptr<ScanBinding> binding)
      : m_recipe(std::move(recipe)), m_binding(std::move(binding)) {}

  // Make returns null while the binding is unbound or when the volume object for this kind was not
  // made. The file then reads as unreadable with size 0.
  Open Prepare(uint64_t* size) override {
    *size = 0;
    if (!m_inner) m_inner = Make();
    if (!m_inner) return Open::kUnreadable;
    return m_inner->Prepare(size);
  }
  // Without an inner reader, Read gives 0 bytes, NextData returns the offset unchanged,
  // StoredBytes returns the size it was given, and Damaged is false.
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override { return m_inner ? m_inner->Read(offset, buf, n) : 0; }
  uint64_t NextData(uint64_t offset) override { return m_inner ? m_inner->NextData(offset) : offset; }
  uint64_t StoredBytes(uint64_t size) override { return m_inner ? m_inner->StoredBytes(size) : size; }
  bool Damaged() override { return m_inner && m_inner->Damaged(); }
  void Finish() override {
    if (m_inner) m_inner->Finish();
    // A scan lists many thousands of files; only the ones being read hold
    // a reader.
    m_inner.reset();
  }
  const FileRecipe& Recipe() const { return m_recipe; }
  const ScanBinding& Binding() const { return *m_binding; }

 private:
  std::shared_ptr<FileData> Make();
  FileRecipe m_recipe;
  std::shared_ptr<ScanBinding> m_binding;
  std::shared_ptr<FileData> m_inner;
};

// One raw access is kept per sector size, spanning the whole volume with a cluster the size of a
// sector. For example, an 8 MiB volume at 512-byte sectors gets 16384 sectors.
std::shared_ptr<CRawVolumeAccess> RawAccess(ScanBinding& b, uint32_t sectorSize) {
  auto& a = b.raw[sectorSize];
  if (!a) {
    a = std::make_shared<CRawVolumeAccess>(b.volume);
    a->m_sectorSize = a->m_clusterSize = sectorSize;
    a->m_sectorCount = b.volume->Size() / sectorSize;
  }
  return a;
}

// The record places are attached only when the geometry is first made, so ReadRecordPlaces must
// have filled the binding before any old NTFS file is read.
std::shared_ptr<CNTFSVolume> OldGeometry(ScanBinding& b, uint32_t clusterSize, uint32_t recordSize) {
  auto& g = b.oldGeometry[{clusterSize, recordSize}];
  if (!g) {
    g = MakeOldNtfsGeometry(b.volume, clusterSize, recordSize);
    if (auto it = b.recordPlaces.find({clusterSize, recordSize}); it != b.recordPlaces.end())
      g->m_recordPlaces = it->second;
  }
  return g;
}

std::shared_ptr<FileData> SavedFileData::Make() {
  ScanBinding& b = *m_binding;
  if (!b.bound) return nullptr;
  const FileRecipe& r = m_recipe;
  switch (r.kind) {
    // The stream name is rebuilt from UTF-16LE byte pairs, low byte first, so the bytes 'A',0 give
    // u"A". An empty name selects the constructor without a stream.
    case FileRecipe::kNtfs: {
      if (!b.ntfs) return nullptr;
      std::u16string stream;
      for (size_t i = 0; i + 1 < r.bytes.size(); i += 2)
        stream.push_back(static_cast<char16_t>(uint8_t(r.bytes[i]) | uint8_t(r.bytes[i + 1]) << 8));
      if (stream.empty()) return std::make_shared<NtfsFileData>(b.ntfs.get(), r.a, r.u16);
      return std::make_shared<NtfsFileData>(b.ntfs.get(), r.a, r.u16, std::move(stream));
    }
    // Recipe layout: a is the record number, u16 the sequence, b the record's byte position, u32
    // its size, and c and d the cluster and record size of the geometry it reads through.
    case FileRecipe::kOldNtfs: {
      OldNtfsRecord rec;
      rec.number = r.a;
      rec.sequence = r.u16;
      rec.position = r.b;
      rec.recordSize = r.u32;
      return std::make_shared<OldNtfsFileData>(OldGeometry(b, static_cast<uint32_t>(r.c), static_cast<uint32_t>(r.d)),
                                               rec, r.flags & kOldDataOnSource);
    }
    // The FAT entry is rebuilt from its kept directory entry bytes and cluster chain. With
    // kNoVolume set, it gets no volume to read through.
    case FileRecipe::kFat: {
      DirEntryImage image{};
      std::copy(r.bytes.begin(), r.bytes.end(), image.begin());
      auto f = std::make_shared<CFileEntry>(image, std::vector<uint8_t>(), 0);
      f->m_narrowClusters = r.flags & kFatNarrow ? 1 : 0;
      f->m_volume = r.flags & kNoVolume ? nullptr : b.fat.get();
      f->m_chain.assign(r.list.begin(), r.list.end());
      return f;
    }
    case FileRecipe::kExfat: {
      if (!b.exfat) return nullptr;
      std::vector<ExfatFileData::Run> runs;
      // The list holds (cluster, count) pairs.
      for (size_t i = 0; i + 1 < r.list.size(); i += 2) runs.push_back({r.list[i], r.list[i + 1]});
      return std::make_shared<ExfatFileData>(b.exfat, r.a, r.b, r.u32, r.flags & kExfatReused, std::move(runs));
    }
    // JPEG files get CJPGFile and every other kind gets KeptCarvedFile. b is the sector count, so
    // a=100 and b=8 give an end sector of 108. The sectors are counted from the volume's start,
    // matching the raw access.
    case FileRecipe::kCarved: {
      std::shared_ptr<CBaseFile> f;
      if (r.c == kKindJpeg) f = std::make_shared<CJPGFile>(r.a);
      else f = std::make_shared<KeptCarvedFile>(r.a);
      f->m_endSector = r.a + r.b;
      f->m_tailBytes = r.u32;
      f->m_kind = static_cast<int32_t>(r.c);
      f->m_damaged = r.flags & kCarvedDamaged;
      for (size_t i = 0; i + 1 < r.list.size(); i += 2) f->m_extents.push_back({r.list[i], r.list[i + 1]});
      if (!(r.flags & kNoVolume)) f->m_access = RawAccess(b, r.u16).get();
      return f;
    }
    // a is the offset on the source, b the size and c the valid size.
    case FileRecipe::kExtent: return std::make_shared<ExtentFileData>(b.volume, r.a, r.b, r.c);
    default: return nullptr;
  }
}

// Writes the low byte, then the high byte, of each unit: the reverse of the loop in Make.
std::string Utf16Bytes(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace

// SavedFileData is checked first, so a loaded file saves again with its recipe unchanged even if
// it was never bound or read. Any type matched by none of the branches gives kNone.
FileRecipe DescribeFileData(FileData* data) {
  FileRecipe r;
  if (!data) return r;
  if (auto* s = dynamic_cast<SavedFileData*>(data)) return s->Recipe();
  if (auto* o = dynamic_cast<OldNtfsFileData*>(data)) {
    r.kind = FileRecipe::kOldNtfs;
    r.a = o->Record();
    r.u16 = o->Sequence();
    r.b = o->Position();
    r.u32 = o->RecordSize();
    r.c = o->Volume()->m_clusterSize;
    r.d = o->Volume()->m_fileRecordSize;
    r.flags = o->DataOnSource() ? kOldDataOnSource : 0;
  } else if (auto* n = dynamic_cast<NtfsFileData*>(data)) {
    r.kind = FileRecipe::kNtfs;
    r.a = n->Record();
    r.u16 = n->Sequence();
    r.bytes = Utf16Bytes(n->Stream());
  } else if (auto* f = dynamic_cast<CFileEntry*>(data)) {
    r.kind = FileRecipe::kFat;
    r.bytes.assign(f->m_dirEntry.begin(), f->m_dirEntry.end());
    r.flags = (f->m_narrowClusters ? kFatNarrow : 0) | (f->m_volume ? 0 : kNoVolume);
    r.list.assign(f->m_chain.begin(), f->m_chain.end());
  } else if (auto* e = dynamic_cast<ExfatFileData*>(data)) {
    r.kind = FileRecipe::kExfat;
    r.a = e->Size();
    r.b = e->ValidSize();
    r.u32 = e->FirstCluster();
    r.flags = e->Reused() ? kExfatReused : 0;
    for (const auto& run : e->Runs()) {
      r.list.push_back(run.cluster);
      r.list.push_back(run.count);
    }
  } else if (auto* c = dynamic_cast<CBaseFile*>(data)) {
    // Sectors from the volume's start: the scan numbered them from its
    // access's base.
    const uint64_t base = c->m_access ? c->m_access->SectorBase() : 0;
    r.kind = FileRecipe::kCarved;
    r.a = base + c->m_startSector;
    r.b = c->m_endSector - c->m_startSector;
    r.u32 = c->m_tailBytes;
    r.c = static_cast<uint32_t>(c->m_kind);
    // Without an access, 512 is kept as the sector size, and the kNoVolume flag keeps the file
    // from getting one on reload.
    r.u16 = static_cast<uint16_t>(c->m_access ? c->m_access->GetSectorSize() : 512);
    r.flags = (c->m_damaged ? kCarvedDamaged : 0) | (c->m_access ? 0 : kNoVolume);
    for (const auto& x : c->m_extents) {
      r.list.push_back(base + x.sector);
      r.list.push_back(x.sectors);
    }
  } else if (auto* x = dynamic_cast<ExtentFileData*>(data)) {
    r.kind = FileRecipe::kExtent;
    r.a = x->Offset();
    r.b = x->Size();
    r.c = x->ValidSize();
  }
  return r;
}

// kNone is written as its kind byte alone. Otherwise the fields follow in the fixed order
// ReadRecipe reads them.
void WriteRecipe(BlockWriter& w, const FileRecipe& r) {
  w.U8(r.kind);
  if (r.kind == FileRecipe::kNone) return;
  w.U8(r.flags);
  w.Var(r.u16);
  w.Var(r.u32);
  w.Var(r.a);
  w.Var(r.b);
  w.Var(r.c);
  w.Var(r.d);
  w.Var(r.list.size());
  for (uint64_t v : r.list) w.Var(v);
  w.Str(r.bytes);
}

// u16 and u32 arrive as varints and are range-checked after reading. The list length is capped
// before the loop, and the loop stops on the first failure, so a false count cannot allocate
// without end.
bool ReadRecipe(BlockReader& in, FileRecipe* r) {
  *r = FileRecipe();
  r->kind = in.U8();
  if (r->kind > FileRecipe::kMaxKind) {
    in.Fail("a file of an unknown kind of reader (" + std::to_string(r->kind) + ")");
    return false;
  }
  if (r->kind == FileRecipe::kNone) return in.Ok();
  r->flags = in.U8();
  const uint64_t u16 = in.Var(), u32 = in.Var();
  if (u16 > 0xFFFF || u32 > 0xFFFFFFFF) in.Fail("a field out of range in a file's description");
  r->u16 = static_cast<uint16_t>(u16);
  r->u32 = static_cast<uint32_t>(u32);
  r->a = in.Var();
  r->b = in.Var();
  r->c = in.Var();
  r->d = in.Var();
  const uint64_t n = in.Var();
  if (n > kMaxListEntries) in.Fail("a file's run list is longer than any the program writes");
  for (uint64_t i = 0; i < n && in.Ok(); ++i) r->list.push_back(in.Var());
  // The cap is 510 bytes, which covers both a stream name and a 32-byte FAT directory entry.
  r->bytes = in.Str(std::max<size_t>(kMaxStreamName, 32));
  if (!in.Ok()) return false;
  // The shapes each kind is written in; anything else is hand-made.
  bool sound = true;
  // Only the shapes that Make and BindFiles rely on are checked. Extent recipes pass here and are
  // checked against the volume in BindFiles.
  switch (r->kind) {
    case FileRecipe::kNtfs: sound = r->bytes.size() % 2 == 0 && r->list.empty(); break;
    case FileRecipe::kOldNtfs: sound = SoundRecordSize(r->u32) && SoundGeometry(r->c, r->d); break;
    case FileRecipe::kFat: sound = r->bytes.size() == 32 && std::all_of(r->list.begin(), r->list.end(), [](uint64_t c) {
                             return c <= 0xFFFFFFFF;
                           });
      break;
    case FileRecipe::kExfat: sound = r->list.size() % 2 == 0 && r->u32 >= 0; break;
    case FileRecipe::kCarved:
      // The sector size must be a power of two from 512 to 4096, the tail at most one sector, and
      // the kind a known recogniser. So 1024 passes and 1536 fails.
      sound = r->list.size() % 2 == 0 && r->u16 >= 512 && r->u16 <= 4096 && (r->u16 & (r->u16 - 1)) == 0 &&
              r->u32 <= r->u16 && r->c < kKindCount;
      break;
    default: break;
  }
  if (!sound) in.Fail("a file's description is not one the program writes");
  return in.Ok();
}

std::shared_ptr<ScanBinding> NewScanBinding() { return std::make_shared<ScanBinding>(); }

struct RecordPlaceWriter::Maps {
  std::map<GeometryKey, std::shared_ptr<const RecordPlaces>> byGeometry;
};

RecordPlaceWriter::RecordPlaceWriter() : m_maps(std::make_unique<Maps>()) {}
RecordPlaceWriter::~RecordPlaceWriter() = default;

// A saved file's places come from its binding, and a live old NTFS file's from its volume. emplace
// keeps the first map seen for each geometry, and empty maps are never kept.
void RecordPlaceWriter::Note(FileData* data, const FileRecipe& r) {
  if (r.kind != FileRecipe::kOldNtfs) return;
  std::shared_ptr<const RecordPlaces> places;
  if (auto* s = dynamic_cast<SavedFileData*>(data)) {
    auto it = s->Binding().recordPlaces.find({static_cast<uint32_t>(r.c), static_cast<uint32_t>(r.d)});
    if (it != s->Binding().recordPlaces.end()) places = it->second;
  } else if (auto* o = dynamic_cast<OldNtfsFileData*>(data)) {
    places = o->Volume()->m_recordPlaces;
  }
  if (places && !places->empty())
    m_maps->byGeometry.emplace(GeometryKey{static_cast<uint32_t>(r.c), static_cast<uint32_t>(r.d)}, places);
}

// Layout: the geometry count, then for each geometry the cluster size, record size and entry
// count, then each entry as a record-number difference, a position and a size. For example,
// records 40, 41 and 100 are written as 40, 1 and 59.
void RecordPlaceWriter::Write(BlockWriter& w) const {
  w.Var(m_maps->byGeometry.size());
  for (const auto& [key, places] : m_maps->byGeometry) {
    w.Var(key.first);
    w.Var(key.second);
    // Ascending by record number, as differences: small numbers.
    std::vector<std::pair<uint64_t, CNTFSVolume::RecordPlace>> sorted(places->begin(), places->end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    w.Var(sorted.size());
    uint64_t last = 0;
    for (const auto& [number, place] : sorted) {
      w.Var(number - last);
      w.Var(place.position);
      w.Var(place.size);
      last = number;
    }
  }
}

// Reads back what Write produces. The total over all geometries is capped, with the test written
// as a subtraction so it cannot overflow. An empty geometry is refused because Write never writes
// one.
bool ReadRecordPlaces(BlockReader& in, ScanBinding& b) {
  const uint64_t geometries = in.Var();
  if (geometries > kMaxGeometries) in.Fail("more old volumes than any scan reads");
  uint64_t total = 0;
  for (uint64_t g = 0; g < geometries && in.Ok(); ++g) {
    const uint64_t clusterSize = in.Var(), recordSize = in.Var(), n = in.Var();
    if (!SoundGeometry(clusterSize, recordSize)) in.Fail("an old volume's geometry out of range");
    if (n == 0 || n > kMaxRecordPlaces - total) in.Fail("more extension records than any scan keeps");
    if (!in.Ok()) break;
    total += n;
    auto places = std::make_shared<RecordPlaces>();
    uint64_t number = 0;
    for (uint64_t i = 0; i < n && in.Ok(); ++i) {
      const uint64_t d = in.Var();
      const uint64_t position = in.Var(), size = in.Var();
      // A zero difference after the first entry would repeat a record number, and a difference
      // that overflows would wrap around.
      if (d > UINT64_MAX - number || (i && d == 0)) in.Fail("extension records out of order");
      if (!SoundRecordSize(size)) in.Fail("an extension record of a size no volume has");
      number += d;
      if (in.Ok()) places->emplace(number, CNTFSVolume::RecordPlace{position, static_cast<uint32_t>(size)});
    }
    const GeometryKey key{static_cast<uint32_t>(clusterSize), static_cast<uint32_t>(recordSize)};
    // A geometry listed twice is refused rather than merged.
    if (in.Ok() && !b.recordPlaces.emplace(key, std::move(places)).second) in.Fail("an old volume listed twice");
  }
  return in.Ok();
}

// A kNone recipe gives no data object at all.
std::shared_ptr<FileData> MakeSavedFileData(FileRecipe recipe, const std::shared_ptr<ScanBinding>& binding) {
  if (recipe.kind == FileRecipe::kNone) return nullptr;
  return std::make_shared<SavedFileData>(std::move(recipe), binding);
}

// The first pass finds which volume objects are needed. FAT files flagged kNoVolume need none.
// Constructing the objects may throw VolumeOpenError, which is turned into *error.
bool BindFiles(ScanBinding& b, VolumeHandle volume, const ScanResults& results, std::string* error) {
  b.volume = std::move(volume);
  const uint64_t size = b.volume->Size();
  bool wantNtfs = false, wantFat = false, wantExfat = false;
  for (const FoundFile& f : results.Files()) {
    auto* s = dynamic_cast<SavedFileData*>(f.data.get());
    if (!s) continue;
    const uint8_t k = s->Recipe().kind;
    wantNtfs |= k == FileRecipe::kNtfs;
    wantFat |= k == FileRecipe::kFat && !(s->Recipe().flags & kNoVolume);
    wantExfat |= k == FileRecipe::kExfat;
  }
  try {
    if (wantNtfs) {
      b.ntfs = std::make_unique<CNTFSVolume>(b.volume);
      // The NTFS volume must be recognised and have its MFT data, or no NTFS recipe could be read.
      if (!b.ntfs->m_isNtfs || !b.ntfs->m_mftData) {
        *error = "the NTFS volume cannot be read again: " + b.ntfs->m_error;
        return false;
      }
    }
    if (wantFat) b.fat = std::make_shared<CFAT32VolumeAccess>(b.volume);
    if (wantExfat) b.exfat = std::make_shared<ExfatVolume>(b.volume);
  } catch (const VolumeOpenError& e) {
    *error = "the volume cannot be read again: " + e.message;
    return false;
  }
  // Runs a hand-edited or damaged file points outside the volume: refused
  // before anything is read.
  auto past = [&](const FoundFile& f, const std::string& what) {
    *error = "the scan file is damaged: " + what + " of \"" + f.name + "\" lies past the end of the source (" +
             std::to_string(size) + " bytes)";
    return false;
  };
  for (const FoundFile& f : results.Files()) {
    auto* s = dynamic_cast<SavedFileData*>(f.data.get());
    if (!s) continue;
    const FileRecipe& r = s->Recipe();
    switch (r.kind) {
      case FileRecipe::kOldNtfs:
        // The record must fit whole inside the volume, tested by subtraction. For example, with
        // size 8388608, a position of 8388000 and a 1024-byte record leave only 608 bytes, so it
        // is refused.
        if (r.b >= size || size - r.b < r.u32) return past(f, "the record");
        break;
      case FileRecipe::kFat:
        // FAT cluster numbers begin at 2, so c is valid when c - 2 is below the cluster count. A
        // chain of a file flagged kNoVolume is not checked because no FAT volume was made for it.
        if (!b.fat) break;
        for (uint64_t c : r.list)
          if (c < 2 || c - 2 >= b.fat->GetClusterCount()) return past(f, "cluster " + std::to_string(c));
        break;
      case FileRecipe::kExfat:
        // Only each run's first cluster is checked. b.exfat exists here because any exFAT recipe
        // set wantExfat.
        for (size_t i = 0; i + 1 < r.list.size(); i += 2)
          if (!b.exfat->IsValidCluster(r.list[i])) return past(f, "cluster " + std::to_string(r.list[i]));
        break;
      case FileRecipe::kCarved: {
        // The start, the length and each extent are checked in sectors of the recipe's own size,
        // using subtractions so that no sum can overflow.
        const uint64_t sectors = size / r.u16;
        if (r.a >= sectors) return past(f, "sector " + std::to_string(r.a));
        if (r.b > sectors - r.a) return past(f, "the end");
        for (size_t i = 0; i + 1 < r.list.size(); i += 2)
          if (r.list[i] >= sectors || r.list[i + 1] > sectors - r.list[i])
            return past(f, "the piece at sector " + std::to_string(r.list[i]));
        break;
      }
      case FileRecipe::kExtent:
        // An extent whose offset is kNoOffset, or whose size is zero, has no bytes on the source
        // to check.
        if (r.a != kNoOffset && r.a >= size && r.b) return past(f, "byte " + std::to_string(r.a));
        break;
      default: break;
    }
  }
  // bound is set only after every recipe has passed, so no file reads anything from a volume that
  // failed a check.
  b.bound = true;
  return true;
}

}  // namespace tavrin
