#ifndef GATEWAY_TLS_TLSFILES_H
#define GATEWAY_TLS_TLSFILES_H

#include <string>

#include "gateway/tls/OpenSslPtr.h"

// The PEM files of a channel's TLS keys, read whole into memory: only a regular
// file is opened (a FIFO, a device or a folder at the path is refused without a
// read), and one larger than kPemFileMax is refused, so that the library parses
// bytes that can no longer change under it.
constexpr long kPemFileMax = 1 << 20;

// A memory BIO with the file's bytes, or null with *why naming the key, the path
// and the reason: "cert /NandFlash/unit.pem cannot be read: No such file or
// directory".
BioPtr read_pem_file(const char* keyName, const std::string& path, std::string* why);

// "<keyName> <path>", the start of every text about the file.
std::string file_named(const char* keyName, const std::string& path);

#endif
