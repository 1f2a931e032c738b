// The service's certificate and key over OpenSSL: read from PEM files, checked against each
// other, pinned, and made self-signed when the work folder has none.
#include "tls/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/os.h"
#include "common/text.h"

namespace kcd::tls {

namespace {

using common::Error;
using common::Fail;

// A certificate or key file is a few kilobytes; anything this big is not one (or never ends).
constexpr std::size_t kMaxPemBytes = std::size_t{1} << 20;

// The self-signed certificate's life: from a day back (clocks that lag a little still take it)
// for 825 days, the longest some clients accept for a server's certificate.
constexpr int kBackdateDays = 1;
constexpr int kValidDays = 825;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// OpenSSL's errors pile up in a per-thread queue; what one call here leaves there must not be
// read later as the reason of another's failure.
struct ErrorQueueCleaner {
  ErrorQueueCleaner() { ERR_clear_error(); }
  ~ErrorQueueCleaner() { ERR_clear_error(); }
  ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
  ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;
};

// The reason OpenSSL gives for its last failure, for the failures no user can cause.
std::string OpenSslReason() {
  unsigned long err = ERR_peek_last_error();
  if (err == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

Error Internal(const std::string& what) {
  return Error("cannot " + what + ": " + OpenSslReason(), common::ErrorCode::Internal);
}

BioPtr ReadingBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The text written into a fresh memory BIO by write; empty when it failed.
template <typename Write>
std::string PemText(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Called by OpenSSL for an encrypted block, instead of its own prompt on the terminal: the
// service has nobody to ask. asked (a bool) is set.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The certificates of a PEM text, in their order; none when the text holds none.
struct Certificates {
  std::vector<X509Ptr> List;
  bool BrokenBlock = false;  // a certificate block that could not be read
};

Certificates ReadCertificates(std::string_view pem) {
  Certificates out;
  if (pem.size() > kMaxPemBytes) return out;
  BioPtr bio = ReadingBio(pem);
  if (!bio) return out;
  bool asked = false;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, RefusePassphrase, &asked)})
    out.List.push_back(std::move(cert));
  // The loop ends at the end of the text ("no start line") or at a block it could not read.
  unsigned long err = ERR_peek_last_error();
  out.BrokenBlock =
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  return out;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return out;
}

void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }

common::Result<std::string> PinOf(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (size <= 0) return std::unexpected(Internal("encode the certificate's public key"));
  std::unique_ptr<unsigned char, Deleter<FreeOpenSslBytes>> owned(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(der, static_cast<std::size_t>(size), digest, &digestSize, EVP_sha256(), nullptr) !=
      1)
    return std::unexpected(Internal("hash the certificate's public key"));
  return Hex(digest, digestSize);
}

std::string CertificateName(const std::filesystem::path& path) {
  return "the TLS certificate " + path.string();
}
std::string KeyName(const std::filesystem::path& path) { return "the TLS key " + path.string(); }

// The identity of a certificate file's text and its key file's text, checked: certificates
// first, then the key, then that the key is the first certificate's.
common::Result<Identity> IdentityOf(std::string_view certText, std::string_view keyText,
                                    const std::filesystem::path& certPath,
                                    const std::filesystem::path& keyPath) {
  auto invalid = [](std::string message) { return Fail(message, common::ErrorCode::Invalid); };
  Certificates certs = ReadCertificates(certText);
  if (certs.BrokenBlock)
    return invalid(CertificateName(certPath) + " holds a certificate that cannot be read");
  if (certs.List.empty())
    return invalid(CertificateName(certPath) +
                   " holds no PEM certificate (a block \"-----BEGIN CERTIFICATE-----\")");
  BioPtr keyBio = ReadingBio(keyText);
  bool asked = false;
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, RefusePassphrase, &asked)
                    : nullptr);
  if (!key && asked)
    return invalid(KeyName(keyPath) +
                   " is protected by a passphrase, which the service cannot give: store the key "
                   "without one (openssl pkey -in KEY -out PLAIN-KEY)");
  if (!key)
    return invalid(KeyName(keyPath) +
                   " holds no PEM private key (a block such as \"-----BEGIN PRIVATE KEY-----\")");
  X509* leaf = certs.List.front().get();
  if (X509_check_private_key(leaf, key.get()) != 1)
    return invalid(KeyName(keyPath) + " is not the key of " + CertificateName(certPath) +
                   " (it belongs to another certificate)");

  Identity id;
  for (const X509Ptr& cert : certs.List) {
    std::string pem = PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    if (pem.empty()) return std::unexpected(Internal("write the certificate as PEM"));
    id.CertificatePem += pem;
  }
  id.KeyPem = PemText([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (id.KeyPem.empty()) return std::unexpected(Internal("write the key as PEM"));
  auto pin = PinOf(leaf);
  if (!pin) return std::unexpected(pin.error());
  id.Pin = std::move(*pin);
  id.CertificatePath = certPath.string();
  id.KeyPath = keyPath.string();
  return id;
}

common::Result<std::string> ReadPemFile(const std::filesystem::path& path,
                                        const std::string& name) {
  auto text = common::ReadFileAtMost(path, kMaxPemBytes);
  if (!text) return std::unexpected(Error::Wrap("cannot read " + name, text.error()));
  return text;
}

common::Result<Identity> LoadIdentity(const std::filesystem::path& certPath,
                                      const std::filesystem::path& keyPath) {
  auto certText = ReadPemFile(certPath, CertificateName(certPath));
  if (!certText) return std::unexpected(certText.error());
  auto keyText = ReadPemFile(keyPath, KeyName(keyPath));
  if (!keyText) return std::unexpected(keyText.error());
  return IdentityOf(*certText, *keyText, certPath, keyPath);
}

// A name a certificate can carry as a DNS subject alternative name.
bool IsDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (!common::IsAsciiAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool IsIpv4Address(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Adds a name of the given type to names, which takes value (freed on failure).
bool AddName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = value ? GENERAL_NAME_new() : nullptr;
  if (!name) {
    ASN1_STRING_free(value);
    return false;
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) > 0) return true;
  GENERAL_NAME_free(name);
  return false;
}

// The subject alternative names: hostName (when it is a DNS name), localhost, each address
// and 127.0.0.1, each once.
[[nodiscard]] common::Status AddAlternativeNames(X509* cert, const std::string& hostName,
                                                 const std::vector<std::string>& ipv4Addresses) {
  std::vector<std::string> dns = {"localhost"};
  if (IsDnsName(hostName) && hostName != "localhost") dns.insert(dns.begin(), hostName);
  std::vector<std::string> ips;
  for (const std::string& ip : ipv4Addresses)
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  if (std::find(ips.begin(), ips.end(), "127.0.0.1") == ips.end()) ips.push_back("127.0.0.1");

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return Internal("list the certificate's names");
  for (const std::string& name : dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text && ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      text = nullptr;
    }
    if (!AddName(names.get(), GEN_DNS, text)) return Internal("name the certificate " + name);
  }
  for (const std::string& ip : ips)
    if (!AddName(names.get(), GEN_IPADD, a2i_IPADDRESS(ip.c_str())))
      return Internal("name the certificate " + ip);
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Internal("add the certificate's names");
  return {};
}

