#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/result.hpp"

namespace agent {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TlsContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// TLS client settings for the cloud session: the trust anchors are exactly the PEM
// certificates of `certFile`, roots, intermediates or the server's own certificate alike
// (blocks that do not parse are skipped, so the pool may be empty), and `insecure` skips the
// verification of the server's certificate. The only error is a file that cannot be read.
common::Result<TlsContext> getTlsConfig(const std::string& certFile, bool insecure);

// How many authorities the settings trust.
int trustedCertificateCount(SSL_CTX* ctx);

}  // namespace agent
