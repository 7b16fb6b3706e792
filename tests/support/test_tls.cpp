/*
 * Builds a two-level X.509 chain in memory with OpenSSL and points SSL_CERT_FILE at its root. The
 * TestCa constructor makes a key and a self-signed certificate; each issue() call makes a fresh
 * key and signs a leaf for it with the CA's key. Both start from newCert(), then set the issuer,
 * add extensions and sign last. A failed check() surfaces as std::runtime_error. TrustedCa swaps
 * the environment variable and restores it on destruction.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>

namespace tarnwick::test {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

PkeyPtr newKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  check(key != nullptr, "EVP_RSA_gen");
  return key;
}

// The context carries issuer and subject because "hash" and "keyid" are computed from those
// certificates; the subject's public key must already be set. X509_add_ext stores a copy, so the
// extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  return std::string(data, static_cast<size_t>(len));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Shared by CAs and leaves, and atomic so that concurrent calls still draw distinct serials.
std::atomic<long> nextSerial{1000};

}  // namespace

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key.get(), commonName, nextSerial++);
  X509* c = keys_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before issue() runs: the leaf's "keyid" is taken from this identifier.
  addExtension(c, c, NID_subject_key_identifier, "hash");
  // The signature covers the whole body, so any later change would invalidate it. X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(c, keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  certPem_ = certPem(c);
}

TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ips) const {
  PkeyPtr key = newKey();
  X509Ptr cert = newCert(key.get(), dnsNames.empty() ? "test" : dnsNames.front(), nextSerial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "X509_sign");
  return TlsIdentity{certPem(cert.get()) + certPem_, keyPem(key.get())};
}

TrustedCa::TrustedCa(const TestCa& ca) {
  // Copied into a string, since the setenv below may invalidate the pointer from getenv.
  if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
  auto file = dir_.write("ca.pem", ca.certificatePem());
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TrustedCa::~TrustedCa() {
  // An empty optional means the variable was unset before, which differs from set but empty.
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace tarnwick::test
