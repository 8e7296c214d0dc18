#include "gateway/tls/TlsFiles.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "zqPub/RegularFile.h"

std::string file_named(const char* keyName, const std::string& path) { return std::string(keyName) + " " + path; }

BioPtr read_pem_file(const char* keyName, const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = std::string(keyName) + " names no file";
    return nullptr;
  }
  CRegularFile file;
  if (!file.Open(path.c_str())) {
    const int error = errno;
    *why = file_named(keyName, path) +
           (error == EINVAL ? " cannot be read: not a regular file" : std::string(" cannot be read: ") + strerror(error));
    return nullptr;
  }
  // One byte past the bound tells a file that is too large.
  std::vector<char> bytes(static_cast<size_t>(kPemFileMax) + 1);
  const ssize_t n = file.Read(bytes.data(), bytes.size());
  if (n < 0) {
    *why = file_named(keyName, path) + " cannot be read: " + strerror(errno);
    return nullptr;
  }
  if (n > kPemFileMax) {
    *why = file_named(keyName, path) + " cannot be read: larger than 1 MiB";
    return nullptr;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // n <= kPemFileMax, which fits an int.
  if (!bio || BIO_write(bio.get(), bytes.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    *why = file_named(keyName, path) + " cannot be read: out of memory";
    return nullptr;
  }
  return bio;
}
