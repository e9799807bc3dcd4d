#include "main/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/files.hpp"

namespace agent {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Adds every certificate block of `pem` that parses; the rest of the text is ignored.
void addCertificates(X509_STORE* store, const std::string& pem) {
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string::npos) {
      return;
    }
    const std::size_t stop = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(pem.data() + pos, static_cast<int>(stop - pos));
    if (bio != nullptr) {
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); cert != nullptr) {
        X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
        X509_free(cert);
      }
      BIO_free(bio);
    }
    pos = stop;
  }
  ERR_clear_error();  // skipped blocks leave parse errors behind
}

}  // namespace

common::Result<TlsContext> getTlsConfig(const std::string& certFile, bool insecure) {
  auto text = common::ReadFile(certFile);
  if (!text) {
    return text.error();
  }

  TlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return common::Error("cannot create a TLS context");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A fresh context trusts nothing; only the file's certificates are added.
  addCertificates(SSL_CTX_get_cert_store(ctx.get()), *text);
  // Each of them is a trust anchor, self-signed or not: a file may hold only the issuing
  // intermediate, or pin the service's own certificate. The server's name and the validity
  // dates of the chain are checked all the same.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx.get(), insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

int trustedCertificateCount(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
      ++count;
    }
  }
  return count;
}

}  // namespace agent
