// TOrvoSSLPrivateKey: the loaded flag, and the key files written for the server.
#include "certs/OrvoSSLPrivateKey.h"

#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace orvo::test;
using orvo::TOrvoSSLPrivateKey;

namespace {

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class OrvoKey : public ::testing::Test {
protected:
  void SetUp() override {
    writeKey(dir_ / "key.pem", server_, KeyFormat::PemRsa);
    writeKey(dir_ / "key.der", server_, KeyFormat::DerRsa);
    writeKey(dir_ / "enc.pem", server_, KeyFormat::PemRsaEncrypted, "pw");
    writeKey(dir_ / "enc.p8", server_, KeyFormat::DerPkcs8Encrypted, "pw");
    writeKey(dir_ / "key.p8", server_, KeyFormat::DerPkcs8);
    writeKey(dir_ / "key.pvk", server_, KeyFormat::Pvk, "pw");
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  TestCert server_ = TestPki::instance().server();
  TempDir dir_;
};

TEST_F(OrvoKey, EveryLoaderReadsItsFormat) {
  TOrvoSSLPrivateKey key;
  EXPECT_FALSE(key.KeyLoaded());
  EXPECT_TRUE(key.LoadPEMFile(path("key.pem")));
  EXPECT_TRUE(key.LoadRsaDerFile(path("key.der")));
  EXPECT_TRUE(key.LoadPemFileWithPW(path("enc.pem"), "pw"));
  EXPECT_TRUE(key.LoadPkcs8FileWithPW(path("enc.p8"), "pw"));
  EXPECT_TRUE(key.LoadPkcs8File(path("key.p8")));
  EXPECT_TRUE(key.LoadPvkFileWithPW(path("key.pvk"), "pw"));
  EXPECT_TRUE(key.LoadPemFromString(slurp(dir_ / "key.pem")));
  EXPECT_TRUE(key.LoadPemFromStringWithPW(slurp(dir_ / "enc.pem"), "pw"));
  EXPECT_TRUE(key.KeyLoaded());
  EXPECT_FALSE(key.LoadPemFromStringWithPW(slurp(dir_ / "enc.pem"), "bad"));
  EXPECT_FALSE(key.KeyLoaded());
}

TEST_F(OrvoKey, MissingFileKeepsTheLoadedStateButAFailedLoadClearsIt) {
  TOrvoSSLPrivateKey key;
  ASSERT_TRUE(key.LoadPEMFile(path("key.pem")));
  EXPECT_FALSE(key.LoadPEMFile(path("missing.pem")));
  EXPECT_TRUE(key.KeyLoaded());
  EXPECT_FALSE(key.LoadRsaDerFile(path("key.pem"))); // exists, wrong format
  EXPECT_FALSE(key.KeyLoaded());
  EXPECT_EQ(key.GetRSAPK(), "");
  EXPECT_FALSE(key.GetXML().empty()); // GetXML does not look at the flag
}

TEST_F(OrvoKey, SavedKeyHasCrLfLinesNoBlankLinesAndMode0600) {
  TOrvoSSLPrivateKey key;
  ASSERT_TRUE(key.LoadPemFileWithPW(path("enc.pem"), "pw"));
  ASSERT_TRUE(key.SaveOrvoKeyFile(path("orvo.key")));
  const std::string text = slurp(dir_ / "orvo.key");
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 31), "-----END RSA PRIVATE KEY-----\r\n");
  EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find_first_of('\n'), text.find("\r\n") + 1); // no bare LF
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "orvo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TOrvoSSLPrivateKey back;
  ASSERT_TRUE(back.LoadPEMFile(path("orvo.key")));
  EXPECT_EQ(back.GetXML(), key.GetXML());

  ASSERT_TRUE(key.SavePEMFileWithPW(path("orvo-enc.key"), "fixed"));
  const std::string enc = slurp(dir_ / "orvo-enc.key");
  EXPECT_EQ(enc.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n", 0), 0u);
  ASSERT_TRUE(back.LoadPkcs8FileWithPW(path("orvo-enc.key"), "fixed"));
  EXPECT_EQ(back.GetXML(), key.GetXML());
}

// Keys other than RSA go to the server as unencrypted PKCS#8, with the same
// file rules; the encrypted form is PKCS#8 for every type.
class OrvoKeyType : public OrvoKey, public ::testing::WithParamInterface<KeyType> {};

