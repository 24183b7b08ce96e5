// Private keys in every format, the XML key form and the RSA object, and the
// key files the layer writes.
#include "certs/CkData.h"
#include "certs/OpenSslPtr.h"

#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

using namespace orvo::test;
using orvo::ck::CkCert;
using orvo::ck::CkPrivateKey;
using orvo::ck::CkRsa;

namespace {

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned fileMode(const Path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The reference XML of a test key, through an unencrypted PEM load.
std::string xmlOf(EVP_PKEY* key) {
  CkPrivateKey k;
  EXPECT_TRUE(k.LoadPem(keyText(key, KeyFormat::PemPkcs8)));
  return k._getXml();
}

using Loader = std::function<bool(CkPrivateKey&, const std::string& path, const std::string& pw)>;

struct KeyCase {
  const char* name;
  KeyFormat format;
  Loader load;
  bool encrypted;
};

const Loader kPem = [](CkPrivateKey& k, const std::string& p, const std::string&) {
  return k.LoadPemFile(p);
};
const Loader kPkcs8 = [](CkPrivateKey& k, const std::string& p, const std::string&) {
  return k.LoadPkcs8File(p);
};
const Loader kRsaDer = [](CkPrivateKey& k, const std::string& p, const std::string&) {
  return k.LoadRsaDerFile(p);
};
const Loader kEncPem = [](CkPrivateKey& k, const std::string& p, const std::string& pw) {
  return k.LoadEncryptedPemFile(p, pw);
};
const Loader kEncPkcs8 = [](CkPrivateKey& k, const std::string& p, const std::string& pw) {
  return k.LoadPkcs8EncryptedFile(p, pw);
};
const Loader kPvk = [](CkPrivateKey& k, const std::string& p, const std::string& pw) {
  return k.LoadPvkFile(p, pw);
};

class KeyFormats : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFormats, LoadsTheKeyAndRefusesAWrongPassword) {
  const auto& c = GetParam();
  const TestCert server = TestPki::instance().server();
  TempDir dir;
  const auto file = dir / "key";
  writeKey(file, server, c.format, c.encrypted ? "s3cret" : "");

