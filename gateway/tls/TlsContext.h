#ifndef GATEWAY_TLS_TLSCONTEXT_H
#define GATEWAY_TLS_TLSCONTEXT_H

#include <memory>
#include <string>

#include "gateway/tls/TlsSettings.h"

// One TLS channel's server side, made once at the start from its settings: the
// unit's chain and key, the authorities of its clients, and what every handshake
// on the channel requires (TLS 1.2 at least, a client certificate verified against
// the authorities, with its dates unless tlsdates=0, no renegotiation, no
// compression, session tickets). Shared by the channel's connections (CTlsLink);
// read-only once made, so any thread may use it.
class CTlsContext {
public:
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  // Made from settings, or null with *why saying which file failed and why, for
  // the log and the check: "cert /NandFlash/unit.pem cannot be read: No such file
  // or directory", "key /NandFlash/unit.key does not match the certificate of cert
  // /NandFlash/unit.pem". Only regular files are opened. *warning (may be null)
  // gets "" or what is wrong but lets the channel run: the unit's own certificate
  // outside its dates by this machine's clock.
  static std::unique_ptr<CTlsContext> Make(const TlsSettings& settings, std::string* why, std::string* warning);

  const TlsSettings& settings() const { return m_settings; }
  // True when a client whose certificate carries `role` ("" for none) may use every
  // function: the settings list no roles, or list this one.
  bool MayWrite(const std::string& role) const;

  // The library's context, for CTlsLink alone.
  void* Native() const { return m_native; }

private:
  CTlsContext() = default;

  TlsSettings m_settings;
  void* m_native = nullptr;  // SSL_CTX, owned
};

#endif
