// SHA-256, for the recovery report's per-file digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t len);
  std::string HexDigest();  // finishes; the object is spent afterwards

 private:
  void Block(const uint8_t* p);
  uint32_t m_h[8];
  uint8_t m_buf[64];
  size_t m_bufLen = 0;
  uint64_t m_total = 0;
};

// Digest of a whole file; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace tavrin
