/*
 * Finds committed test images and reference images, unpacking gzip-packed ones once into the
 * build's test work folder, and hands out per-process scratch copies and folders. A static object
 * removes those scratch items when the test process exits. The file also has byte-level file
 * helpers, SHA-256 hashing, a small recursive-descent JSON reader for manifests and CLI output, a
 * fork/exec command runner that captures stdout and stderr, and a raw-deflate packer. Unpack
 * depends on RunCommand, and FixtureCopy depends on Fixture, so both inherit their failure
 * behaviour.
 */
#include "common/fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace tavrin::test {
namespace {

// Returns `out` as the unpacked copy of `gz`, shelling out to gzip instead of decoding in-process;
// it throws on a non-zero exit so a test never reads a partial image.
std::string Unpack(const std::string& gz, const std::string& out) {
  // The copy is reused while it is at least as new as the archive, so editing the committed .gz
  // triggers a fresh unpack.
  if (fs::exists(out) && fs::last_write_time(out) >= fs::last_write_time(gz)) return out;
  fs::create_directories(fs::path(out).parent_path());
  // The pid suffix gives concurrent test processes separate partial files, and the rename at the
  // end publishes a whole file in one step.
  std::string tmp = out + ".tmp." + std::to_string(::getpid());
  std::string o;
  // The paths are passed as the shell's $0 and $1 rather than spliced into the script, so spaces
  // or quotes in them need no escaping.
  int rc = RunCommand({"/bin/sh", "-c", "gzip -dc \"$0\" > \"$1\"", gz, tmp}, &o);
  if (rc != 0) throw std::runtime_error("cannot unpack " + gz);
  fs::rename(tmp, out);
  return out;
}

// Each test process leaves its copies and folders (named "<name>.<pid>")
// behind only while it runs: runs add up, and a full disk fails every test
// after it. TAVRIN_KEEP_TEST_FILES=1 keeps them for a look after a failure.
struct RemoveOwnFilesAtExit {
  ~RemoveOwnFilesAtExit() {
    if (const char* keep = std::getenv("TAVRIN_KEEP_TEST_FILES"); keep && *keep && *keep != '0') return;
    const std::string suffix = "." + std::to_string(::getpid());
    std::error_code ec;
    // Uses the error_code overload so that a missing tmp folder just ends the loop instead of
    // throwing from a destructor.
    for (const auto& e : fs::directory_iterator(std::string(TAVRIN_TEST_WORK_DIR) + "/tmp", ec)) {
      const std::string name = e.path().filename().string();
      // Matches names that end in ".<pid>" and are longer than the suffix; with pid 4321,
      // "copies.4321" is removed but "copies.14321" is not.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        fs::remove_all(e.path(), ec);
    }
  }
} g_removeOwnFilesAtExit;

}  // namespace

// A packed "<relative>.gz" takes precedence over an unpacked file of the same name in the source
// tree.
std::string Fixture(const std::string& relative) {
  std::string src = std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/" + relative;
  std::string out = std::string(TAVRIN_TEST_WORK_DIR) + "/fixtures/" + relative;
  if (fs::exists(src + ".gz")) return Unpack(src + ".gz", out);
  if (fs::exists(src)) return src;
  // The failure is non-fatal: the test goes on with a path that does not exist, and later opens
  // fail on their own.
  ADD_FAILURE() << "missing fixture " << src;
  return src;
}

std::string FixtureCopy(const std::string& relative, const std::string& copyName) {
  std::string img = Fixture(relative);
  // The folder carries the pid suffix so the exit-time cleanup removes it; an earlier copy with
  // the same copyName is overwritten.
  std::string dir = std::string(TAVRIN_TEST_WORK_DIR) + "/tmp/copies." + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string out = dir + "/" + copyName;
  fs::copy_file(img, out, fs::copy_options::overwrite_existing);
  return out;
}

std::string RefImage(const std::string& relative) {
  std::string src = std::string(TAVRIN_SHARED_DIR) + "/refimages/" + relative;
  // A name ending in ".gz" is unpacked with the suffix dropped, so "x.img.gz" becomes
  // "<work>/refimages/x.img"; other names are returned in place without being copied.
  if (relative.size() > 3 && relative.substr(relative.size() - 3) == ".gz")
    return Unpack(src, std::string(TAVRIN_TEST_WORK_DIR) + "/refimages/" + relative.substr(0, relative.size() - 3));
  return src;
}

