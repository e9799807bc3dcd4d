#include "main/tls_config.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct KeyAndCert {
  EVP_PKEY* key;
  X509* cert;
};

// A fresh self-signed certificate; the caller frees both.
KeyAndCert makeCertificate(const char* commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return {key, cert};
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

// A fresh self-signed certificate in PEM form.
std::string makeCertificatePem(const char* commonName) {
  auto [key, cert] = makeCertificate(commonName);
  std::string pem = pemOf(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class TlsConfig : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tls_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeFile(const std::string& content) {
    const std::string path = dir_ + "/ca.pem";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(TlsConfig, TrustsEveryParsableCertificateAndSkipsTheRest) {
  const std::string a = makeCertificatePem("ca-a");
  std::string broken = makeCertificatePem("ca-broken");
  broken.replace(broken.find('\n') + 10, 20, "!!!!not base64!!!!!!");
  const std::string b = makeCertificatePem("ca-b");
  auto tls = agent::getTlsConfig(writeFile("comment\n" + a + broken + "junk\n" + b), false);
  ASSERT_TRUE(tls.ok()) << tls.error();
  EXPECT_EQ(agent::trustedCertificateCount(tls->get()), 2);
  EXPECT_EQ(SSL_CTX_get_verify_mode(tls->get()), SSL_VERIFY_PEER);
}

TEST_F(TlsConfig, FileWithoutCertificatesGivesAnEmptyPool) {
  for (const std::string& content : {std::string(), std::string("garbage\0\xff", 9),
                                     std::string("-----BEGIN CERTIFICATE-----\nAAAA")}) {
    auto tls = agent::getTlsConfig(writeFile(content), true);
    ASSERT_TRUE(tls.ok()) << tls.error();
    EXPECT_EQ(agent::trustedCertificateCount(tls->get()), 0);
    EXPECT_EQ(SSL_CTX_get_verify_mode(tls->get()), SSL_VERIFY_NONE);
  }
}

// Runs a TLS handshake between the settings under test and an OpenSSL server presenting
// `server`; true when the client accepted the server.
bool handshake(SSL_CTX* client, const KeyAndCert& server) {
  // The side that aborts the handshake closes its end while the other may still write.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return false;
  }
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(serverCtx, server.cert);
  SSL_CTX_use_PrivateKey(serverCtx, server.key);
  std::thread serverSide([&] {
    SSL* ssl = SSL_new(serverCtx);
    SSL_set_fd(ssl, fds[1]);
    SSL_accept(ssl);  // fails when the client aborts; the client's result is what counts
    SSL_free(ssl);
    close(fds[1]);
  });
  SSL* ssl = SSL_new(client);
  SSL_set_fd(ssl, fds[0]);
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  close(fds[0]);
  serverSide.join();
  SSL_CTX_free(serverCtx);
  return ok;
}

TEST_F(TlsConfig, VerifiesTheServerAgainstThePoolUnlessInsecure) {
  const KeyAndCert server = makeCertificate("cloud");
  const std::string pem = pemOf(server.cert);

  const struct {
    std::string pool;
    bool insecure;
    bool accepted;
  } cases[] = {
      {pem, false, true},
      {makeCertificatePem("other"), false, false},
      {"", false, false},
      {"", true, true},
  };
  for (const auto& c : cases) {
    auto tls = agent::getTlsConfig(writeFile(c.pool), c.insecure);
    ASSERT_TRUE(tls.ok()) << tls.error();
    EXPECT_EQ(handshake(tls->get(), server), c.accepted)
        << "pool size " << c.pool.size() << ", insecure " << c.insecure;
  }
  X509_free(server.cert);
  EVP_PKEY_free(server.key);
}

TEST_F(TlsConfig, UnreadableFileIsTheOnlyError) {
  auto missing = agent::getTlsConfig(dir_ + "/none.pem", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none.pem: No such file or directory");
  auto directory = agent::getTlsConfig(dir_, false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
