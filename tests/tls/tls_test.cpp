// The service's TLS identity on real files in a temporary folder, checked with the openssl
// command line (as a user would check the pin) and with OpenSSL itself where the command line
// gives no plain answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "tls/tls.h"

namespace kcd::tls {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using config::testing::ReadFile;
using config::testing::TempDir;
using config::testing::WriteFile;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every entry under dir with its bytes (a folder or a link as a mark of its own), to show
// that nothing was written, replaced or left behind.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "folder";
    else
      out[name] = ReadFile(e.path());
  }
  return out;
}

// The standard output of a shell command, which must succeed.
std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  int status = ::pclose(pipe.release());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

config::Server TlsOn() {
  return config::Server{.Port = 12345, .Host = "0.0.0.0", .TlsPort = 12346};
}

config::Server TlsOnWithFiles(std::string cert, std::string key) {
  config::Server server = TlsOn();
  server.TlsCert = std::move(cert);
  server.TlsKey = std::move(key);
  return server;
}

const std::vector<std::string> kAddresses = {"192.168.1.50", "10.0.0.7"};

common::Result<Identity> Load(const fs::path& dir, const config::Server& server = TlsOn()) {
  return LoadOrMakeIdentity(server, dir, "till-07", kAddresses);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ParseCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

class MadeFiles : public ::testing::TestWithParam<mode_t> {};

TEST_P(MadeFiles, AreWrittenOnceWithTheirModesAndReusedAfter) {
  Umask umask(GetParam());
  TempDir dir;
  const fs::path cert = dir.path() / "tls-cert.pem", key = dir.path() / "tls-key.pem";
  auto made = Load(dir.path());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->Made);
  EXPECT_EQ(made->CertificatePath, cert.string());
  EXPECT_EQ(made->KeyPath, key.string());
  EXPECT_THAT(made->Pin, MatchesRegex("[0-9a-f]{64}"));
  // The two files and nothing else (no temporary file left), with their modes.
  const auto files = Snapshot(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("tls-cert.pem"), made->CertificatePem);
  EXPECT_EQ(files.at("tls-key.pem"), made->KeyPem);
  EXPECT_THAT(made->CertificatePem, HasSubstr("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(made->KeyPem, HasSubstr("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(ModeOf(cert), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);

  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto again = Load(dir.path());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->Made);
    EXPECT_EQ(again->Pin, made->Pin);
    EXPECT_EQ(again->CertificatePem, made->CertificatePem);
    EXPECT_EQ(again->KeyPem, made->KeyPem);
    EXPECT_EQ(Snapshot(dir.path()), files);
    EXPECT_EQ(ModeOf(key), 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, MadeFiles, ::testing::Values(mode_t{0}, mode_t{022}),
                         [](const ::testing::TestParamInfo<mode_t>& i) {
                           return i.param == 0 ? std::string("Umask000") : "Umask022";
                         });

TEST(MadeIdentity, ACertificateThatCannotBeWrittenTakesItsKeyWithIt) {
  TempDir dir;
  // The child may write at most 400 bytes to a file: enough for the key (about 240), not for
  // the certificate, whose write fails with EFBIG (SIGXFSZ ignored).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{400, 400};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto id = Load(dir.path());
    if (id) ::_exit(1);
    const std::string want = "cannot write the TLS certificate " +
                             (dir.path() / "tls-cert.pem").string() +
                             ": writing: " + std::strerror(EFBIG);
    ::_exit(id.error().Message() == want ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error, 3: setrlimit failed";
  EXPECT_TRUE(Snapshot(dir.path()).empty()) << "neither the key nor a temporary file stays";
  // So the next start makes a new pair rather than refusing a key without its certificate.
  auto next = Load(dir.path());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->Made);
}

TEST(MadeIdentity, PinIsWhatOpenSslPrintsForTheCertificate) {
  TempDir dir;
  auto made = Load(dir.path());
  ASSERT_TRUE(made) << made.error().Message();
  const std::string cert = (dir.path() / "tls-cert.pem").string();
  const std::string out = Shell("openssl x509 -in '" + cert +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | "
                                "openssl dgst -sha256");
  // "SHA2-256(stdin)= <hex>" (the label differs between versions).
  ASSERT_NE(out.find("= "), std::string::npos) << out;
  EXPECT_EQ(made->Pin + "\n", out.substr(out.find("= ") + 2));
  auto pin = PinOfCertificate(made->CertificatePem);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(*pin, made->Pin);
  EXPECT_FALSE(PinOfCertificate(made->KeyPem));
  EXPECT_FALSE(PinOfCertificate(""));
}

TEST(MadeIdentity, IsASelfSignedP256ServerCertificateFromADayAgoFor825Days) {
  TempDir dir;
  const std::time_t before = std::time(nullptr);
  auto made = Load(dir.path());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string text = Shell("openssl x509 -in '" + (dir.path() / "tls-cert.pem").string() +
                                 "' -noout -text -ext basicConstraints,keyUsage,extendedKeyUsage");
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = till-07\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = till-07\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n    CA:FALSE\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n    Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"));
  // Signed by its own key.
  Shell("openssl verify -CAfile '" + (dir.path() / "tls-cert.pem").string() + "' '" +
        (dir.path() / "tls-cert.pem").string() + "'");

  X509Ptr cert = ParseCertificate(made->CertificatePem);
  ASSERT_TRUE(cert);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days, 825);
  EXPECT_EQ(seconds, 0);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> dayAgo(nullptr, ASN1_TIME_free);
  for (std::time_t now : {before, after}) {
    dayAgo.reset(ASN1_TIME_adj(nullptr, now, -1, 0));
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), dayAgo.get()), 1);
    EXPECT_EQ(days, 0);
    EXPECT_LE(std::abs(seconds), after - before + 1);
  }
  // Serial numbers of 16 random bytes: two certificates never share one.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_GE(ASN1_STRING_length(serial), 14);
  EXPECT_LE(ASN1_STRING_length(serial), 16);
  TempDir other;
  auto second = Load(other.path());
  ASSERT_TRUE(second) << second.error().Message();
  X509Ptr secondCert = ParseCertificate(second->CertificatePem);
  ASSERT_TRUE(secondCert);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(secondCert.get())), 0);
  EXPECT_NE(second->Pin, made->Pin);
}

