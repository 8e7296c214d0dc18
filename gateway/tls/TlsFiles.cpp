#include "gateway/tls/TlsFiles.h"

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "zqPub/RegularFile.h"

std::string file_named(const char* keyName, const std::string& path) { return std::string(keyName) + " " + path; }

BioPtr read_pem_file(const char* keyName, const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = std::string(keyName) + " names no file";
    return nullptr;
  }
  CRegularFile file;
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string problem;
  if (!file.Open(path.c_str())) problem = errno == EINVAL ? "not a regular file" : strerror(errno);
  else if (!bio) problem = "out of memory";
  // In chunks up to the file's end; the memory BIO wipes what it held when freed,
  // and the chunk is wiped here: a key file's bytes do not stay in memory.
  char chunk[16384];
  for (long total = 0; problem.empty();) {
    const ssize_t n = file.Read(chunk, sizeof chunk);
    const int size = static_cast<int>(n);  // -1 <= n <= sizeof chunk
    total += n;
    if (n < 0) problem = strerror(errno);
    else if (total > kPemFileMax) problem = "larger than 1 MiB";
    else if (n > 0 && BIO_write(bio.get(), chunk, size) != size) problem = "out of memory";
    else if (static_cast<size_t>(n) < sizeof chunk) break;
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (!problem.empty()) {
    *why = file_named(keyName, path) + " cannot be read: " + problem;
    return nullptr;
  }
  return bio;
}
