#include "platform/image_source.h"

#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

namespace tavrin {
namespace {

// The libyal libraries share one error convention: a chain of messages whose
// text sprint gives. Only the last line is the reader's own reason; the ones
// before it say where in the library it was found.
template <typename Err, typename Sprint, typename Free>
std::string TakeError(Err* err, Sprint sprint, Free release) {
  if (!err) return "unknown error";
  char buf[2048] = {};
  sprint(err, buf, sizeof buf);
  release(&err);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  return text.empty() ? "unknown error" : text;
}

// The media of an opened container. The libraries keep one read position and
// caches per handle, so reads are serialised: the scan thread and the
// interface thread (preview, recovery) may both read.
class ContainerSource : public ByteSource {
 public:
  using ReadFn = std::function<ssize_t(void*, size_t, uint64_t)>;
  ContainerSource(std::string describe, uint64_t size, uint32_t sectorSize, ReadFn read, std::function<void()> close)
      : m_describe(std::move(describe)), m_size(size), m_sectorSize(sectorSize), m_read(std::move(read)),
        m_close(std::move(close)) {}
  ~ContainerSource() override { m_close(); }

  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    if (off >= m_size) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, m_size - off));
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
      ssize_t n = m_read(out + done, len - done, off + done);
      if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -static_cast<int64_t>(EIO);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }
  uint64_t Size() const override { return m_size; }
  uint32_t SectorSize() const override { return m_sectorSize; }
  std::string Describe() const override { return m_describe; }

 private:
  std::string m_describe;
  uint64_t m_size;
  uint32_t m_sectorSize;
  ReadFn m_read;
  std::function<void()> m_close;
  std::mutex m_mutex;
};

uint32_t SaneSectorSize(uint32_t s) {
  // Anything but a power of two from 512 to 64 KiB is taken as 512.
  return (s >= 512 && s <= 65536 && (s & (s - 1)) == 0) ? s : 512;
}