std::string TempDir(const std::string& name) {
  std::string dir = std::string(TAVRIN_TEST_WORK_DIR) + "/tmp/" + name + "." + std::to_string(::getpid());
  // Anything left from an earlier call with the same name in this process is wiped first, so each
  // call starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Sha256File(const std::string& path) { return Sha256OfFile(path); }

std::string Sha256(const void* data, size_t len) {
  tavrin::Sha256 h;
  h.Update(data, len);
  return h.HexDigest();
}

// An unopened stream yields no characters, so a missing file gives an empty vector instead of an
// error.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file is opened without truncation, so it must already exist; bytes outside [offset,
// offset+size) stay as they were.
void PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {
// Holds a reference to the text and a cursor `i`; each method consumes input from `i` forward, so
// `s` must outlive the parser.
struct Parser {
  const std::string& s;
  size_t i = 0;
  void Ws() {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  void Expect(char c) {
    Ws();
    if (i >= s.size() || s[i] != c) throw std::runtime_error(std::string("json: expected ") + c);
    ++i;
  }
  // Encodes a code point as UTF-8; for example, 0xE9 becomes 0xC3 0xA9.
  static void PutUtf8(std::string& o, unsigned cp) {
    if (cp < 0x80) {
      o += char(cp);
    } else if (cp < 0x800) {
      o += char(0xC0 | (cp >> 6));
      o += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o += char(0xE0 | (cp >> 12));
      o += char(0x80 | ((cp >> 6) & 0x3F));
      o += char(0x80 | (cp & 0x3F));
    } else {
      o += char(0xF0 | (cp >> 18));
      o += char(0x80 | ((cp >> 12) & 0x3F));
      o += char(0x80 | ((cp >> 6) & 0x3F));
      o += char(0x80 | (cp & 0x3F));
    }
  }
  std::string Str() {
    Expect('"');
    std::string o;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') {
        ++i;
        char c = s[i++];
        switch (c) {
          case 'n': o += '\n'; break;
          case 't': o += '\t'; break;
          case 'r': o += '\r'; break;
          case 'b': o += '\b'; break;
          case 'f': o += '\f'; break;
          case 'u': {
            unsigned cp = std::stoul(s.substr(i, 4), nullptr, 16);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
              unsigned lo = std::stoul(s.substr(i + 2, 4), nullptr, 16);
              i += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            PutUtf8(o, cp);
            break;
          }
          default: o += c;
        }
      } else {
        o += s[i++];
      }
    }
    // Steps past the closing quote.
    ++i;
    return o;
  }
  // Dispatches on the first non-space character and recurses for object members and array
  // elements; null leaves the default kNull.
  Json Value() {
    Ws();
    Json j;
    if (i >= s.size()) throw std::runtime_error("json: end");
    char c = s[i];
    if (c == '{') {
      j.type = Json::kObject;
      ++i;
      Ws();
      if (s[i] == '}') {
        ++i;
        return j;
      }
      for (;;) {
        std::string k = Str();
        Expect(':');
        // When a key repeats, the later value replaces the earlier one.
        j.obj[k] = Value();
        Ws();
        if (s[i] == ',') {
          ++i;
          continue;
        }
        Expect('}');
        return j;
      }
    }
    if (c == '[') {
      j.type = Json::kArray;
      ++i;
      Ws();
      if (s[i] == ']') {
        ++i;
        return j;
      }
      for (;;) {
        j.arr.push_back(Value());
        Ws();
        if (s[i] == ',') {
          ++i;
          continue;
        }
        Expect(']');
        return j;
      }
    }
    if (c == '"') {
      j.type = Json::kString;
      j.str = Str();
      return j;
    }
    if (s.compare(i, 4, "true") == 0) {
      i += 4;
      j.type = Json::kBool;
      j.b = true;
      return j;
    }
    if (s.compare(i, 5, "false") == 0) {
      i += 5;
      j.type = Json::kBool;
      return j;
    }
    if (s.compare(i, 4, "null") == 0) {
      i += 4;
      return j;
    }
    // A number is the longest run of digits and "+-.eE", converted by stod, which throws when the
    // run is not a number.
    size_t end = i;
    while (end < s.size() && (isdigit(static_cast<unsigned char>(s[end])) || strchr("+-.eE", s[end]))) ++end;
    j.type = Json::kNumber;
    j.num = std::stod(s.substr(i, end - i));
    i = end;
    return j;
  }
};
}  // namespace

// A missing key, or a value that is not an object, yields a shared null value, so chains like
// rec["states"]["intact"] give type kNull and num 0 instead of throwing.
const Json& Json::operator[](const std::string& key) const {
  static const Json kNullJson;
  auto it = obj.find(key);
  return it == obj.end() ? kNullJson : it->second;
}

Json ParseJson(const std::string& text) {
  Parser p{text};
  return p.Value();
}

Json LoadJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseJson(ss.str());
}

// Returns -1 when a pipe cannot be made; otherwise it waits for the child and returns its exit
// code.
int RunCommand(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return -1;
  pid_t pid = fork();
  // In the child, stdout and stderr are redirected into the pipes' write ends before the exec.
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // 127 marks a program that could not be started, like a shell's "command not found".
    _exit(127);
  }
  // The parent must close its write ends, or read would never see end-of-file after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  // Drain both pipes without deadlocking on a full one.
  std::string o, e;
  char buf[65536];
  fd_set set;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    FD_ZERO(&set);
    if (outOpen) FD_SET(outPipe[0], &set);
    if (errOpen) FD_SET(errPipe[0], &set);
    if (select(std::max(outPipe[0], errPipe[0]) + 1, &set, nullptr, nullptr, nullptr) < 0) break;
    if (outOpen && FD_ISSET(outPipe[0], &set)) {
      ssize_t n = read(outPipe[0], buf, sizeof buf);
      // A read of 0 (end of file) or an error stops watching that pipe; the loop ends once both
      // are closed.
      if (n <= 0) outOpen = false; else o.append(buf, n);
    }
    if (errOpen && FD_ISSET(errPipe[0], &set)) {
      ssize_t n = read(errPipe[0], buf, sizeof buf);
      if (n <= 0) errOpen = false; else e.append(buf, n);
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = o;
  if (err) *err = e;
  // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> RawDeflate(const void* data, size_t size) {
  // compressBound plus slack leaves room for the whole stream, so a single Z_FINISH call completes
  // it.
  std::vector<uint8_t> packed(compressBound(uLong(size)) + 64);
  z_stream z{};
  // Negative window bits make zlib write bare deflate data with no zlib header or checksum.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = uInt(size);
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_FINISH);
  // Shrinks the buffer to the bytes actually produced.
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

}  // namespace tavrin::test
