#include "platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

namespace tavrin {

namespace {
// Looked up once: a lookup a file would cost more than a small file's digest.
const EVP_MD* Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}
}  // namespace

void Sha256Init() { (void)Algorithm(); }

Sha256::Sha256() = default;

// Made at the first use: a digest made and never used (a file written on
// another thread) costs nothing.
EVP_MD_CTX* Sha256::Context() {
  if (!m_ctx) {
    m_ctx = EVP_MD_CTX_new();
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, Algorithm(), nullptr) != 1) throw std::bad_alloc();
  }
  return m_ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

Sha256::Sha256(Sha256&& o) noexcept : m_ctx(std::exchange(o.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(m_ctx);
    m_ctx = std::exchange(o.m_ctx, nullptr);
  }
  return *this;
}

void Sha256::Update(const void* data, size_t len) {
  if (len) EVP_DigestUpdate(Context(), data, len);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(Context(), digest, &n) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string Sha256OfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.HexDigest();
}

}  // namespace tavrin
