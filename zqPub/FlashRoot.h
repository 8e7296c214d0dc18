#ifndef ZQPUB_FLASHROOT_H
#define ZQPUB_FLASHROOT_H

#include <string>

// The unit keeps its fixed files on the flash mounted at /NandFlash. On a
// development host the environment variable TELVOR_FLASH_ROOT, when set and not
// empty, replaces that leading "/NandFlash" (for example TELVOR_FLASH_ROOT=/tmp/unit
// turns "/NandFlash/tmp/dbDat0.db3" into "/tmp/unit/tmp/dbDat0.db3").
// Paths that do not start with "/NandFlash" come back unchanged.
std::string flash_path(const char* fixedPath);

#endif
