#include "gateway/tls/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>

#include "gateway/tls/CertDates.h"
#include "gateway/tls/OpenSslPtr.h"
#include "gateway/tls/TlsFailure.h"
#include "gateway/tls/TlsFiles.h"

namespace {

// Resumption with a client certificate needs a session id context; any fixed
// value of ours does, as each channel's context keeps its own sessions.
const unsigned char kSessionContext[] = "telvor";
// The sessions a channel keeps for resumption, the oldest dropped first: a few
// KiB each (the client's certificate among them), for masters that reconnect.
constexpr long kSessionsKept = 128;

// A passphrase-protected key is refused, never asked for on a terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// What every handshake on the channel requires.
bool configure(SSL_CTX* ctx, const TlsSettings& settings) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, note_verify_failure);
  // Sessions are kept in the context and a ticket (TLS 1.3) or session id (TLS 1.2)
  // names one: a stateless ticket carries the whole session, the client's
  // certificate included, and OpenSSL 3.0 parses that certificate again from every
  // ticket, which makes a resumed handshake cost well over half a full one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kSessionsKept);
  SSL_CTX_set_num_tickets(ctx, 1);
  // Whole records come off the socket in one receive where they can.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (!settings.checkDates) X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) == 1;
}

// The warning for the unit's own certificate outside its dates.
std::string own_dates_warning(const X509* cert, const std::string& path) {
  const time_t now = time(nullptr);
  const CertDatesState state = cert_dates_state(cert, now);
  if (state == CertDatesState::kValid) return "";
  return file_named("cert", path) + (state == CertDatesState::kExpired ? " has expired: " : " is not yet valid: ") +
         cert_dates_text(cert, now);
}

// The unit's certificate, then every further certificate of the file as its chain,
// sent whole in each handshake.
bool load_chain(SSL_CTX* ctx, const std::string& path, std::string* why, std::string* warning) {
  BioPtr bio = read_pem_file("cert", path, why);
  if (!bio) return false;
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_passphrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    *why = file_named("cert", path) + " holds no PEM certificate";
    return false;
  }
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) {
      *why = file_named("cert", path) + " has a chain the library refuses";
      return false;
    }
    next.release();  // the context owns it now
  }
  // The loop ends at the file's end (no further PEM start line) or at a broken entry.
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
    *why = file_named("cert", path) + " holds a broken certificate after the first";
    return false;
  }
  ERR_clear_error();
  if (warning) *warning = own_dates_warning(leaf.get(), path);
  return true;
}

bool load_key(SSL_CTX* ctx, const std::string& path, const std::string& certPath, std::string* why) {
  BioPtr bio = read_pem_file("key", path, why);
  if (!bio) return false;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) {
    *why = file_named("key", path) + " holds no PEM private key without a passphrase";
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    *why = file_named("key", path) + " does not match the certificate of " + file_named("cert", certPath);
    return false;
  }
  return true;
}

// The authorities: the verify store, and the names the server sends as acceptable.
bool load_authorities(SSL_CTX* ctx, const std::string& path, std::string* why) {
  BioPtr bio = read_pem_file("ca", path, why);
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;; ++count) {
    X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      *why = file_named("ca", path) + " has a certificate the library refuses";
      return false;
    }
  }
  if (count == 0 || ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
    *why = file_named("ca", path) + (count == 0 ? " holds no PEM certificate" : " holds a broken certificate");
    return false;
  }
  ERR_clear_error();
  return true;
}

}  // namespace

CTlsContext::~CTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(m_native)); }

std::unique_ptr<CTlsContext> CTlsContext::Make(const TlsSettings& settings, std::string* why, std::string* warning) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  why->clear();
  if (warning) warning->clear();
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !configure(ctx.get(), settings)) {
    *why = "the TLS library cannot make a server context";
    ERR_clear_error();
    return nullptr;
  }
  const bool loaded = load_chain(ctx.get(), settings.cert, why, warning) &&
                      load_key(ctx.get(), settings.key, settings.cert, why) &&
                      load_authorities(ctx.get(), settings.ca, why);
  ERR_clear_error();
  if (!loaded) {
    if (warning) warning->clear();
    return nullptr;
  }
  std::unique_ptr<CTlsContext> made(new CTlsContext);
  made->m_settings = settings;
  made->m_native = ctx.release();
  return made;
}

bool CTlsContext::MayWrite(const std::string& role) const {
  if (m_settings.roles.empty()) return true;
  return !role.empty() && std::find(m_settings.roles.begin(), m_settings.roles.end(), role) != m_settings.roles.end();
}
