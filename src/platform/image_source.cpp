#include "platform/image_source.h"

#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/target_guard.h"

namespace tavrin {
namespace {

// The files a container library reads (the image itself, E01 segments, VMDK
// extents) are the source as much as the disk they hold. Each is opened here
// first, without following a link and without waiting on a FIFO, and refused
// unless it is a regular file; the library is then handed the descriptor
// (through /proc/self/fd) or, where it insists on a name, checked to have
// opened the same file. While the container is open every one of them is
// registered, so no recovery can write onto them or onto a mount of them.
class HeldFiles {
 public:
  HeldFiles() = default;
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles() {
    for (const Held& h : m_files) {
      UnregisterOpenSource(h.st);
      ::close(h.fd);
    }
  }

  // Opens `path`; on success *name is a name of the opened file that no
  // later rename or link can redirect. False with *why otherwise.
  bool Add(const std::string& path, std::string* name, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      *why = path + ": " + (e == ELOOP ? std::string("it is a symbolic link; files of an image are read only where they lie")
                                       : std::strerror(e));
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = path + ": " +
             (S_ISFIFO(st.st_mode)                          ? "it is a FIFO, not a file of the image"
              : S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? "it is a device, not a file of the image"
                                                            : "it is not a regular file");
      ::close(fd);
      return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    RegisterOpenSource(st);
    m_files.push_back({fd, st, path});
    if (name) *name = "/proc/self/fd/" + std::to_string(fd);
    return true;
  }

  // For a file the library opened by its path after Add: true when the path
  // still names the file that was checked.
  bool StillSame(const std::string& path) const {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;
    for (const Held& h : m_files)
      if (h.path == path) return now.st_dev == h.st.st_dev && now.st_ino == h.st.st_ino;
    return false;
  }

