/*
 * Creates development certificates with OpenSSL. NewKey makes P-256 keys, NewCert builds and signs
 * one X.509 certificate, and ToPem turns certificates and keys into PEM text. An Authority holds a
 * CA key and certificate inside Keys and renders both to PEM once, when Create or FromPem builds
 * it; IssueServer then signs a fresh server key with that pair. WriteText stores the PEM texts,
 * and every OpenSSL failure becomes a std::runtime_error through Check.
 */
#include "devcert/devcert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace vellarena::devcert {
namespace {

// The free function is a template argument, so each unique_ptr alias below gets a stateless
// deleter and stores no function pointer beside the object.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Clears the OpenSSL error queue before throwing, so the errors this failure left are not picked
// up by later OpenSSL calls on the same thread.
void Check(bool ok, const char* what) {
  if (ok) return;
  ERR_clear_error();
  throw std::runtime_error(std::string("devcert: ") + what);
}

PKey NewKey() {
  PKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

// Builds and signs one certificate. `issuer` null: self-signed with `subjectKey`.
Cert NewCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
             int days, const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  Check(cert != nullptr, "out of memory");
  X509* c = cert.get();
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "no random bytes");
  // Clearing the top bit keeps the 128-bit value positive once it is stored as an ASN.1 INTEGER.
  serial[0] &= 0x7f;  // a positive serial number
  Bignum number(BN_bin2bn(serial, sizeof serial, nullptr));
  Check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(c)) != nullptr,
        "serial number");
  Check(X509_set_version(c, X509_VERSION_3) == 1, "version");
  Check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "validity");
  Check(X509_time_adj_ex(X509_getm_notAfter(c), days, 0, nullptr) != nullptr, "validity");
  Check(X509_set_pubkey(c, subjectKey) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  const auto* organisation = reinterpret_cast<const unsigned char*>("vellarena development");
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, organisation, -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1,
        "subject name");
  Check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer certificate goes into the context so that "keyid:always" can take its subject key
  // identifier; the public key is already set, which the "hash" subject key identifier needs.
  X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    Check(ext && X509_add_ext(c, ext.get(), -1) == 1, "certificate extension");
  }
  // Signing comes last because any later change to the certificate would void the signature;
  // without an issuer key the subject key signs its own certificate.
  Check(X509_sign(c, issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string ToPem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(bio && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // The pointer aims into the BIO's own buffer, so the string copies it before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string CertPem(X509* cert) {
  return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

struct Authority::Keys {
  PKey key;
  Cert cert;
};

Authority::Authority(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {
  // pem_ is filled once here, and pem() returns this copy without calling OpenSSL again.
  pem_ = {CertPem(keys_->cert.get()), KeyPem(keys_->key.get())};
}
// Defaulted here, not in the header, because unique_ptr<Keys> can only destroy Keys where its type
// is complete.
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;
Authority::~Authority() = default;

Authority Authority::Create(const std::string& commonName, int days) {
  auto keys = std::make_unique<Keys>();
  keys->key = NewKey();
  keys->cert = NewCert(keys->key.get(), commonName, nullptr, nullptr, days,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  return Authority(std::move(keys));
}

Authority Authority::FromPem(const KeyPair& pem) {
  auto keys = std::make_unique<Keys>();
  Bio certBio(BIO_new_mem_buf(pem.certPem.data(), static_cast<int>(pem.certPem.size())));
  Bio keyBio(BIO_new_mem_buf(pem.keyPem.data(), static_cast<int>(pem.keyPem.size())));
  Check(certBio && keyBio, "out of memory");
  keys->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  keys->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // X509_check_private_key rejects a key that does not match the certificate's public key, so a
  // mismatched pair fails here and not later at signing.
  Check(keys->cert && keys->key && X509_check_private_key(keys->cert.get(), keys->key.get()) == 1,
        "not a certificate with its private key");
  return Authority(std::move(keys));
}

KeyPair Authority::IssueServer(const std::vector<std::string>& extraNames, int days) const {
  std::string altNames = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& name : extraNames) {
    const bool ip = IsIpLiteral(name);
    // Commas and colons would split the OpenSSL configuration string into extra entries, so such
    // names, whitespace and empty names throw.
    Check(ip || (!name.empty() && name.find_first_of(",: \t\r\n") == std::string::npos),
          "unusable subject name");
    altNames += (ip ? ",IP:" : ",DNS:") + name;
  }
  PKey key = NewKey();
  Cert cert = NewCert(key.get(), "localhost", keys_->cert.get(), keys_->key.get(), days,
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"},
                       {NID_subject_alt_name, altNames}});
  return {CertPem(cert.get()), KeyPem(key.get())};
}

void WriteText(const std::filesystem::path& path, const std::string& text, bool secret) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) throw std::runtime_error("devcert: cannot create " + path.string());
  if (secret) ::fchmod(fd, 0600);  // an older file keeps its mode through O_TRUNC
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A zero-byte write also counts as failure, which ends the loop instead of retrying forever; a
    // short write simply continues from `done`.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("devcert: cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error too, so its result is checked as well.
  if (::close(fd) != 0) throw std::runtime_error("devcert: cannot write " + path.string());
}

void WriteFiles(const KeyPair& pair, const std::filesystem::path& dir, const std::string& stem) {
  WriteText(dir / (stem + ".pem"), pair.certPem);
  WriteText(dir / (stem + ".key"), pair.keyPem, true);
}

}  // namespace vellarena::devcert