struct NamesCase {
  const char* name;
  std::string hostName;
  std::vector<std::string> addresses;
  std::string subjectAltName;  // as openssl x509 -ext subjectAltName prints it
  std::string commonName;
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }
};

class MadeNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(MadeNames, HoldTheHostLocalhostEachAddressAndTheLoopback) {
  const NamesCase& tc = GetParam();
  TempDir dir;
  auto made = LoadOrMakeIdentity(TlsOn(), dir.path(), tc.hostName, tc.addresses);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string cert = (dir.path() / "tls-cert.pem").string();
  EXPECT_EQ(Shell("openssl x509 -in '" + cert + "' -noout -ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n    " + tc.subjectAltName + "\n");
  EXPECT_EQ(Shell("openssl x509 -in '" + cert + "' -noout -subject"),
            "subject=CN = " + tc.commonName + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MadeNames,
    ::testing::Values(
        NamesCase{"HostAndTwoAddresses",
                  "till-07",
                  {"192.168.1.50", "10.0.0.7"},
                  "DNS:till-07, DNS:localhost, IP Address:192.168.1.50, IP Address:10.0.0.7, "
                  "IP Address:127.0.0.1",
                  "till-07"},
        NamesCase{"NoAddress",
                  "till-07.shop-12.lan",
                  {},
                  "DNS:till-07.shop-12.lan, DNS:localhost, IP Address:127.0.0.1",
                  "till-07.shop-12.lan"},
        NamesCase{"EachNameOnce",
                  "localhost",
                  {"127.0.0.1", "10.0.0.7", "10.0.0.7"},
                  "DNS:localhost, IP Address:127.0.0.1, IP Address:10.0.0.7",
                  "localhost"},
        NamesCase{"NoHostName",
                  "",
                  {"10.0.0.7"},
                  "DNS:localhost, IP Address:10.0.0.7, IP Address:127.0.0.1",
                  "localhost"},
        NamesCase{"HostNameThatIsNoDnsName",
                  "till, 07",
                  {},
                  "DNS:localhost, IP Address:127.0.0.1",
                  "localhost"}),
    [](const ::testing::TestParamInfo<NamesCase>& i) { return std::string(i.param.name); });

// A pair made once for the tests that need files of their own: a good one and another one
// (whose key does not match the first's certificate).
struct Pair {
  std::string Certificate, Key, Pin;
};

class Pairs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (Pair* pair : {&good_, &other_}) {
      TempDir dir;
      auto made = Load(dir.path());
      ASSERT_TRUE(made) << made.error().Message();
      *pair = Pair{made->CertificatePem, made->KeyPem, made->Pin};
    }
    // The good key, encrypted with a passphrase.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(good_.Key.data(), static_cast<int>(good_.Key.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    static const char kPassphrase[] = "secret";
    ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>(kPassphrase), 6,
                                       nullptr, nullptr),
              1);
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    encryptedKey_.assign(data, static_cast<size_t>(size));
  }
  static Pair good_, other_;
  static std::string encryptedKey_;
};
Pair Pairs::good_, Pairs::other_;
std::string Pairs::encryptedKey_;