// A TLS server's certificate, not a CA's.
[[nodiscard]] common::Status AddServerExtensions(X509* cert) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
      return Internal(std::string("add the extension ") + OBJ_nid2sn(nid));
  }
  return {};
}

struct PemPair {
  std::string Certificate;
  std::string Key;
};

// A self-signed ECDSA P-256 certificate for hostName and the addresses, and its key.
common::Result<PemPair> MakeSelfSigned(const std::string& hostName,
                                       const std::vector<std::string>& ipv4Addresses) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(Internal("make an ECDSA P-256 key"));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return std::unexpected(Internal("make a certificate"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return std::unexpected(Internal("draw a serial number"));
  BignumPtr serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serialNumber || !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(Internal("set the serial number"));

  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), -kBackdateDays, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays - kBackdateDays, 0, &now))
    return std::unexpected(Internal("set the validity"));

  // A common name longer than 64 characters is not allowed.
  const std::string commonName =
      IsDnsName(hostName) && hostName.size() <= 64 ? hostName : std::string("localhost");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return std::unexpected(Internal("name the certificate"));
  if (common::Status s = AddServerExtensions(cert.get()); !s.Ok()) return std::unexpected(s.Err());
  if (common::Status s = AddAlternativeNames(cert.get(), hostName, ipv4Addresses); !s.Ok())
    return std::unexpected(s.Err());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(Internal("sign the certificate"));

  PemPair pair;
  pair.Certificate = PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  pair.Key = PemText([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (pair.Certificate.empty() || pair.Key.empty())
    return std::unexpected(Internal("write the certificate and key as PEM"));
  return pair;
}

// Whether anything (a file, a folder, a dangling link) stands at path.
bool Present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Makes the self-signed pair and writes it: the key first, so that a certificate on disk
// always has its key beside it. When the certificate cannot be written the key goes again.
common::Result<Identity> MakeIdentity(const std::filesystem::path& certPath,
                                      const std::filesystem::path& keyPath,
                                      const std::string& hostName,
                                      const std::vector<std::string>& ipv4Addresses) {
  auto made = MakeSelfSigned(hostName, ipv4Addresses);
  if (!made) return std::unexpected(made.error());
  auto id = IdentityOf(made->Certificate, made->Key, certPath, keyPath);
  if (!id) return id;
  if (common::Status s = common::WriteFileAtomically(keyPath, made->Key, 0600); !s.Ok())
    return std::unexpected(Error::Wrap("cannot write " + KeyName(keyPath), s.Err()));
  if (common::Status s = common::WriteFileAtomically(certPath, made->Certificate, 0644); !s.Ok()) {
    std::error_code ec;
    std::filesystem::remove(keyPath, ec);
    return std::unexpected(Error::Wrap("cannot write " + CertificateName(certPath), s.Err()));
  }
  id->Made = true;
  return id;
}

}  // namespace

