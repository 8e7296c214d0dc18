#ifndef GATEWAY_TLS_CERTDATES_H
#define GATEWAY_TLS_CERTDATES_H

#include <openssl/x509.h>

#include <ctime>
#include <string>

// A certificate's validity dates and this machine's clock as the log writes them,
// "2026-01-01 00:00:00 UTC", for the lines that say why a certificate's dates were
// refused or warned of: the unit's clock may be the one that is wrong.

// The time, or "(unreadable)" when the certificate's time field is broken.
std::string utc_text(const ASN1_TIME* time);
std::string utc_text(time_t time);

// Where `now` lies against the certificate's dates.
enum class CertDatesState { kValid, kNotYetValid, kExpired };
CertDatesState cert_dates_state(const X509* cert, time_t now);

// "valid from <notBefore> until <notAfter>, the unit's clock <now>".
std::string cert_dates_text(const X509* cert, time_t now);

#endif