// What a case puts in the work folder under each name: one of these, or the text itself.
const std::string kGoodCertificate = "<good certificate>", kGoodKey = "<good key>",
                  kOtherKey = "<other key>", kEncryptedKey = "<good key, encrypted>",
                  kFolder = "<folder>", kLinkPrefix = "<link to ";

struct FailureCase {
  const char* name;
  std::map<std::string, std::string> files;
  bool given;                        // tls_cert c.pem and tls_key k.pem (else the default files)
  std::vector<std::string> message;  // parts of the error, "DIR" standing for the work folder
  std::vector<std::string> addresses = kAddresses;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class Failures : public Pairs, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void PutFiles(const fs::path& dir) {
    const std::map<std::string, std::string> texts = {{kGoodCertificate, good_.Certificate},
                                                      {kGoodKey, good_.Key},
                                                      {kOtherKey, other_.Key},
                                                      {kEncryptedKey, encryptedKey_}};
    for (const auto& [name, what] : GetParam().files) {
      if (what == kFolder)
        fs::create_directory(dir / name);
      else if (what.starts_with(kLinkPrefix))
        fs::create_symlink(what.substr(kLinkPrefix.size(), what.size() - kLinkPrefix.size() - 1),
                           dir / name);
      else
        WriteFile(dir / name, texts.contains(what) ? texts.at(what) : what);
    }
  }
};