VolumeHandle OpenEwf(const std::string& path, std::string* error) {
  libewf_error_t* err = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + ": " + TakeError(err, libewf_error_sprint, libewf_error_free);
    return nullptr;
  };
  char** names = nullptr;
  int count = 0;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &err) != 1)
    return fail("cannot find the segment files of this E01 image");
  libewf_handle_t* h = nullptr;
  if (libewf_handle_initialize(&h, &err) != 1) {
    libewf_glob_free(names, count, nullptr);
    return fail("cannot read the E01 image");
  }
  int opened = libewf_handle_open(h, names, count, LIBEWF_OPEN_READ, &err);
  libewf_glob_free(names, count, nullptr);
  size64_t size = 0;
  uint32_t bps = 512;
  if (opened != 1 || libewf_handle_get_media_size(h, &size, &err) != 1) {
    libewf_handle_free(&h, nullptr);
    return fail("damaged or incomplete E01 image (" + std::to_string(count) + " segment file" +
                (count == 1 ? "" : "s") + " found)");
  }
  // A set missing its last segments opens, but what they held would read
  // as errors: refuse it while the user can still fetch the missing files.
  if (libewf_handle_segment_files_corrupted(h, nullptr) == 1) {
    libewf_handle_close(h, nullptr);
    libewf_handle_free(&h, nullptr);
    if (error)
      *error = path + ": damaged or incomplete E01 image (" + std::to_string(count) + " segment file" +
               (count == 1 ? "" : "s") + " found; are the other segments beside the first?)";
    return nullptr;
  }
  libewf_handle_get_bytes_per_sector(h, &bps, nullptr);
  return std::make_shared<ContainerSource>(
      path, size, SaneSectorSize(bps),
      [h](void* buf, size_t n, uint64_t off) {
        return libewf_handle_read_random(h, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [h]() mutable {
        libewf_handle_close(h, nullptr);
        libewf_handle_free(&h, nullptr);
      });
}

VolumeHandle OpenQcow(const std::string& path, std::string* error) {
  libqcow_error_t* err = nullptr;
  libqcow_file_t* f = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libqcow_error_sprint, libqcow_error_free) : "");
    if (f) libqcow_file_free(&f, nullptr);
    return nullptr;
  };
  if (libqcow_file_initialize(&f, &err) != 1) return fail("cannot read the qcow2 image");
  if (libqcow_file_open(f, path.c_str(), LIBQCOW_OPEN_READ, &err) != 1) return fail("damaged qcow2 image");
  uint32_t method = 0;
  if (libqcow_file_get_encryption_method(f, &method, nullptr) == 1 && method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
    libqcow_file_close(f, nullptr);
    return fail("encrypted qcow2 images are not supported");
  }
  size_t backing = 0;
  if (libqcow_file_get_utf8_backing_filename_size(f, &backing, nullptr) == 1 && backing > 1) {
    libqcow_file_close(f, nullptr);
    return fail("this qcow2 image only holds the changes to a backing image; convert it to a whole image first");
  }
  size64_t size = 0;
  if (libqcow_file_get_media_size(f, &size, &err) != 1) {
    libqcow_file_close(f, nullptr);
    return fail("damaged qcow2 image");
  }
  return std::make_shared<ContainerSource>(
      path, size, 512,
      [f](void* buf, size_t n, uint64_t off) {
        return libqcow_file_read_buffer_at_offset(f, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [f]() mutable {
        libqcow_file_close(f, nullptr);
        libqcow_file_free(&f, nullptr);
      });
}

VolumeHandle OpenVhdi(const std::string& path, std::string* error) {
  libvhdi_error_t* err = nullptr;
  libvhdi_file_t* f = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libvhdi_error_sprint, libvhdi_error_free) : "");
    if (f) libvhdi_file_free(&f, nullptr);
    return nullptr;
  };
  if (libvhdi_file_initialize(&f, &err) != 1) return fail("cannot read the VHD image");
  if (libvhdi_file_open(f, path.c_str(), LIBVHDI_OPEN_READ, &err) != 1) return fail("damaged VHD/VHDX image");
  uint32_t type = 0;
  if (libvhdi_file_get_disk_type(f, &type, nullptr) == 1 && type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    libvhdi_file_close(f, nullptr);
    return fail("this VHD image only holds the changes to a parent image; merge it into a whole image first");
  }
  size64_t size = 0;
  uint32_t bps = 512;
  if (libvhdi_file_get_media_size(f, &size, &err) != 1) {
    libvhdi_file_close(f, nullptr);
    return fail("damaged VHD/VHDX image");
  }
  libvhdi_file_get_bytes_per_sector(f, &bps, nullptr);
  return std::make_shared<ContainerSource>(
      path, size, SaneSectorSize(bps),
      [f](void* buf, size_t n, uint64_t off) {
        return libvhdi_file_read_buffer_at_offset(f, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [f]() mutable {
        libvhdi_file_close(f, nullptr);
        libvhdi_file_free(&f, nullptr);
      });
}

// The descriptor's extent file names. libvmdk keeps only the last part of a
// name with folders in it, and this version reads past the end of the name
// while doing so; such names are refused before the library sees them.
bool ExtentNamesHaveFolders(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  uint64_t off = 0, len = 64 * 1024;
  if (std::memcmp(head, "KDMV", 4) == 0) {  // sparse extent with the descriptor inside
    auto le64 = [&](int at) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(head[at + i]);
      return v;
    };
    off = le64(28) * 512;
    len = std::min<uint64_t>(le64(36) * 512, 64 * 1024);
  }
  std::string text(static_cast<size_t>(len), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(off));
  in.read(text.data(), static_cast<std::streamsize>(len));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 && line.rfind("NOACCESS ", 0) != 0) continue;
    size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 <= q1) continue;
    std::string name = line.substr(q1 + 1, q2 - q1 - 1);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
  }
  return false;
}