 private:
  struct Held {
    int fd;
    struct stat st;
    std::string path;
  };
  std::vector<Held> m_files;
};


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
  // The first byte at or after `from` and before `to` that the container
  // knows to be bad (its checksum failed), or `to`.
  using FirstBadFn = std::function<uint64_t(uint64_t from, uint64_t to)>;
  ContainerSource(std::string describe, uint64_t size, uint32_t sectorSize, ReadFn read, std::function<void()> close,
                  std::shared_ptr<HeldFiles> files, FirstBadFn firstBad = {})
      : m_describe(std::move(describe)), m_size(size), m_sectorSize(sectorSize), m_read(std::move(read)),
        m_close(std::move(close)), m_files(std::move(files)), m_firstBad(std::move(firstBad)) {}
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
      if (m_firstBad) {
        // Bytes the library could not vouch for (it hands back zeros) are a
        // failed read, never data: only the good bytes before them count.
        const uint64_t from = off + done, to = from + static_cast<uint64_t>(n);
        const uint64_t bad = m_firstBad(from, to);
        if (bad < to) {
          done += static_cast<size_t>(bad - from);
          return done > 0 ? static_cast<int64_t>(done) : -static_cast<int64_t>(EIO);
        }
      }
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
  std::shared_ptr<HeldFiles> m_files;  // closed after the library let go of them
  FirstBadFn m_firstBad;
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
  auto files = std::make_shared<HeldFiles>();
  std::vector<std::string> held(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string why;
    if (!files->Add(names[i], &held[static_cast<size_t>(i)], &why)) {
      libewf_glob_free(names, count, nullptr);
      if (error) *error = path + ": segment file refused: " + why;
      return nullptr;
    }
  }
  libewf_glob_free(names, count, nullptr);
  std::vector<char*> heldNames;
  for (std::string& n : held) heldNames.push_back(n.data());
  libewf_handle_t* h = nullptr;
  if (libewf_handle_initialize(&h, &err) != 1) return fail("cannot read the E01 image");
  int opened = libewf_handle_open(h, heldNames.data(), count, LIBEWF_OPEN_READ, &err);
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
  if (bps == 0) bps = 512;
  // A chunk whose checksum fails comes back as zeros and is only counted by
  // the library: its sectors are kept here and read as failures.
  auto bad = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  auto firstBad = [h, bad, bps](uint64_t from, uint64_t to) {
    uint32_t known = 0;
    if (libewf_handle_get_number_of_checksum_errors(h, &known, nullptr) == 1) {
      for (uint32_t i = static_cast<uint32_t>(bad->size()); i < known; ++i) {
        uint64_t start = 0, sectors = 0;
        if (libewf_handle_get_checksum_error(h, i, &start, &sectors, nullptr) != 1) sectors = 0;
        const uint64_t cap = UINT64_MAX / bps;
        start = std::min(start, cap);
        bad->push_back({start * bps, std::min(start + std::min(sectors, cap), cap) * bps});
      }
    }
    uint64_t first = to;
    for (const auto& [b, e] : *bad)
      if (b < to && e > from) first = std::min(first, std::max(b, from));
    return first;
  };
  return std::make_shared<ContainerSource>(
      path, size, SaneSectorSize(bps),
      [h](void* buf, size_t n, uint64_t off) {
        return libewf_handle_read_random(h, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [h]() mutable {
        libewf_handle_close(h, nullptr);
        libewf_handle_free(&h, nullptr);
      },
      files, firstBad);
}

// The bytes a qcow2 image's tables can map: its L1 entries (as many as the
// header says, and no more than the file holds) times what one L2 table maps.
uint64_t QcowMappedBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t h[48] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (in.gcount() != static_cast<std::streamsize>(sizeof h)) return UINT64_MAX;
  auto be = [&](int at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | h[at + i];
    return v;
  };
  const uint64_t clusterBits = be(20, 4), l1Entries = be(36, 4), l1Offset = be(40, 8);
  if (clusterBits < 9 || clusterBits > 21) return UINT64_MAX;  // the library judges those
  in.seekg(0, std::ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  const uint64_t fit = l1Offset < fileSize ? (fileSize - l1Offset) / 8 : 0;
  const uint64_t entries = std::min(l1Entries, fit);
  const unsigned shift = static_cast<unsigned>(2 * clusterBits - 3);  // bytes one L1 entry maps
  return entries > (UINT64_MAX >> shift) ? UINT64_MAX : entries << shift;
}

VolumeHandle OpenQcow(const std::string& path, std::string* error, std::string* warning) {
  libqcow_error_t* err = nullptr;
  libqcow_file_t* f = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libqcow_error_sprint, libqcow_error_free) : "");
    if (f) libqcow_file_free(&f, nullptr);
    return nullptr;
  };
  auto files = std::make_shared<HeldFiles>();
  std::string held, why;
  if (!files->Add(path, &held, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  if (libqcow_file_initialize(&f, &err) != 1) return fail("cannot read the qcow2 image");
  if (libqcow_file_open(f, held.c_str(), LIBQCOW_OPEN_READ, &err) != 1) return fail("damaged qcow2 image");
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
  if (uint64_t mapped = QcowMappedBytes(held); mapped < size) {
    // Nothing lies past what the image's tables can map: a scan of the rest
    // would read zeros for ever.
    if (warning)
      *warning = path + ": the qcow2 image says it holds " + std::to_string(size) + " bytes, but its tables map at most " +
                 std::to_string(mapped) + "; only those are read";
    size = mapped;
  }
  return std::make_shared<ContainerSource>(
      path, size, 512,
      [f](void* buf, size_t n, uint64_t off) {
        return libqcow_file_read_buffer_at_offset(f, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [f]() mutable {
        libqcow_file_close(f, nullptr);
        libqcow_file_free(&f, nullptr);
      },
      files);
}

VolumeHandle OpenVhdi(const std::string& path, std::string* error) {
  libvhdi_error_t* err = nullptr;
  libvhdi_file_t* f = nullptr;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libvhdi_error_sprint, libvhdi_error_free) : "");
    if (f) libvhdi_file_free(&f, nullptr);
    return nullptr;
  };
  auto files = std::make_shared<HeldFiles>();
  std::string held, why;
  if (!files->Add(path, &held, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  if (libvhdi_file_initialize(&f, &err) != 1) return fail("cannot read the VHD image");
  if (libvhdi_file_open(f, held.c_str(), LIBVHDI_OPEN_READ, &err) != 1) return fail("damaged VHD/VHDX image");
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
      },
      files);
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
  bool open = false;
  auto fail = [&](const std::string& what) {
    if (error) *error = path + ": " + what + (err ? ": " + TakeError(err, libvmdk_error_sprint, libvmdk_error_free) : "");
    if (open) libvmdk_handle_close(h, nullptr);
    if (h) libvmdk_handle_free(&h, nullptr);
    return nullptr;
  };
  auto files = std::make_shared<HeldFiles>();
  std::string held, why;
  if (!files->Add(path, &held, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  if (libvmdk_handle_initialize(&h, &err) != 1) return fail("cannot read the VMDK image");
  if (libvmdk_handle_open(h, held.c_str(), LIBVMDK_OPEN_READ, &err) != 1) return fail("damaged VMDK image");
  open = true;
  // Extent files are looked for beside the descriptor, not in the working folder.
  std::string dir = path.find('/') == std::string::npos ? std::string(".") : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  libvmdk_handle_set_extent_data_files_path(h, dir.c_str(), dir.size(), nullptr);
  // The library opens the extents by name: each is checked first (a link, a
  // FIFO or a device there is refused), and after the library opened them,
  // each name must still be the file that was checked.
  int extents = 0;
  if (libvmdk_handle_get_number_of_extents(h, &extents, &err) != 1) return fail("damaged VMDK image");
  std::vector<std::string> extentPaths;
  for (int i = 0; i < extents; ++i) {
    libvmdk_extent_descriptor_t* d = nullptr;
    if (libvmdk_handle_get_extent_descriptor(h, i, &d, &err) != 1) return fail("damaged VMDK image");
    int type = 0;
    size_t nameSize = 0;
    std::string name;
    if (libvmdk_extent_descriptor_get_type(d, &type, nullptr) == 1 && type != LIBVMDK_EXTENT_TYPE_ZERO &&
        libvmdk_extent_descriptor_get_utf8_filename_size(d, &nameSize, nullptr) == 1 && nameSize > 1 &&
        nameSize <= 4096) {
      name.resize(nameSize);
      if (libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t*>(name.data()), nameSize, nullptr) == 1)
        name.resize(std::strlen(name.c_str()));
      else
        name.clear();
    }
    libvmdk_extent_descriptor_free(&d, nullptr);
    if (name.empty()) continue;
    std::string at = dir + "/" + name;
    if (std::find(extentPaths.begin(), extentPaths.end(), at) != extentPaths.end()) continue;
    if (!files->Add(at, nullptr, &why)) return fail("extent file refused: " + why);
    extentPaths.push_back(at);
  }
  size64_t size = 0;
  if (libvmdk_handle_open_extent_data_files(h, &err) != 1 || libvmdk_handle_get_media_size(h, &size, &err) != 1)
    return fail("damaged VMDK image or missing extent files");
  for (const std::string& at : extentPaths)
    if (!files->StillSame(at)) return fail("extent file refused: " + at + ": it was replaced while it was opened");
  return std::make_shared<ContainerSource>(
      path, size, 512,
      [h](void* buf, size_t n, uint64_t off) {
        return libvmdk_handle_read_buffer_at_offset(h, buf, n, static_cast<off64_t>(off), nullptr);
      },
      [h]() mutable {
        libvmdk_handle_close(h, nullptr);
        libvmdk_handle_free(&h, nullptr);
      },
      files);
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

VolumeHandle OpenImage(const std::string& path, ContainerKind kind, std::string* error, std::string* warning) {
  // The name the user gave may be a link; the files beside it are looked
  // for beside the file it names, and each of those is opened without
  // following links.
  std::string real = path;
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  switch (kind) {
    case ContainerKind::kEwf: return OpenEwf(real, error);
    case ContainerKind::kQcow: return OpenQcow(real, error, warning);
    case ContainerKind::kVhdi: return OpenVhdi(real, error);
    case ContainerKind::kVmdk: return OpenVmdk(real, error);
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
