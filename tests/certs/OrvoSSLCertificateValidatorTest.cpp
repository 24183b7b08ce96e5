#include "certs/OrvoSSLCertificateValidator.h"

#include "certs/CertFileUtils.h"
#include "certs/OrvoSSLPrivateKey.h"
#include "certs/StoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>

namespace orvo {
namespace {

using test::KeyFormat;
using test::PasswordScript;
using test::TempDir;
using test::TestPki;
using Request = PasswordScript::Request;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Text search ------------------------------------------------------------

struct ScanCase {
  const char* name;
  std::string content;
  std::string pattern;
  bool caseSensitive;
  bool expected;
};

class ScanFileTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanFileTest, FindsPatternInSomeLine) {
  const TempDir dir;
  test::writeFile(dir / "file.txt", GetParam().content);
  EXPECT_EQ(TOrvoSSLCertificateValidator::ScanFile((dir / "file.txt").string(), GetParam().pattern,
                                                   GetParam().caseSensitive),
            GetParam().expected);
}

// "BEGIN" in UTF-16 without its byte-order mark, little and big endian.
const std::string kUtf16LeBegin{"\xFF\xFE"
                                "B\0E\0G\0I\0N\0\r\0\n\0",
                                14};
const std::string kUtf16BeBegin{"\xFE\xFF"
                                "\0B\0E\0G\0I\0N\0\n",
                                14};

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFileTest,
    ::testing::Values(
        ScanCase{"LowerCaseContentAnyCase", "x\n-----begin certificate-----\n", "BEGIN CERTIFICATE",
                 false, true},
        ScanCase{"LowerCasePattern", "-----BEGIN CERTIFICATE-----", "begin certificate", false,
                 true},
        ScanCase{"CaseSensitiveMismatch", "begin certificate", "BEGIN CERTIFICATE", true, false},
        ScanCase{"CaseSensitiveMatch", "a\r\nBEGIN CERTIFICATE\r\n", "BEGIN CERTIFICATE", true,
                 true},
        ScanCase{"MidLine", "# ENCRYPTED in a comment", "encrypted", false, true},
        ScanCase{"CrOnlyLineEnds", "first\rsecond line\rthird", "SECOND LINE", false, true},
        ScanCase{"PatternAcrossLineEnd", "BEGIN\nCERTIFICATE", "BEGIN\nCERTIFICATE", false, false},
        ScanCase{"Utf8ByteOrderMark",
                 "\xEF\xBB\xBF"
                 "BEGIN",
                 "begin", false, true},
        ScanCase{"Utf16LittleEndian", kUtf16LeBegin, "BEGIN", true, true},
        ScanCase{"Utf16BigEndian", kUtf16BeBegin, "begin", false, true},
        ScanCase{"NonAsciiNotUpperCased", "\xC3\xA4rger", "\xC3\x84RGER", false, false},
        ScanCase{"EmptyFile", "", "BEGIN", false, false},
        ScanCase{"Absent", "nothing to see\n", "BEGIN", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanFile, MissingFileThrows) {
  const TempDir dir;
  EXPECT_THROW(
      (void)TOrvoSSLCertificateValidator::ScanFile((dir / "missing.txt").string(), "x", false),
      EFileError);
}

// A FIFO named like a key or certificate file used to block the window, and a
// 4 GB "*.key" file was read whole: both are now no such file, at once.
TEST(ScanFile, FifoAndHugeFilesAreNoCertificateOrKeyFiles) {
  const TempDir dir;
  const auto fifo = dir / "pipe.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(TOrvoSSLCertificateValidator::IsKeyFile(fifo.string()));
  const auto fifoText = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifoText.c_str(), 0600), 0);
  EXPECT_FALSE(TOrvoSSLCertificateValidator::IsCertificateFile(fifoText.string()));
  const auto huge = dir / "huge.key";
  test::writeFile(huge, "-----BEGIN PRIVATE KEY-----\n");
  std::filesystem::resize_file(huge, std::uintmax_t{4} << 30); // sparse
  EXPECT_FALSE(TOrvoSSLCertificateValidator::IsKeyFile(huge.string()));
}

// ---- File recognition --------------------------------------------------------

struct FileCase {
  const char* name;
  std::string fileName;
  std::string content;
  bool certificate;
  bool key;
};

class FileTestTest : public ::testing::TestWithParam<FileCase> {};

