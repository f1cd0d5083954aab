/*
 * Feeds an exFAT scan into the shared scan state. HarvestExfatIntoScanState opens the drive and
 * walks it with ScanExfat. It then fills g_folderMap with the kept folders and g_foundFiles with
 * each found file. Each file carries a CExfatDelFile that owns an ExfatFileData over the same
 * shared volume. CExfatDelFile either writes a file out in 1 MiB chunks or fills the preview
 * buffer. Reporting passes directory counts to the dialog.
 */
#include "exfat/exfat_hook.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/scan_state.h"
#include "entries/del_file.h"
#include "exfat/exfat_file_data.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_volume.h"
#include "platform/diag.h"
#include "platform/drive_table.h"
#include "platform/output_file.h"

namespace tavrin {

namespace {

// Folder keys of the result tables: clear of the root (5), the placeholder
// parent (0) and the by-type folders.
constexpr uint32_t kFirstFolderKey = 16;
constexpr uint64_t kChunk = 1ull << 20;

// The recoverable-file face of an exFAT file, over its FileData.
class CExfatDelFile : public CDelFile {
 public:
  explicit CExfatDelFile(std::unique_ptr<ExfatFileData> data) : m_data(std::move(data)) {}

  WriteReport WriteTo(const std::string& path) override {
    WriteReport report;
    uint64_t size = 0;
    FileData::Open open = m_data->Prepare(&size);
    report.expected = size;
    if (open == FileData::Open::kReused) {
      report.status = WriteReport::kReused;
      return report;
    }
    if (open != FileData::Open::kOk) {
      report.status = WriteReport::kUnreadable;
      return report;
    }
    // The buffer holds at least one byte, so data() is usable for an empty file, and at most
    // kChunk. The first chunk is read before the target is created, so an unreadable file creates
    // no output file.
    std::vector<uint8_t> chunk(std::min(std::max<uint64_t>(size, 1), kChunk));
    size_t got = size ? m_data->Read(0, chunk.data(), std::min<uint64_t>(size, kChunk)) : 0;
    if (size > 0 && got == 0) {
      report.status = WriteReport::kUnreadable;
      return report;
    }
    OutputFile out;
    if (!out.Create(path)) {
      report.status = WriteReport::kNotCreated;
      report.error = out.Error();
      return report;
    }
    uint64_t offset = 0;
    while (offset < size) {
      if (!out.Write(chunk.data(), got)) {
        report.status = WriteReport::kTargetFailed;
        report.error = out.Error();
        break;
      }
      const uint64_t want = std::min<uint64_t>(size - offset, kChunk);
      offset += got;
      // The short chunk was already written above, so a partial result keeps every byte that could
      // be read.
      if (got < want) {
        report.status = WriteReport::kPartial;
        break;
      }
      if (offset >= size) break;
      got = m_data->Read(offset, chunk.data(), std::min<uint64_t>(size - offset, kChunk));
      if (got == 0) {
        report.status = WriteReport::kPartial;
        break;
      }
    }
    // A failed close counts as a target failure, but it does not replace the error of an earlier
    // failed write.
    if (!out.Close() && report.status != WriteReport::kTargetFailed) {
      report.status = WriteReport::kTargetFailed;
      report.error = out.Error();
    }
    report.written = out.Written();
    return report;
  }

  const uint8_t* ReadData(uint32_t* size) override {
    static const uint8_t kEmpty = 0;
    *size = 0;
    uint64_t total = 0;
    if (m_data->Prepare(&total) != FileData::Open::kOk) return nullptr;
    const uint64_t n = std::min<uint64_t>(total, kPreviewCap);
    // An empty file previews through a static byte with size 0, which keeps it apart from nullptr,
    // the failure result.
    if (n == 0) return &kEmpty;
    g_previewBuffer.resize(n);
    const size_t got = m_data->Read(0, g_previewBuffer.data(), n);
    if (got == 0) return nullptr;
    *size = static_cast<uint32_t>(got);
    return g_previewBuffer.data();
  }

 private:
  std::unique_ptr<ExfatFileData> m_data;
};

class Reporting {
 public:
  explicit Reporting(ScanReporter* dlg) : m_dlg(dlg) {}
  void operator()(uint64_t dirs) const {
    // Only every 64th directory updates the text; counts that are not multiples of 64 are dropped.
    if (dirs % 64 != 0) return;
    char text[48];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(dirs));
    m_dlg->SetFoundText(text);
  }

 private:
  ScanReporter* m_dlg;
};

}  // namespace

void HarvestExfatIntoScanState(ScanReporter* dlg, char letter) {
  std::string error;
  VolumeHandle handle = OpenDrive(letter, &error);
  if (!handle) throw VolumeOpenError{error.empty() ? "Error Creating accessing the volume" : error};
  auto volume = std::make_shared<ExfatVolume>(handle);
  KeepAlive(volume);
  ExfatScanOptions options;
  options.progress = Reporting(dlg);
  ExfatScanResult result = ScanExfat(*volume, options);
  if (result.badChecksumSets) Diag("exFAT: %llu entry sets passed over (checksum)\n",
                                   static_cast<unsigned long long>(result.badChecksumSets));

  auto keyOf = [](int64_t folder) {
    // Scan index -1 (the root) maps to kRootFolderKey, and index i maps to 16+i; folder 3 becomes
    // key 19.
    return folder < 0 ? kRootFolderKey : kFirstFolderKey + static_cast<uint32_t>(folder);
  };
  for (size_t i = 0; i < result.folders.size(); ++i) {
    const ExfatFolder& f = result.folders[i];
    // Parents go through the same keyOf as files' parentRef, so the folder indices remapped by
    // Finish resolve inside g_folderMap.
    g_folderMap[keyOf(static_cast<int64_t>(i))] = FolderInfo{static_cast<uint8_t>(f.deleted ? 1 : 0), keyOf(f.parent), f.name, 1};
  }
  for (size_t i = 0; i < result.files.size(); ++i) {
    const ExfatFile& e = result.files[i];
    FoundFile f;
    f.record = i;
    f.parentRef = keyOf(e.folder);
    f.name = e.name;
    f.modified = e.modified.LocalFiletime();
    f.size = e.size;
    f.kind = FoundKind::kExfat;
    f.carved = MakeKept<CExfatDelFile>(std::make_unique<ExfatFileData>(volume, e));
    g_foundFiles.push_back(std::move(f));
  }
  g_volumeAccess = MakeKept<CExfatVolumeAccess>(volume);
}

}  // namespace tavrin
