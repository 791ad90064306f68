// A build without OpenSSL: no TLS, so kvrctl serve listens on loopback only.

#include "dashboard/tls_identity.h"

namespace kvr::dashboard {

bool TlsAvailable() {
  return false;
}

std::optional<TlsFiles> SelfSignedFiles(const std::filesystem::path&, const std::string&,
                                        std::string* error) {
  if (error) *error = "this build of kvrctl serve has no TLS";
  return std::nullopt;
}

std::string CertificateFingerprint(const std::filesystem::path&) {
  return {};
}

}  // namespace kvr::dashboard
