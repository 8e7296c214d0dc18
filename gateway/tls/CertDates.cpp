/*
 * Formats times in UTC and places a clock reading against a certificate's validity dates. Both
 * utc_text overloads fill a struct tm and share tm_text, so the certificate's fields and the
 * machine's clock read alike in cert_dates_text.
 */
#include "gateway/tls/CertDates.h"

#include <openssl/asn1.h>

namespace {

std::string tm_text(const struct tm& t) {
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t) == 0) return "(unreadable)";
  return text;
}

}  // namespace

std::string utc_text(const ASN1_TIME* time) {
  struct tm t = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &t) != 1) return "(unreadable)";
  return tm_text(t);
}

std::string utc_text(time_t time) {
  struct tm t = {};
  if (gmtime_r(&time, &t) == nullptr) return "(unreadable)";
  return tm_text(t);
}

CertDatesState cert_dates_state(const X509* cert, time_t now) {
  // X509_cmp_time: -1 when the field is earlier than now (or unreadable: 0).
  time_t at = now;
  if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0) return CertDatesState::kNotYetValid;
  // X509_cmp_time gives -1 for equal times too, so a certificate is valid in the very second of
  // notBefore and already expired in that of notAfter.
  if (X509_cmp_time(X509_get0_notAfter(cert), &at) < 0) return CertDatesState::kExpired;
  return CertDatesState::kValid;
}

std::string cert_dates_text(const X509* cert, time_t now) {
  return "valid from " + utc_text(X509_get0_notBefore(cert)) + " until " + utc_text(X509_get0_notAfter(cert)) +
         ", the unit's clock " + utc_text(now);
}
