/*
 * Gives the dashboard a self-signed TLS certificate and its key as PEM files, and computes a
 * certificate's SHA-256 fingerprint. SelfSignedFiles returns the pair already in the folder when
 * it can; otherwise it builds key and certificate in memory, turns both into text with Pem and
 * stores them with WritePrivate. Failures in building are gathered in one flag, so nothing is
 * written unless both texts exist.
 */
#include "dashboard/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kvr::dashboard {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Writes `text` to a new file readable by its owner only (replacing an older one).
bool WritePrivate(const std::filesystem::path& path, const std::string& text) {
  // Written beside the target and renamed over it, so a reader never finds a half-written file
  // under the real name.
  const std::filesystem::path aside = path.string() + ".new";
  std::error_code ec;
  // A leftover of an interrupted run would make the exclusive creation below fail.
  std::filesystem::remove(aside, ec);
#ifdef _WIN32
  FILE* f = _wfopen(aside.c_str(), L"wbx");
#else
  // The mode is given at creation, so the key is at no moment readable by others; O_EXCL and
  // O_NOFOLLOW refuse a file or link already under that name.
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  // Without a FILE to own it, the descriptor must be closed here.
  if (fd >= 0 && f == nullptr) ::close(fd);
#endif
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so a full disk may show only here; it comes first in
  // the condition to run even after a short write.
  if (std::fclose(f) != 0 || !ok) {
    std::filesystem::remove(aside, ec);
    return false;
  }
  std::filesystem::rename(aside, path, ec);
  return !ec;
}

std::string Pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  // The data belongs to the BIO and is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

bool TlsAvailable() {
  return true;
}

std::optional<TlsFiles> SelfSignedFiles(const std::filesystem::path& dir,
                                        const std::string& address, std::string* error) {
  TlsFiles files{dir / "dashboard-cert.pem", dir / "dashboard-key.pem"};
  std::error_code ec;
  // A readable certificate is kept, so its fingerprint stays the same from one start to the next.
  if (std::filesystem::exists(files.cert, ec) && std::filesystem::exists(files.key, ec) &&
      !CertificateFingerprint(files.cert).empty()) {
    return files;
  }
  std::filesystem::create_directories(dir, ec);
#ifndef _WIN32
  ::chmod(dir.c_str(), 0700);
#endif
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  bool ok = key && cert;
  if (ok) {
    unsigned char serial[16];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    // The first byte is the highest: clearing its top bit (0xFF becomes 0x7F) keeps the serial
    // positive within 16 bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(cert.get(), 2);
    // Starts an hour back, for clients whose clock is a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kvrctl serve"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "IP:" + address + ",IP:127.0.0.1,DNS:localhost";
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    // The certificate took its own copy, so ours is freed either way.
    X509_EXTENSION_free(ext);
    // Signed last, because the signature covers all fields set above; success returns its length,
    // not 1.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  const std::string key_pem = ok ? Pem([&](BIO* b) {
    // No cipher and no pass phrase: the key is stored unencrypted, and the file's mode limits who
    // reads it.
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  })
                                 : std::string();
  const std::string cert_pem =
      ok ? Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }) : std::string();
  // The key goes first: if a first run fails between the two, no certificate exists and the next
  // call makes both anew.
  if (key_pem.empty() || cert_pem.empty() || !WritePrivate(files.key, key_pem) ||
      !WritePrivate(files.cert, cert_pem)) {
    if (error) *error = "cannot make a TLS certificate in " + dir.string();
    return std::nullopt;
  }
  return files;
}

std::string CertificateFingerprint(const std::filesystem::path& cert_pem) {
  Bio bio(BIO_new_file(cert_pem.string().c_str(), "rb"));
  if (!bio) return {};
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result means no readable certificate, which SelfSignedFiles takes as the sign to make
  // a new one.
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // 32 bytes become 64 digits and 31 colons, 95 characters in all.
    if (i) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace kvr::dashboard