TEST_P(Failures, NameTheFileAndLeaveEveryFileAsItWas) {
  const FailureCase& tc = GetParam();
  TempDir dir;
  PutFiles(dir.path());
  const auto before = Snapshot(dir.path());
  auto id = LoadOrMakeIdentity(tc.given ? TlsOnWithFiles("c.pem", "k.pem") : TlsOn(), dir.path(),
                               "till-07", tc.addresses);
  ASSERT_FALSE(id) << "expected an error";
  for (std::string part : tc.message) {
    for (size_t at; (at = part.find("DIR")) != std::string::npos;)
      part.replace(at, 3, dir.path().string());
    EXPECT_THAT(id.error().Message(), HasSubstr(part));
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

const char kBrokenBlock[] = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"GivenCertificateMissing",
                    {{"k.pem", kGoodKey}},
                    true,
                    {"cannot read the TLS certificate DIR/c.pem: No such file or directory"}},
        FailureCase{"GivenKeyMissing",
                    {{"c.pem", kGoodCertificate}},
                    true,
                    {"cannot read the TLS key DIR/k.pem: No such file or directory"}},
        FailureCase{"GivenCertificateIsAFolder",
                    {{"c.pem", kFolder}, {"k.pem", kGoodKey}},
                    true,
                    {"cannot read the TLS certificate DIR/c.pem: Is a directory"}},
        FailureCase{"GivenKeyNeverEnds",
                    {{"c.pem", kGoodCertificate}, {"k.pem", kLinkPrefix + "/dev/zero>"}},
                    true,
                    {"cannot read the TLS key DIR/k.pem: larger than 1 MiB"}},
        FailureCase{"GivenCertificateIsNoPem",
                    {{"c.pem", "not a certificate\n"}, {"k.pem", kGoodKey}},
                    true,
                    {"the TLS certificate DIR/c.pem holds no PEM certificate"}},
        FailureCase{"GivenCertificateIsAKey",
                    {{"c.pem", kGoodKey}, {"k.pem", kGoodKey}},
                    true,
                    {"the TLS certificate DIR/c.pem holds no PEM certificate"}},
        FailureCase{"GivenCertificateBroken",
                    {{"c.pem", kBrokenBlock}, {"k.pem", kGoodKey}},
                    true,
                    {"the TLS certificate DIR/c.pem holds a certificate that cannot be read"}},
        FailureCase{"GivenKeyIsACertificate",
                    {{"c.pem", kGoodCertificate}, {"k.pem", kGoodCertificate}},
                    true,
                    {"the TLS key DIR/k.pem holds no PEM private key"}},
        FailureCase{"GivenKeyWithAPassphrase",
                    {{"c.pem", kGoodCertificate}, {"k.pem", kEncryptedKey}},
                    true,
                    {"the TLS key DIR/k.pem is protected by a passphrase"}},
        FailureCase{"GivenKeyOfAnotherCertificate",
                    {{"c.pem", kGoodCertificate}, {"k.pem", kOtherKey}},
                    true,
                    {"the TLS key DIR/k.pem is not the key of the TLS certificate DIR/c.pem"}},
        FailureCase{"DefaultKeyAlone",
                    {{"tls-key.pem", kGoodKey}},
                    false,
                    {"the TLS certificate DIR/tls-cert.pem is missing, while the TLS key "
                     "DIR/tls-key.pem is there"}},
        FailureCase{"DefaultCertificateAlone",
                    {{"tls-cert.pem", kGoodCertificate}},
                    false,
                    {"the TLS key DIR/tls-key.pem is missing, while the TLS certificate "
                     "DIR/tls-cert.pem is there"}},
        FailureCase{"DefaultKeyIsADanglingLink",
                    {{"tls-cert.pem", kGoodCertificate}, {"tls-key.pem", kLinkPrefix + "gone>"}},
                    false,
                    {"cannot read the TLS key DIR/tls-key.pem: No such file or directory"}},
        FailureCase{"DefaultKeyOfAnotherCertificate",
                    {{"tls-cert.pem", kGoodCertificate}, {"tls-key.pem", kOtherKey}},
                    false,
                    {"the TLS key DIR/tls-key.pem is not the key of the TLS certificate "
                     "DIR/tls-cert.pem"}},
        FailureCase{"DefaultCertificateEmpty",
                    {{"tls-cert.pem", ""}, {"tls-key.pem", kGoodKey}},
                    false,
                    {"the TLS certificate DIR/tls-cert.pem holds no PEM certificate"}},
        FailureCase{"AnAddressThatIsNoIpv4Address",
                    {},
                    false,
                    {"\"fe80::1\" is not an IPv4 address"},
                    {"10.0.0.7", "fe80::1"}}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(Pairs, GivenFilesRelativeToTheWorkFolderOrAbsoluteAreReadAndNothingIsMade) {
  TempDir work, elsewhere;
  fs::create_directory(work.path() / "certs");
  // A chain after the service's own certificate, and text around the blocks, as files made by
  // other tools hold them.
  WriteFile(work.path() / "certs" / "till.pem",
            "subject=CN = till-07\n" + good_.Certificate + "\nissuer\n" + other_.Certificate);
  WriteFile(work.path() / "certs" / "till.key", "# the key\n" + good_.Key);
  WriteFile(elsewhere.path() / "till.pem", good_.Certificate);
  WriteFile(elsewhere.path() / "till.key", good_.Key);
  const struct {
    std::string cert, key;
    fs::path certPath, keyPath;
    std::string certificatePem;
  } cases[] = {
      {"certs/till.pem", "certs/till.key", work.path() / "certs" / "till.pem",
       work.path() / "certs" / "till.key", good_.Certificate + other_.Certificate},
      {(elsewhere.path() / "till.pem").string(), (elsewhere.path() / "till.key").string(),
       elsewhere.path() / "till.pem", elsewhere.path() / "till.key", good_.Certificate},
  };
  const auto workFiles = Snapshot(work.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    auto id = Load(work.path(), TlsOnWithFiles(c.cert, c.key));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_FALSE(id->Made);
    EXPECT_EQ(id->Pin, good_.Pin);
    EXPECT_EQ(id->CertificatePem, c.certificatePem);
    EXPECT_EQ(id->KeyPem, good_.Key);
    EXPECT_EQ(id->CertificatePath, c.certPath.string());
    EXPECT_EQ(id->KeyPath, c.keyPath.string());
    EXPECT_EQ(Snapshot(work.path()), workFiles);
  }
}

}  // namespace
}  // namespace kcd::tls