VolumeHandle OpenVmdk(const std::string& path, std::string* error) {
  if (ExtentNamesHaveFolders(path)) {
    if (error) *error = path + ": damaged VMDK image or missing extent files: an extent file is named with a folder; "
                               "only extent files beside the descriptor are read";
    return nullptr;
  }
  libvmdk_error_t* err = nullptr;
  libvmdk_handle_t* h = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libvmdk_error_sprint, libvmdk_error_free) : "");
    if (h) libvmdk_handle_free(&h, nullptr);
    return nullptr;
  };
  if (libvmdk_handle_initialize(&h, &err) != 1) return fail("cannot read the VMDK image");
  if (libvmdk_handle_open(h, path.c_str(), LIBVMDK_OPEN_READ, &err) != 1) return fail("damaged VMDK image");
  // Extent files are looked for beside the descriptor, not in the working folder.
  std::string dir = path.find('/') == std::string::npos ? std::string(".") : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  libvmdk_handle_set_extent_data_files_path(h, dir.c_str(), dir.size(), nullptr);
  size64_t size = 0;
  if (libvmdk_handle_open_extent_data_files(h, &err) != 1 || libvmdk_handle_get_media_size(h, &size, &err) != 1) {
    libvmdk_handle_close(h, nullptr);
    return fail("damaged VMDK image or missing extent files");
  }
  return std::make_shared<ContainerSource>(
      path, size, 512,
      [h](void* buf, size_t n, uint64_t off) {
        return libvmdk_handle_read_buffer_at_offset(h, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [h]() mutable {
        libvmdk_handle_close(h, nullptr);
        libvmdk_handle_free(&h, nullptr);
      });
}

}  // namespace

const char* ContainerName(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::kEwf: return "E01";
    case ContainerKind::kQcow: return "qcow2";
    case ContainerKind::kVhdi: return "VHD";
    case ContainerKind::kVmdk: return "VMDK";
    case ContainerKind::kRaw: break;
  }
  return "raw";
}

ContainerKind DetectContainer(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ContainerKind::kRaw;
  if (libewf_check_file_signature(path.c_str(), nullptr) == 1) return ContainerKind::kEwf;
  if (libqcow_check_file_signature(path.c_str(), nullptr) == 1) return ContainerKind::kQcow;
  if (libvhdi_check_file_signature(path.c_str(), nullptr) == 1) return ContainerKind::kVhdi;
  if (libvmdk_check_file_signature(path.c_str(), nullptr) == 1) return ContainerKind::kVmdk;
  return ContainerKind::kRaw;
}

std::string CompressedImageAdvice(ByteSource& media, const std::string& path) {
  struct Packer {
    const char* magic;
    size_t length;
    const char* name;
    const char* unpack;
  };
  static const Packer kPackers[] = {{"\x1f\x8b", 2, "gzip", "gunzip -k"},
                                    {"\xfd" "7zXZ\0", 6, "xz", "unxz -k"},
                                    {"BZh", 3, "bzip2", "bunzip2 -k"},
                                    {"\x28\xb5\x2f\xfd", 4, "zstd", "unzstd"}};
  uint8_t head[8] = {};
  if (!media.ReadExact(0, head, sizeof head)) return {};
  for (const Packer& p : kPackers)
    if (std::memcmp(head, p.magic, p.length) == 0)
      return "the image is " + std::string(p.name) + "-compressed and holds no volume as it is; unpack it first (" +
             p.unpack + " " + path + ") and open the unpacked image";
  return {};
}

VolumeHandle OpenImage(const std::string& path, ContainerKind kind, std::string* error) {
  switch (kind) {
    case ContainerKind::kEwf: return OpenEwf(path, error);
    case ContainerKind::kQcow: return OpenQcow(path, error);
    case ContainerKind::kVhdi: return OpenVhdi(path, error);
    case ContainerKind::kVmdk: return OpenVmdk(path, error);
    case ContainerKind::kRaw: break;
  }
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  if (!src && error) {
    *error = path + ": " + (err == ENODEV ? "not a block device or image file" : std::strerror(err));
    if (err == EACCES || err == EPERM) *error += " (reading a disk device needs root rights)";
  }
  return src;
}

}  // namespace tavrin
