/*
 * Makes a uniquely named scratch directory and deletes its tree on destruction.
 */
#include "tests/support/TempDir.h"

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/telvor-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

// FTW_DEPTH visits contents before their folder, which remove() needs empty; FTW_PHYS does not
// follow links.
TempDir::~TempDir() { nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace testsupport