TEST_P(OrvoKeyType, SavedAsPkcs8WithCrLfLinesAndMode0600) {
  EVP_PKEY* pkey = TestPki::instance().key(GetParam()).get();
  writeKey(dir_ / "in.der", pkey, KeyFormat::DerPkcs8);
  TOrvoSSLPrivateKey key;
  ASSERT_TRUE(key.LoadDerFile(path("in.der")));
  ASSERT_TRUE(key.SaveOrvoKeyFile(path("orvo.key")));
  const std::string text = slurp(dir_ / "orvo.key");
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 27), "-----END PRIVATE KEY-----\r\n");
  EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find_first_of('\n'), text.find("\r\n") + 1);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "orvo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(key.GetRSAPK(), "");

  TOrvoSSLPrivateKey back;
  ASSERT_TRUE(back.LoadPEMFile(path("orvo.key")));
  EXPECT_EQ(back.Handle()->_publicKeyDer(), key.Handle()->_publicKeyDer());
  ASSERT_TRUE(key.SavePEMFileWithPW(path("orvo-enc.key"), "fixed"));
  ASSERT_TRUE(back.LoadPkcs8FileWithPW(path("orvo-enc.key"), "fixed"));
  EXPECT_EQ(back.KeyType(), key.KeyType());
}

INSTANTIATE_TEST_SUITE_P(Types, OrvoKeyType,
                         ::testing::Values(KeyType::RsaPss, KeyType::EcP256, KeyType::EcP384,
                                           KeyType::EcP521, KeyType::Ed25519, KeyType::Ed448),
                         [](const auto& info) {
                           switch (info.param) {
                           case KeyType::RsaPss:
                             return "RsaPss";
                           case KeyType::EcP256:
                             return "EcP256";
                           case KeyType::EcP384:
                             return "EcP384";
                           case KeyType::EcP521:
                             return "EcP521";
                           case KeyType::Ed25519:
                             return "Ed25519";
                           default:
                             return "Ed448";
                           }
                         });

TEST_F(OrvoKey, DerLoaderReadsTraditionalEcKeys) {
  EVP_PKEY* pkey = TestPki::instance().key(KeyType::EcP384).get();
  writeKey(dir_ / "ec.der", pkey, KeyFormat::DerSec1);
  TOrvoSSLPrivateKey key;
  EXPECT_FALSE(key.LoadRsaDerFile(path("ec.der")));
  ASSERT_TRUE(key.LoadDerFile(path("ec.der")));
  EXPECT_EQ(key.KeyType(), "EC P-384");
  EXPECT_FALSE(key.LoadDerFile(path("key.pem"))); // PEM is no DER
}

TEST_F(OrvoKey, EmptyKeySavesNothingAndLeavesAnExistingFile) {
  const TOrvoSSLPrivateKey key;
  writeFile(dir_ / "orvo.key", "keep me");
  EXPECT_FALSE(key.SaveOrvoKeyFile(path("orvo.key")));
  EXPECT_FALSE(key.SavePEMFileWithPW(path("orvo.key"), "pw"));
  EXPECT_EQ(slurp(dir_ / "orvo.key"), "keep me");
  EXPECT_EQ(key.GetRSAPK(), "");
}

TEST_F(OrvoKey, FailedSaveLeavesTheOldFileInPlace) {
  TOrvoSSLPrivateKey key;
  ASSERT_TRUE(key.LoadPEMFile(path("key.pem")));
  writeFile(dir_ / "orvo.key", "old key");
  ASSERT_EQ(chmod((dir_ / "orvo.key").c_str(), 0400), 0);
  EXPECT_FALSE(key.SaveOrvoKeyFile(path("orvo.key")));
  EXPECT_EQ(slurp(dir_ / "orvo.key"), "old key");
  EXPECT_FALSE(key.SaveOrvoKeyFile(path("no/such/folder/orvo.key")));
}

// A link planted at the key's name never carries the key to the file it
// points to, and the process cannot be dumped while it holds a key.
TEST_F(OrvoKey, ALinkAtTheKeyFileIsRefusedAndItsTargetKept) {
  TOrvoSSLPrivateKey key;
  ASSERT_TRUE(key.LoadPEMFile(path("key.pem")));
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  writeFile(dir_ / "victim", "another user's file");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "orvo.key");
  EXPECT_FALSE(key.SaveOrvoKeyFile(path("orvo.key")));
  EXPECT_EQ(slurp(dir_ / "victim"), "another user's file");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "orvo.key"));
}

TEST_F(OrvoKey, MadeFromAHandleCountsAsLoaded) {
  auto handle = std::make_unique<orvo::ck::CkPrivateKey>();
  ASSERT_TRUE(handle->LoadPemFile(path("key.pem")));
  const TOrvoSSLPrivateKey key(std::move(handle));
  EXPECT_TRUE(key.KeyLoaded());
  EXPECT_NE(key.GetRSAPK().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const TOrvoSSLPrivateKey none(nullptr);
  EXPECT_EQ(none.GetRSAPK(), "");
  EXPECT_FALSE(none.SaveOrvoKeyFile(path("x.key")));
}

} // namespace