common::Result<Identity> LoadOrMakeIdentity(const config::Server& server,
                                            const std::filesystem::path& workDir,
                                            const std::string& hostName,
                                            const std::vector<std::string>& ipv4Addresses) {
  ErrorQueueCleaner cleaner;
  for (const std::string& ip : ipv4Addresses)
    if (!IsIpv4Address(ip))
      return Fail("cannot name the TLS certificate: \"" + ip + "\" is not an IPv4 address",
                  common::ErrorCode::Invalid);
  // A path relative to the work folder is joined to it; an absolute one stays as it is.
  if (server.TlsCert && server.TlsKey)
    return LoadIdentity(workDir / *server.TlsCert, workDir / *server.TlsKey);

  const std::filesystem::path certPath = workDir / kCertificateFileName;
  const std::filesystem::path keyPath = workDir / kKeyFileName;
  const bool cert = Present(certPath), key = Present(keyPath);
  if (cert && key) return LoadIdentity(certPath, keyPath);
  if (!cert && !key) return MakeIdentity(certPath, keyPath, hostName, ipv4Addresses);
  // One alone: what a user put there is not overwritten.
  const std::filesystem::path& there = cert ? certPath : keyPath;
  const std::filesystem::path& missing = cert ? keyPath : certPath;
  return Fail((cert ? KeyName(missing) : CertificateName(missing)) + " is missing, while " +
                  (cert ? CertificateName(there) : KeyName(there)) +
                  " is there: put it back, or remove " + there.string() +
                  " to have a new pair made",
              common::ErrorCode::NotFound);
}

common::Result<std::string> PinOfCertificate(std::string_view pem) {
  ErrorQueueCleaner cleaner;
  Certificates certs = ReadCertificates(pem);
  if (certs.List.empty()) return Fail("no PEM certificate", common::ErrorCode::Invalid);
  return PinOf(certs.List.front().get());
}

}  // namespace kcd::tls