const std::string kKeyBlock =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
const std::string kCertBlock = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST_P(FileTestTest, RecognisesByExtensionAndContent) {
  const TempDir dir;
  const std::string path = (dir / GetParam().fileName).string();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::writeFile(path, GetParam().content);
  EXPECT_EQ(TOrvoSSLCertificateValidator::IsCertificateFile(path), GetParam().certificate);
  EXPECT_EQ(TOrvoSSLCertificateValidator::IsKeyFile(path), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileTestTest,
    ::testing::Values(
        FileCase{"CerAnyContent", "cert.CER", "junk", true, false},
        FileCase{"P7cAnyContent", "chain.P7C", "", true, false},
        FileCase{"CrtLowerCase", "server.crt", kCertBlock, true, false},
        FileCase{"CertExtension", "server.cert", "x", true, false},
        FileCase{"DerPfxP12P7b", "a.der", "x", true, false},
        FileCase{"Pfx", "a.pfx", "x", true, false}, FileCase{"P12", "a.p12", "x", true, false},
        FileCase{"P7b", "a.p7b", "x", true, false},
        FileCase{"PemWithKeyIsBoth", "privkey.pem", kKeyBlock, true, true},
        FileCase{"TxtWithCertificate", "bundle.txt", "text\n" + kCertBlock, true, false},
        FileCase{"TxtLowerCaseMarker", "bundle.txt", "-----begin certificate-----", true, false},
        FileCase{"TxtWithoutCertificate", "bundle.txt", "no certificate here", false, false},
        FileCase{"PemxNotCertificate", "a.pemx", kKeyBlock, false, true},
        FileCase{"BakNeither", "key.pem.bak", kKeyBlock, false, false},
        FileCase{"KeyInNotes", "notes.txt", kKeyBlock, false, true},
        FileCase{"Pkcs8Marker", "server.key", "-----BEGIN PRIVATE KEY-----", false, true},
        FileCase{"EncryptedMarker", "server.mykey", "-----BEGIN ENCRYPTED PRIVATE KEY-----", false,
                 true},
        FileCase{"EcKeyMarker", "ec.key", "-----BEGIN EC PRIVATE KEY-----", false, true},
        FileCase{"PublicKeyIsNoKeyFile", "server.key", "-----BEGIN PUBLIC KEY-----", false, false},
        FileCase{"OpenSshKeyIsNoKeyFile", "id.key", "-----BEGIN OPENSSH PRIVATE KEY-----", false,
                 false},
        FileCase{"KeyWithoutMarker", "server.key", "binary", false, false},
        FileCase{"NoExtension", "server", kKeyBlock + kCertBlock, false, false},
        FileCase{"DotOnlyName", ".pem", kKeyBlock, true, true},
        FileCase{"DotInFolderOnly", "dir.pem/server", kKeyBlock, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reading keys ------------------------------------------------------------

class ValidatorTest : public ::testing::Test {
protected:
  ValidatorTest() { validator.SetOnRequestPassWord(script.Handler()); }

  std::string Write(const std::string& aName, KeyFormat aFormat, const std::string& aPw = "") {
    const std::string path = (dir / aName).string();
    test::writeKey(path, server, aFormat, aPw);
    return path;
  }

  // True when `aKey` is the test server's key.
  bool IsServerKey(const TOrvoSSLPrivateKey* aKey) {
    const auto cert = test::StoreCertFrom(server);
    return validator.CheckPKMatchesCert(cert.get(), aKey);
  }

  TestPki& pki = TestPki::instance();
  test::TestCert server = pki.server();
  TempDir dir;
  PasswordScript script;
  TOrvoSSLCertificateValidator validator;
};

class PlainKeyFormatTest : public ValidatorTest, public ::testing::WithParamInterface<KeyFormat> {};

TEST_P(PlainKeyFormatTest, ReadsWithoutPassphraseRequest) {
  ASSERT_TRUE(validator.ReadPKFromFile(Write("server.key", GetParam())));
  EXPECT_THAT(script.requests, IsEmpty());
  EXPECT_TRUE(IsServerKey(validator.PK().get()));
}

INSTANTIATE_TEST_SUITE_P(Formats, PlainKeyFormatTest,
                         ::testing::Values(KeyFormat::PemRsa, KeyFormat::PemPkcs8,
                                           KeyFormat::DerPkcs8, KeyFormat::DerRsa),
                         [](const auto& info) {
                           switch (info.param) {
                           case KeyFormat::PemRsa:
                             return "PemRsa";
                           case KeyFormat::PemPkcs8:
                             return "PemPkcs8";
                           case KeyFormat::DerPkcs8:
                             return "DerPkcs8";
                           default:
                             return "DerRsa";
                           }
                         });

class EncryptedKeyFormatTest : public ValidatorTest,
                               public ::testing::WithParamInterface<KeyFormat> {};

TEST_P(EncryptedKeyFormatTest, AsksUntilThePassphraseFits) {
  const std::string path = Write("server.key", GetParam(), "secret");
  script.answers = {"wrong", "", "secret"};
  ASSERT_TRUE(validator.ReadPKFromFile(path));
  // The first request starts empty; each repeat carries the previous answer
  // and the wrong-passphrase flag.
  EXPECT_THAT(script.requests,
              ElementsAre(Request{"server.key", "", false}, Request{"server.key", "wrong", true},
                          Request{"server.key", "", true}));
  EXPECT_TRUE(IsServerKey(validator.PK().get()));
}

TEST_P(EncryptedKeyFormatTest, CancelEndsWithFalseAndKeepsPK) {
  ASSERT_TRUE(validator.ReadPKFromFile(Write("plain.key", KeyFormat::PemRsa)));
  const auto previous = validator.PK();
  script.answers = {"wrong", std::nullopt};
  EXPECT_FALSE(validator.ReadPKFromFile(Write("server.key", GetParam(), "secret")));
  EXPECT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(validator.PK(), previous);
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedKeyFormatTest,
                         ::testing::Values(KeyFormat::PemRsaEncrypted,
                                           KeyFormat::PemPkcs8Encrypted),
                         [](const auto& info) {
                           return info.param == KeyFormat::PemRsaEncrypted ? "PemRsa" : "PemPkcs8";
                         });

TEST_F(ValidatorTest, EncryptedWordInCommentGoesStraightToRequest) {
  // An unencrypted key whose file mentions encryption is never tried without
  // a passphrase: the request comes first.
  const std::string path = (dir / "server.pem").string();
  test::writeFile(path,
                  "# not Encrypted at all\n" + test::keyText(server.pkey(), KeyFormat::PemRsa));
  EXPECT_FALSE(validator.ReadPKFromFile(path));
  EXPECT_THAT(script.requests, ElementsAre(Request{"server.pem", "", false}));
}

// Content that no passphrase can open is refused at once, with what it is.
struct NotAKeyCase {
  const char* name;
  std::function<std::string()> content;
  std::string fileReason; // after "File '<path>'"
  bool binary = false;    // never pasted
};

class NotAKeyTest : public ValidatorTest, public ::testing::WithParamInterface<NotAKeyCase> {};
class NotAKeyTextTest : public NotAKeyTest {};

std::string PemBlock(const std::string& aLabel) {
  return "-----BEGIN " + aLabel + "-----\nMIIBCgKCAQEA\n-----END " + aLabel + "-----\n";
}

std::string PublicKeyDer() {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(TestPki::instance().server().pkey(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST_P(NotAKeyTest, FileIsRefusedWithoutRequest) {
  const std::string path = (dir / "server.key").string();
  test::writeFile(path, GetParam().content());
  EXPECT_FALSE(validator.ReadPKFromFile(path));
  EXPECT_THAT(script.requests, IsEmpty());
  EXPECT_EQ(validator.LastReadProblem(), "File '" + path + "'" + GetParam().fileReason);
}

TEST_P(NotAKeyTextTest, PastedTextIsRefusedWithoutRequest) {
  const std::string content = GetParam().content();
  EXPECT_FALSE(validator.ReadPKFromString(content));
  EXPECT_THAT(script.requests, IsEmpty());
  EXPECT_EQ(validator.LastReadProblem(), "The provided text" + GetParam().fileReason);
}

const std::vector<NotAKeyCase>& NotAKeyCases() {
  static const std::vector<NotAKeyCase> cases{
      NotAKeyCase{"Notes", [] { return std::string("just some notes\n"); },
                  " is not a private key."},
      NotAKeyCase{"EncryptedInNotes",
                  [] { return std::string("this file is encrypted, honestly\n"); },
                  " is not a private key."},
      NotAKeyCase{"PublicKeyPem", [] { return PemBlock("PUBLIC KEY"); },
                  " holds a public key, not a private key."},
      NotAKeyCase{"RsaPublicKeyPem", [] { return PemBlock("RSA PUBLIC KEY"); },
                  " holds a public key, not a private key."},
      NotAKeyCase{"PublicKeyDer", PublicKeyDer, " holds a public key, not a private key.", true},
      NotAKeyCase{"Certificate", [] { return test::certPem(TestPki::instance().server()); },
                  " holds a certificate, not a private key."},
      NotAKeyCase{"CertificateDer", [] { return test::certDer(TestPki::instance().server()); },
                  " holds a certificate, not a private key.", true},
      NotAKeyCase{"Request", [] { return PemBlock("CERTIFICATE REQUEST"); },
                  " holds a certificate request, not a private key."},
      NotAKeyCase{"DhParameters", [] { return PemBlock("DH PARAMETERS"); },
                  " holds key parameters (DH, DSA or EC), not a private key."},
      NotAKeyCase{"EcParameters", [] { return PemBlock("EC PARAMETERS"); },
                  " holds key parameters (DH, DSA or EC), not a private key."},
      NotAKeyCase{"OpenSshPrivateKey", [] { return PemBlock("OPENSSH PRIVATE KEY"); },
                  " holds an OpenSSH key, not a PEM or PKCS#8 private key."},
      NotAKeyCase{"OpenSshPublicKey",
                  [] { return std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB user@host\n"); },
                  " holds an OpenSSH key, not a PEM or PKCS#8 private key."},
      NotAKeyCase{"Pkcs12",
                  [] {
                    const TempDir scratch;
                    test::writePfx(scratch / "c.p12", TestPki::instance().server(), "pw");
                    return test::ReadFile(scratch / "c.p12");
                  },
                  " is a PKCS#12 file; choose it as the certificate source in step 1.", true}};
  return cases;
}

std::vector<NotAKeyCase> PasteableNotAKeyCases() {
  std::vector<NotAKeyCase> cases;
  std::copy_if(NotAKeyCases().begin(), NotAKeyCases().end(), std::back_inserter(cases),
               [](const NotAKeyCase& aCase) { return !aCase.binary; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Contents, NotAKeyTest, ::testing::ValuesIn(NotAKeyCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Contents, NotAKeyTextTest, ::testing::ValuesIn(PasteableNotAKeyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidatorTest, WithoutHandlerEncryptedKeyFails) {
  TOrvoSSLCertificateValidator bare;
  EXPECT_FALSE(bare.ReadPKFromFile(Write("server.key", KeyFormat::PemPkcs8Encrypted, "pw")));
  EXPECT_EQ(bare.PK(), nullptr);
}

TEST_F(ValidatorTest, MissingFileFailsWithoutRequest) {
  EXPECT_FALSE(validator.ReadPKFromFile((dir / "absent.key").string()));
  EXPECT_THAT(script.requests, IsEmpty());
}

TEST_F(ValidatorTest, PastedText) {
  EXPECT_FALSE(validator.ReadPKFromString(""));
  EXPECT_THAT(script.requests, IsEmpty());

  ASSERT_TRUE(validator.ReadPKFromString(test::keyText(server.pkey(), KeyFormat::PemPkcs8)));
  EXPECT_TRUE(IsServerKey(validator.PK().get()));
  EXPECT_THAT(script.requests, IsEmpty());

  const std::string encrypted = test::keyText(server.pkey(), KeyFormat::PemRsaEncrypted, "pw");
  script.answers = {std::nullopt};
  EXPECT_FALSE(validator.ReadPKFromString(encrypted));
  EXPECT_THAT(script.requests, ElementsAre(Request{"", "", false}));

  script.requests.clear();
  script.answers = {"bad", "pw"};
  ASSERT_TRUE(validator.ReadPKFromString(encrypted));
  EXPECT_THAT(script.requests, ElementsAre(Request{"", "", false}, Request{"", "bad", true}));
}

// ---- Key pairs and sizes -----------------------------------------------------

TEST_F(ValidatorTest, CheckPKMatchesCert) {
  ASSERT_TRUE(validator.ReadPKFromFile(Write("server.key", KeyFormat::PemRsa)));
  const auto key = validator.PK();
  test::CertSpec otherSpec;
  otherSpec.commonName = "other.test.local";
  otherSpec.keySlot = 3;
  const auto own = test::StoreCertFrom(server);
  const auto other = test::StoreCertFrom(pki.issue(otherSpec));

  EXPECT_TRUE(validator.CheckPKMatchesCert(own.get(), key.get()));
  EXPECT_FALSE(validator.CheckPKMatchesCert(other.get(), key.get()));
  EXPECT_FALSE(validator.CheckPKMatchesCert(nullptr, key.get()));
  EXPECT_FALSE(validator.CheckPKMatchesCert(own.get(), nullptr));
}

TEST_F(ValidatorTest, GetCertKeyNumBits) {
  test::CertSpec small;
  small.keyBits = 1024;
  int bits = -1;
  ASSERT_TRUE(validator.GetCertKeyNumBits(test::StoreCertFrom(pki.issue(small)).get(), bits));
  EXPECT_EQ(bits, 1024);
  ASSERT_TRUE(validator.GetCertKeyNumBits(test::StoreCertFrom(server).get(), bits));
  EXPECT_EQ(bits, 2048);
  EXPECT_FALSE(validator.GetCertKeyNumBits(nullptr, bits));
}

// ---- Key types -----------------------------------------------------------------

struct KeyTypeReadCase {
  const char* name;
  test::KeyType type;
  KeyFormat format;
  bool encrypted; // written with "secret", read after one wrong answer
  const char* typeName;
};

class KeyTypeReadTest : public ValidatorTest,
                        public ::testing::WithParamInterface<KeyTypeReadCase> {
protected:
  test::TestCert Cert(int aSlot = 2) {
    test::CertSpec certSpec;
    certSpec.keyType = GetParam().type;
    certSpec.keySlot = aSlot;
    return pki.issue(certSpec);
  }
  void ExpectPairs(const TOrvoSSLPrivateKey* aKey) {
    ASSERT_NE(aKey, nullptr);
    EXPECT_EQ(aKey->KeyType(), GetParam().typeName);
    EXPECT_TRUE(validator.CheckPKMatchesCert(test::StoreCertFrom(Cert()).get(), aKey));
    EXPECT_FALSE(validator.CheckPKMatchesCert(test::StoreCertFrom(Cert(6)).get(), aKey))
        << "a certificate of another key of the same type";
    if (GetParam().type != test::KeyType::Rsa) {
      EXPECT_FALSE(validator.CheckPKMatchesCert(test::StoreCertFrom(server).get(), aKey))
          << "an RSA certificate";
    }
  }
  std::string Password() const { return GetParam().encrypted ? "secret" : ""; }
  void ScriptAnswers() {
    if (GetParam().encrypted) {
      script.answers = {"wrong", "secret"};
    }
  }
  void ExpectRequests(const std::string& aName) {
    if (GetParam().encrypted) {
      EXPECT_THAT(script.requests,
                  ElementsAre(Request{aName, "", false}, Request{aName, "wrong", true}));
    } else {
      EXPECT_THAT(script.requests, IsEmpty());
    }
  }
};

TEST_P(KeyTypeReadTest, FileIsReadAndProvesThePair) {
  const std::string path = (dir / "server.key").string();
  test::writeKey(path, Cert(), GetParam().format, Password());
  ScriptAnswers();
  ASSERT_TRUE(validator.ReadPKFromFile(path)) << validator.LastReadProblem();
  ExpectRequests("server.key");
  EXPECT_TRUE(validator.LastReadProblem().empty());
  ExpectPairs(validator.PK().get());
}

class KeyTypePasteTest : public KeyTypeReadTest {};

TEST_P(KeyTypePasteTest, PastedTextIsReadAndProvesThePair) {
  const std::string text = test::keyText(Cert().pkey(), GetParam().format, Password());
  ScriptAnswers();
  ASSERT_TRUE(validator.ReadPKFromString(text)) << validator.LastReadProblem();
  ExpectRequests("");
  ExpectPairs(validator.PK().get());
}

const std::vector<KeyTypeReadCase>& KeyTypeReadCases() {
  static const std::vector<KeyTypeReadCase> cases{
      KeyTypeReadCase{"EcP256Sec1", test::KeyType::EcP256, KeyFormat::PemSec1, false, "EC P-256"},
      KeyTypeReadCase{"EcP256Pkcs8", test::KeyType::EcP256, KeyFormat::PemPkcs8, false, "EC P-256"},
      KeyTypeReadCase{"EcP256DerPkcs8", test::KeyType::EcP256, KeyFormat::DerPkcs8, false,
                      "EC P-256"},
      KeyTypeReadCase{"EcP256DerSec1", test::KeyType::EcP256, KeyFormat::DerSec1, false,
                      "EC P-256"},
      KeyTypeReadCase{"EcP256EncryptedPkcs8", test::KeyType::EcP256, KeyFormat::PemPkcs8Encrypted,
                      true, "EC P-256"},
      KeyTypeReadCase{"EcP256EncryptedDerPkcs8", test::KeyType::EcP256,
                      KeyFormat::DerPkcs8Encrypted, true, "EC P-256"},
      KeyTypeReadCase{"EcP256EncryptedSec1", test::KeyType::EcP256, KeyFormat::PemRsaEncrypted,
                      true, "EC P-256"},
      KeyTypeReadCase{"EcP256Des3Sec1", test::KeyType::EcP256, KeyFormat::PemDes3Encrypted, true,
                      "EC P-256"},
      KeyTypeReadCase{"EcP256LegacyDesSec1", test::KeyType::EcP256, KeyFormat::PemDesEncrypted,
                      true, "EC P-256"},
      KeyTypeReadCase{"EcP256LegacyPbes1", test::KeyType::EcP256, KeyFormat::PemPkcs8Pbes1, true,
                      "EC P-256"},
      KeyTypeReadCase{"RsaLegacyDes", test::KeyType::Rsa, KeyFormat::PemDesEncrypted, true, "RSA"},
      KeyTypeReadCase{"EcP384Sec1", test::KeyType::EcP384, KeyFormat::PemSec1, false, "EC P-384"},
      KeyTypeReadCase{"EcP521Pkcs8", test::KeyType::EcP521, KeyFormat::PemPkcs8, false, "EC P-521"},
      KeyTypeReadCase{"Ed25519Pkcs8", test::KeyType::Ed25519, KeyFormat::PemPkcs8, false,
                      "Ed25519"},
      KeyTypeReadCase{"Ed25519DerPkcs8", test::KeyType::Ed25519, KeyFormat::DerPkcs8, false,
                      "Ed25519"},
      KeyTypeReadCase{"Ed25519EncryptedPkcs8", test::KeyType::Ed25519, KeyFormat::PemPkcs8Encrypted,
                      true, "Ed25519"},
      KeyTypeReadCase{"Ed448Pkcs8", test::KeyType::Ed448, KeyFormat::PemPkcs8, false, "Ed448"},
      KeyTypeReadCase{"RsaPssPkcs8", test::KeyType::RsaPss, KeyFormat::PemPkcs8, false, "RSA-PSS"},
      KeyTypeReadCase{"RsaPssDerPkcs8", test::KeyType::RsaPss, KeyFormat::DerPkcs8, false,
                      "RSA-PSS"}};
  return cases;
}

// DER is never pasted.
std::vector<KeyTypeReadCase> PemKeyTypeReadCases() {
  std::vector<KeyTypeReadCase> cases;
  std::copy_if(KeyTypeReadCases().begin(), KeyTypeReadCases().end(), std::back_inserter(cases),
               [](const KeyTypeReadCase& aCase) {
                 return aCase.format != KeyFormat::DerPkcs8 && aCase.format != KeyFormat::DerSec1 &&
                        aCase.format != KeyFormat::DerPkcs8Encrypted;
               });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTypeReadTest, ::testing::ValuesIn(KeyTypeReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Keys, KeyTypePasteTest, ::testing::ValuesIn(PemKeyTypeReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnsupportedKeyCase {
  const char* name;
  test::KeyType type;
  const char* reason;
};

class UnsupportedKeyTest : public ValidatorTest,
                           public ::testing::WithParamInterface<UnsupportedKeyCase> {};

TEST_P(UnsupportedKeyTest, LoadedKeyIsRefusedByItsType) {
  EVP_PKEY* key = pki.key(GetParam().type).get();
  const std::string path = (dir / "server.key").string();
  test::writeKey(path, key, KeyFormat::PemPkcs8);
  EXPECT_FALSE(validator.ReadPKFromFile(path));
  EXPECT_EQ(validator.LastReadProblem(), GetParam().reason);
  EXPECT_FALSE(validator.ReadPKFromString(test::keyText(key, KeyFormat::PemPkcs8)));
  EXPECT_EQ(validator.LastReadProblem(), GetParam().reason);
  EXPECT_THAT(script.requests, IsEmpty());
  EXPECT_EQ(validator.PK(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, UnsupportedKeyTest,
                         ::testing::Values(UnsupportedKeyCase{"Dsa", test::KeyType::Dsa,
                                                              "The key type DSA is not supported."},
                                           UnsupportedKeyCase{
                                               "Secp256k1", test::KeyType::EcSecp256k1,
                                               "The key type EC secp256k1 is not supported."}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CertKeyTypeCase {
  const char* name;
  test::KeyType type;
  TKeyTypeVerdict verdict;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

class CertKeyTypeTest : public ValidatorTest,
                        public ::testing::WithParamInterface<CertKeyTypeCase> {};

TEST_P(CertKeyTypeTest, TypeGivesItsFindings) {
  test::CertSpec certSpec;
  certSpec.keyType = GetParam().type;
  const auto cert = test::StoreCertFrom(pki.issue(certSpec));
  std::vector<std::string> errors{"earlier"};
  std::vector<std::string> warnings;
  EXPECT_EQ(validator.CheckCertKeyType(*cert, errors, warnings), GetParam().verdict);
  errors.erase(errors.begin());
  EXPECT_EQ(errors, GetParam().errors);
  EXPECT_EQ(warnings, GetParam().warnings);
  if (GetParam().verdict == TKeyTypeVerdict::SizeRules) {
    int bits = 0;
    ASSERT_TRUE(validator.GetCertKeyNumBits(cert.get(), bits));
    EXPECT_EQ(bits, 2048);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, CertKeyTypeTest,
    ::testing::Values(
        CertKeyTypeCase{"Rsa", test::KeyType::Rsa, TKeyTypeVerdict::SizeRules, {}, {}},
        CertKeyTypeCase{"RsaPss", test::KeyType::RsaPss, TKeyTypeVerdict::SizeRules, {}, {}},
        CertKeyTypeCase{"EcP256", test::KeyType::EcP256, TKeyTypeVerdict::Accepted, {}, {}},
        CertKeyTypeCase{"EcP384", test::KeyType::EcP384, TKeyTypeVerdict::Accepted, {}, {}},
        CertKeyTypeCase{"EcP521",
                        test::KeyType::EcP521,
                        TKeyTypeVerdict::Accepted,
                        {},
                        {"The key type EC P-521 is not accepted by common browsers."}},
        CertKeyTypeCase{"Ed25519",
                        test::KeyType::Ed25519,
                        TKeyTypeVerdict::Accepted,
                        {},
                        {"The key type Ed25519 is not accepted by common browsers."}},
        CertKeyTypeCase{"Ed448",
                        test::KeyType::Ed448,
                        TKeyTypeVerdict::Accepted,
                        {},
                        {"The key type Ed448 is not accepted by common browsers."}},
        CertKeyTypeCase{"Dsa",
                        test::KeyType::Dsa,
                        TKeyTypeVerdict::Refused,
                        {"The key type DSA is not supported."},
                        {}},
        CertKeyTypeCase{"Secp256k1",
                        test::KeyType::EcSecp256k1,
                        TKeyTypeVerdict::Refused,
                        {"The key type EC secp256k1 is not supported."},
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Folder search -----------------------------------------------------------

class FindInDirTest : public ValidatorTest {
protected:
  test::TestCert Issue(const std::string& aName, int aSlot) {
    test::CertSpec certSpec;
    certSpec.commonName = aName;
    certSpec.keySlot = aSlot;
    return pki.issue(certSpec);
  }
  TOrvoCertList List(const std::vector<test::TestCert>& aCerts) {
    TOrvoCertList list;
    for (const auto& cert : aCerts) {
      list.push_back(test::StoreCertFrom(cert));
    }
    return list;
  }
  bool Find(const TOrvoCertList& aCerts) {
    return validator.FindMatchingPKinDir(dir.path().string(), aCerts, found, key);
  }

  TOrvoStoreCertificate* found = nullptr;
  std::shared_ptr<TOrvoSSLPrivateKey> key;
};

TEST_F(FindInDirTest, FindsUnencryptedKeyWithoutRequest) {
  test::writeCertPem(dir / "server.crt", server);
  Write("server.key", KeyFormat::PemRsa);
  const TOrvoCertList certs = List({server});
  ASSERT_TRUE(Find(certs));
  EXPECT_EQ(found, certs[0].get());
  EXPECT_TRUE(IsServerKey(key.get()));
  EXPECT_THAT(script.requests, IsEmpty());
}

TEST_F(FindInDirTest, FindsKeysOfEveryTypeAndForm) {
  // A Let's Encrypt-like folder for an EC certificate, an Ed25519 key in DER
  // and an RSA key beside them.
  test::CertSpec ecSpec;
  ecSpec.commonName = "ec.test.local";
  ecSpec.keyType = test::KeyType::EcP256;
  const auto ec = pki.issue(ecSpec);
  test::CertSpec edSpec;
  edSpec.commonName = "ed.test.local";
  edSpec.keyType = test::KeyType::Ed25519;
  const auto ed = pki.issue(edSpec);
  test::writeKey(dir / "privkey.pem", ec, KeyFormat::PemSec1);
  test::writeKey(dir / "ed.der", ed, KeyFormat::DerPkcs8);
  Write("server.key", KeyFormat::PemRsa);
  EXPECT_TRUE(TOrvoSSLCertificateValidator::IsKeyFile((dir / "ed.der").string()));

  const TOrvoCertList edFirst = List({ed, ec});
  ASSERT_TRUE(Find(edFirst));
  EXPECT_EQ(found, edFirst[0].get());
  EXPECT_EQ(key->KeyType(), "Ed25519");
  const TOrvoCertList ecOnly = List({ec});
  ASSERT_TRUE(Find(ecOnly));
  EXPECT_EQ(key->KeyType(), "EC P-256");
  EXPECT_TRUE(validator.CheckPKMatchesCert(ecOnly[0].get(), key.get()));
  EXPECT_THAT(script.requests, IsEmpty());
}

TEST_F(FindInDirTest, FirstCertificateOfTheListWins) {
  const auto a = Issue("a.test.local", 4);
  const auto b = Issue("b.test.local", 5);
  test::writeKey(dir / "a.key", a, KeyFormat::PemPkcs8);
  test::writeKey(dir / "b.key", b, KeyFormat::PemRsa);
  for (const auto& order : {std::vector{a, b}, std::vector{b, a}}) {
    const TOrvoCertList certs = List(order);
    ASSERT_TRUE(Find(certs));
    EXPECT_EQ(found, certs[0].get());
    const auto first = test::StoreCertFrom(order[0]);
    EXPECT_TRUE(validator.CheckPKMatchesCert(first.get(), key.get()));
  }
}

TEST_F(FindInDirTest, SecondCertificateFoundWhenOnlyItsKeyIsThere) {
  const auto a = Issue("a.test.local", 4);
  test::writeKey(dir / "server.key", server, KeyFormat::PemRsa);
  const TOrvoCertList certs = List({a, server});
  ASSERT_TRUE(Find(certs));
  EXPECT_EQ(found, certs[1].get());
}

TEST_F(FindInDirTest, SameKeyInTwoFilesTakesTheFirstFound) {
  Write("one.key", KeyFormat::PemRsa);
  Write("two.pem", KeyFormat::PemPkcs8);
  const TOrvoCertList certs = List({server});
  ASSERT_TRUE(Find(certs));
  // PK holds the key read last; the search hands out the one read first.
  ASSERT_NE(validator.PK(), nullptr);
  EXPECT_NE(key, validator.PK());
  EXPECT_TRUE(IsServerKey(key.get()));
}

TEST_F(FindInDirTest, LeavesOutHiddenFilesAndSubfolders) {
  Write(".server.key", KeyFormat::PemRsa);
  std::filesystem::create_directory(dir / "keys");
  test::writeKey(dir / "keys" / "server.key", server, KeyFormat::PemRsa);
  test::writeCertPem(dir / "server.crt", server);
  const auto earlier = test::StoreCertFrom(server);
  found = earlier.get();
  const TOrvoCertList certs = List({server});
  EXPECT_FALSE(Find(certs));
  EXPECT_EQ(found, earlier.get()); // untouched without a match
  EXPECT_EQ(key, nullptr);
}

TEST_F(FindInDirTest, EmptyOrMissingFolderOrNoKeys) {
  const TOrvoCertList certs = List({server});
  EXPECT_FALSE(Find(certs));
  EXPECT_FALSE(validator.FindMatchingPKinDir((dir / "absent").string(), certs, found, key));
  test::writeCertPem(dir / "server.pem", server);
  EXPECT_FALSE(Find(certs));
  EXPECT_EQ(found, nullptr);
}

TEST_F(FindInDirTest, CancelledRequestSkipsOnlyThatFile) {
  const auto a = Issue("a.test.local", 4);
  test::writeKey(dir / "a.key", a, KeyFormat::PemPkcs8Encrypted, "pw");
  Write("server.key", KeyFormat::PemRsa);
  script.answers = {std::nullopt};
  const TOrvoCertList certs = List({a, server});
  ASSERT_TRUE(Find(certs));
  EXPECT_EQ(found, certs[1].get());
  EXPECT_THAT(script.requests, ElementsAre(Request{"a.key", "", false}));
}

TEST_F(FindInDirTest, EncryptedKeyFoundWithPassphrase) {
  Write("server.key", KeyFormat::PemRsaEncrypted, "pw");
  script.answers = {"pw"};
  const TOrvoCertList certs = List({server});
  ASSERT_TRUE(Find(certs));
  EXPECT_EQ(found, certs[0].get());
}

TEST_F(FindInDirTest, ManyCertificatesAndKeysOnlyTheirOwnPairs) {
  // Keys of other certificates in the folder are read but never pair.
  std::vector<test::TestCert> issued;
  for (int i = 0; i < 6; ++i) {
    issued.push_back(Issue("c" + std::to_string(i) + ".test.local", 10 + i));
    if (i != 2) {
      test::writeKey(dir / ("c" + std::to_string(i) + ".key"), issued.back(), KeyFormat::PemRsa);
    }
  }
  const TOrvoCertList certs = List({issued[2], issued[4], issued[1]});
  ASSERT_TRUE(Find(certs));
  EXPECT_EQ(found, certs[1].get());
  const auto expected = test::StoreCertFrom(issued[4]);
  EXPECT_TRUE(validator.CheckPKMatchesCert(expected.get(), key.get()));
}

} // namespace
} // namespace orvo
