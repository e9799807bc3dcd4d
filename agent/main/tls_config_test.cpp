#include "main/tls_config.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

namespace {

// A fresh self-signed certificate in PEM form.
std::string makeCertificatePem(const char* commonName) {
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
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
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

TEST_F(TlsConfig, UnreadableFileIsTheOnlyError) {
  auto missing = agent::getTlsConfig(dir_ + "/none.pem", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none.pem: No such file or directory");
  auto directory = agent::getTlsConfig(dir_, false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