  CkPrivateKey key;
  ASSERT_TRUE(c.load(key, file.string(), "s3cret")) << key.data().lastError;
  EXPECT_EQ(key._getXml(), xmlOf(server.pkey()));
  if (c.encrypted) {
    CkPrivateKey wrong;
    EXPECT_FALSE(c.load(wrong, file.string(), "wrong"));
    // An unencrypted loader never prompts and fails on an encrypted key.
    CkPrivateKey plain;
    EXPECT_FALSE(plain.LoadPemFile(file.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KeyFormats,
    ::testing::Values(KeyCase{"PemRsa", KeyFormat::PemRsa, kPem, false},
                      KeyCase{"PemPkcs8", KeyFormat::PemPkcs8, kPem, false},
                      KeyCase{"PemPkcs8ThroughPkcs8Loader", KeyFormat::PemPkcs8, kPkcs8, false},
                      KeyCase{"DerPkcs8", KeyFormat::DerPkcs8, kPkcs8, false},
                      KeyCase{"DerRsa", KeyFormat::DerRsa, kRsaDer, false},
                      KeyCase{"EncryptedPem", KeyFormat::PemRsaEncrypted, kEncPem, true},
                      KeyCase{"EncryptedPkcs8Pem", KeyFormat::PemPkcs8Encrypted, kEncPkcs8, true},
                      KeyCase{"EncryptedPkcs8PemThroughPemLoader", KeyFormat::PemPkcs8Encrypted,
                              kEncPem, true},
                      KeyCase{"EncryptedPkcs8Der", KeyFormat::DerPkcs8Encrypted, kEncPkcs8, true},
                      KeyCase{"PvkWithPassword", KeyFormat::Pvk, kPvk, true},
                      KeyCase{"PvkWithoutPassword", KeyFormat::Pvk, kPvk, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CkPrivateKey, TextLoadersReadPemAndEncryptedPem) {
  const TestCert server = TestPki::instance().server();
  CkPrivateKey plain;
  EXPECT_TRUE(plain.LoadPem("pasted:\n" + keyText(server.pkey(), KeyFormat::PemRsa)));
  CkPrivateKey enc;
  const std::string encrypted = keyText(server.pkey(), KeyFormat::PemRsaEncrypted, "pw");
  EXPECT_FALSE(enc.LoadPem(encrypted));
  EXPECT_FALSE(enc.LoadEncryptedPem(encrypted, "nope"));
  EXPECT_TRUE(enc.LoadEncryptedPem(encrypted, "pw"));
  EXPECT_EQ(enc._getRsaPem(), plain._getRsaPem());
  EXPECT_NE(plain._getRsaPem().find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
}

TEST(CkPrivateKey, SavedFilesAreReadableWithMode0600AndKeepAReplacedFilesMode) {
  const TestCert server = TestPki::instance().server();
  CkPrivateKey key;
  ASSERT_TRUE(key.LoadPem(keyText(server.pkey(), KeyFormat::PemPkcs8)));
  TempDir dir;

  ASSERT_TRUE(key.SaveRsaPemFile((dir / "rsa.key").string()));
  EXPECT_EQ(fileMode(dir / "rsa.key"), 0600u);
  EXPECT_EQ(slurp(dir / "rsa.key").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  ASSERT_TRUE(key.SavePkcs8EncryptedFile("pass phrase", (dir / "enc.key").string()));
  EXPECT_EQ(fileMode(dir / "enc.key"), 0600u);
  CkPrivateKey back;
  ASSERT_TRUE(back.LoadPkcs8EncryptedFile((dir / "enc.key").string(), "pass phrase"));
  EXPECT_EQ(back._getXml(), key._getXml());

  // PBES2 with AES-256-CBC.
  const std::string pem = slurp(dir / "enc.key");
  orvo::ssl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  orvo::ssl::X509_SIGPtr sig(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(sig, nullptr);
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, nullptr, &param, alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_pbes2);
  EXPECT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  // A replaced key file keeps its mode.
  writeFile(dir / "old.key", "old");
  ASSERT_EQ(chmod((dir / "old.key").c_str(), 0640), 0);
  ASSERT_TRUE(key.SaveRsaPemFile((dir / "old.key").string()));
  EXPECT_EQ(fileMode(dir / "old.key"), 0640u);
}

TEST(CkPrivateKey, SavingAnEmptyKeyFailsAndWritesNothing) {
  CkPrivateKey empty;
  TempDir dir;
  EXPECT_FALSE(empty.SaveRsaPemFile((dir / "k").string()));
  EXPECT_FALSE(empty.SavePkcs8EncryptedFile("pw", (dir / "k").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "k"));
  EXPECT_EQ(empty._getXml(), "");
  EXPECT_EQ(empty._getRsaPem(), "");
}

// The key-pair proof of the validator: public-key encryption from the
// certificate, private-key decryption from the key, both through XML.
TEST(CkRsa, PublicEncryptPrivateDecryptProvesAKeyPair) {
  auto& pki = TestPki::instance();
  const TestCert server = pki.server();
  TempDir dir;
  writeCertPem(dir / "c.pem", server);
  CkCert cert;
  ASSERT_TRUE(cert.LoadFromFile((dir / "c.pem").string()));
  const auto pub = cert.ExportPublicKey();
  ASSERT_NE(pub, nullptr);
  EXPECT_NE(pub->_getXml().find("<Modulus>"), std::string::npos);
  EXPECT_EQ(pub->_getXml().find("<D>"), std::string::npos);

  CkRsa encryptor;
  encryptor.putEncodingMode("hex");
  ASSERT_TRUE(encryptor.ImportPublicKey(pub->_getXml()));
  EXPECT_EQ(encryptor.getNumBits(), 2048);
  const std::string cipher = encryptor._encryptStringENC("Orvo is cool!", false);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto decryptWith = [&](EVP_PKEY* key) {
    CkPrivateKey k;
    EXPECT_TRUE(k.LoadPem(keyText(key, KeyFormat::PemRsa)));
    CkRsa decryptor;
    decryptor.putEncodingMode("hex");
    EXPECT_TRUE(decryptor.ImportPrivateKey(k._getXml()));
    return decryptor._decryptStringENC(cipher, true);
  };
  EXPECT_EQ(decryptWith(server.pkey()), "Orvo is cool!");
  EXPECT_NE(decryptWith(pki.rsaKey(2048, 7).get()), "Orvo is cool!");
}

TEST(CkRsa, ReportsKeySizesAndRejectsBrokenXml) {
  auto& pki = TestPki::instance();
  for (const int bits : {1023, 1024, 2048}) {
    CkPrivateKey k;
    ASSERT_TRUE(k.LoadPem(keyText(pki.rsaKey(bits).get(), KeyFormat::PemRsa)));
    CkRsa rsa;
    ASSERT_TRUE(rsa.ImportPrivateKey(k._getXml()));
    EXPECT_EQ(rsa.getNumBits(), bits);
  }
  CkRsa rsa;
  EXPECT_FALSE(rsa.ImportPublicKey(""));
  EXPECT_FALSE(rsa.ImportPublicKey("<RSAKeyValue><Modulus>!!</Modulus></RSAKeyValue>"));
  EXPECT_FALSE(rsa.ImportPrivateKey("<RSAKeyValue><Modulus>AQAB</Modulus>"
                                    "<Exponent>AQAB</Exponent></RSAKeyValue>"));
  EXPECT_EQ(rsa.getNumBits(), 0);
  EXPECT_EQ(rsa._encryptStringENC("x", false), "");
  EXPECT_EQ(rsa._decryptStringENC("zz", true), "");
}

} // namespace
