// SHA-256, for the recovery report's per-file digests: OpenSSL's, which uses
// the processor's SHA instructions where it has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavrin {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t len);
  std::string HexDigest();  // finishes; the object is spent afterwards

 private:
  EVP_MD_CTX* Context();
  EVP_MD_CTX* m_ctx = nullptr;
};

// Readies the library. A thread that hashes until the process ends is made
// after this, so that it is ended before the library cleans up at exit.
void Sha256Init();

// Digest of a whole file; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace tavrin
