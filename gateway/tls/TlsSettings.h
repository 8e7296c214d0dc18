#ifndef GATEWAY_TLS_TLSSETTINGS_H
#define GATEWAY_TLS_TLSSETTINGS_H

#include <string>
#include <vector>

// The TLS keys of a channel's section, as the start reads them: `tls`, `cert`,
// `key`, `ca`, `roles` and `tlsdates`. A section without `tls=1` is served over
// plain TCP and keeps none of the others.
struct TlsSettings {
  bool on = false;                 // tls=1
  std::string cert;                // the unit's certificate chain (PEM), sent whole
  std::string key;                 // its private key (PEM)
  std::string ca;                  // the authorities whose client certificates are taken (PEM)
  std::vector<std::string> roles;  // the roles that may write; empty: every certified client may
  bool checkDates = true;          // tlsdates=0: certificates taken by signature and chain alone
};

#endif
