#pragma once
// The dashboard's TLS certificate: one the user gives (PEM files), or one the server makes for
// itself and keeps, readable by the user only, in the configuration directory. Users check it by
// its SHA-256 fingerprint, which the server prints with its address.

#include <filesystem>
#include <optional>
#include <string>

namespace kvr::dashboard {

// Whether this build serves TLS at all (OpenSSL); without it the functions below fail.
bool TlsAvailable();

struct TlsFiles {
  std::filesystem::path cert;  // PEM: the certificate (and any chain after it)
  std::filesystem::path key;   // PEM: its private key
};

// The certificate and key kept in `dir` (dashboard-cert.pem, dashboard-key.pem), made first when
// they are missing: an EC P-256 key and a self-signed certificate for `address` (IPv4 text),
// valid ten years. The key is written 0600 in a directory made 0700.
std::optional<TlsFiles> SelfSignedFiles(const std::filesystem::path& dir,
                                        const std::string& address, std::string* error);

// "AB:CD:..." of the SHA-256 of the certificate's DER bytes, or empty when it cannot be read.
std::string CertificateFingerprint(const std::filesystem::path& cert_pem);

}  // namespace kvr::dashboard
