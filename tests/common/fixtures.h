// Test helpers: committed images unpacked once into the build tree, their
// manifests, hashing, and a scan runner over the shared scan state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

// Path of an unpacked committed image, e.g. Fixture("ntfs/ntfs-basic.img")
// unpacks tests/fixtures/ntfs/ntfs-basic.img.gz. Fails the test when missing.
std::string Fixture(const std::string& relative);
// A private writable copy of a fixture, for patched variants.
std::string FixtureCopy(const std::string& relative, const std::string& copyName);
// Path of a reference image of the shared folder (unpacked when .gz).
std::string RefImage(const std::string& relative);
// A fresh empty folder under the test work folder (emptied when it exists).
std::string TempDir(const std::string& name);

std::string Sha256File(const std::string& path);
std::string Sha256(const void* data, size_t len);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Bytes packed as a raw deflate stream (a ZIP member's data), at level 9.
std::vector<uint8_t> RawDeflate(const void* data, size_t size);
// Overwrites bytes of a file in place (for patched copies only).
void PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);

// A tiny JSON reader, enough for the manifests.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::map<std::string, Json> obj;
  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t i) const { return arr.at(i); }
  bool Has(const std::string& key) const { return obj.count(key) != 0; }
  uint64_t U64() const { return static_cast<uint64_t>(num); }
};
Json ParseJson(const std::string& text);
Json LoadJsonFile(const std::string& path);

// Runs a program, captures stdout (and stderr into *err when given); returns
// the exit status.
int RunCommand(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr);

}  // namespace tavrin::test
