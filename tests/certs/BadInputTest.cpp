// Bad input of every kind: each loader answers false, nothing crashes, nothing
// leaks (the sanitizer run shows it), and no terminal prompt appears.
#include "certs/CkToolkit.h"
#include "certs/OpenSslPtr.h"
#include "certs/OrvoSSLPrivateKey.h"

#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace orvo::test;
using orvo::ck::CkCert;
using orvo::ck::CkPrivateKey;

namespace {

struct BadFile {
  const char* name;
  std::function<void(const Path&)> write;
};

std::string truncated(const std::string& bytes) {
  return bytes.substr(0, bytes.size() / 2);
}

// Makes an encrypted PKCS#8 structure ask PBKDF2 for two billion iterations:
// a loader that derived the key would be held for hours.
void askForBillionsOfIterations(X509_SIG* sig) {
  X509_ALGOR* alg = nullptr;
  X509_SIG_getm(sig, &alg, nullptr);
  auto* pbe2 =
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  ASSERT_NE(pbe2, nullptr);
  auto* kdf = static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  ASSERT_NE(kdf, nullptr);
  ASSERT_EQ(ASN1_INTEGER_set_int64(kdf->iter, 2000000000), 1);
  ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter),
            nullptr);
  ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter), nullptr);
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
}

void writeAbsurdPkcs8(const Path& path, bool pem) {
  const std::string der =
      keyText(TestPki::instance().server().pkey(), KeyFormat::DerPkcs8Encrypted, "pw");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  orvo::ssl::X509_SIGPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(sig, nullptr);
  askForBillionsOfIterations(sig.get());
  orvo::ssl::BIOPtr out(BIO_new_file(path.c_str(), "wb"));
  ASSERT_EQ(pem ? PEM_write_bio_PKCS8(out.get(), sig.get()) : i2d_PKCS8_bio(out.get(), sig.get()),
            1);
}

// A PKCS#12 file with a sound MAC whose key bag asks for billions of iterations.
void writeAbsurdPfxKeyBag(const Path& path) {
  const std::string der =
      keyText(TestPki::instance().server().pkey(), KeyFormat::DerPkcs8Encrypted, "pw");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  askForBillionsOfIterations(sig);
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig); // takes sig
  ASSERT_NE(bag, nullptr);
  sk_PKCS12_SAFEBAG_push(bags, bag);
  STACK_OF(PKCS7)* safes = nullptr;
  const bool added = PKCS12_add_safe(&safes, bags, -1, 0, nullptr) != 0;
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  ASSERT_TRUE(added);
  orvo::ssl::PKCS12Ptr p12(PKCS12_add_safes(safes, 0));
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12.get(), "pw", -1, nullptr, 0, 2048, EVP_sha256()), 1);
  orvo::ssl::BIOPtr out(BIO_new_file(path.c_str(), "wb"));
  ASSERT_EQ(i2d_PKCS12_bio(out.get(), p12.get()), 1);
}

const std::vector<BadFile>& badFiles() {
  static const std::vector<BadFile> files = {
      {"Empty", [](const Path& p) { writeFile(p, ""); }},
      {"TruncatedDer",
       [](const Path& p) { writeFile(p, truncated(certDer(TestPki::instance().server()))); }},
      {"TruncatedPem",
       [](const Path& p) { writeFile(p, truncated(certPem(TestPki::instance().server()))); }},
      {"TruncatedKey",
       [](const Path& p) {
         writeFile(p, truncated(keyText(TestPki::instance().server().pkey(), KeyFormat::PemRsa)));
       }},
      {"Garbage",
       [](const Path& p) {
         std::string bytes(4096, '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) {
           bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
         }
         writeFile(p, bytes);
       }},
      {"BrokenPemBlock",
       [](const Path& p) {
         std::string pem = certPem(TestPki::instance().server());
         pem.replace(pem.find('\n') + 10, 6, "!!@@##");
         writeFile(p, pem);
       }},
      {"BrokenKeyBlock",
       [](const Path& p) {
         writeFile(p, "-----BEGIN RSA PRIVATE KEY-----\nnot base64 ***\n"
                      "-----END RSA PRIVATE KEY-----\n");
       }},
      {"HugeSparseFile",
       [](const Path& p) {
         const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 50L * 1024 * 1024), 0);
         ::close(fd);
       }},
      {"PfxWithoutCertificate",
       [](const Path& p) { writePfx(p, TestPki::instance().server(), "pw", {.withCert = false}); }},
      {"PfxAskingForBillionsOfIterations",
       [](const Path& p) {
         // Would hold the loader for hours if it computed the MAC.
         writePfx(p, TestPki::instance().server(), "pw");
         orvo::ssl::BIOPtr in(BIO_new_file(p.c_str(), "rb"));
         orvo::ssl::PKCS12Ptr p12(d2i_PKCS12_bio(in.get(), nullptr));
         ASSERT_NE(p12, nullptr);
         const ASN1_INTEGER* iterations = nullptr;
         PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
         ASSERT_NE(iterations, nullptr);
         ASSERT_EQ(ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iterations), 2000000000), 1);
         orvo::ssl::BIOPtr out(BIO_new_file(p.c_str(), "wb"));
         ASSERT_EQ(i2d_PKCS12_bio(out.get(), p12.get()), 1);
       }},
      {"PfxKeyBagAskingForBillionsOfIterations", writeAbsurdPfxKeyBag},
      {"Pkcs8DerAskingForBillionsOfIterations", [](const Path& p) { writeAbsurdPkcs8(p, false); }},
      {"Pkcs8PemAskingForBillionsOfIterations", [](const Path& p) { writeAbsurdPkcs8(p, true); }},
      {"FolderInsteadOfFile", [](const Path& p) { std::filesystem::create_directory(p); }},
  };
  return files;
}

class BadInput : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadInput, EveryLoaderAnswersFalse) {
  TempDir dir;
  const Path file = dir / "bad";
  GetParam().write(file);
  const std::string path = file.string();

  CkCert cert;
  EXPECT_FALSE(cert.LoadFromFile(path));
  EXPECT_FALSE(cert.LoadPfxFile(path, "pw"));
  EXPECT_FALSE(cert.LoadPfxFile(path, ""));
  EXPECT_FALSE(cert._lastErrorText().empty());
  EXPECT_EQ(cert._serialNumber(), "");

  CkPrivateKey key;
  EXPECT_FALSE(key.LoadPemFile(path));
  EXPECT_FALSE(key.LoadPkcs8File(path));
  EXPECT_FALSE(key.LoadRsaDerFile(path));
  EXPECT_FALSE(key.LoadEncryptedPemFile(path, "pw"));
  EXPECT_FALSE(key.LoadPkcs8EncryptedFile(path, "pw"));
  EXPECT_FALSE(key.LoadPvkFile(path, "pw"));
  EXPECT_EQ(key._getXml(), "");

  orvo::TOrvoSSLPrivateKey wrapped;
  EXPECT_FALSE(wrapped.LoadPEMFile(path));
  EXPECT_FALSE(wrapped.KeyLoaded());
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(badFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BadInputText, TextLoadersAnswerFalse) {
  for (const std::string& text :
       {std::string(), std::string("hello"), std::string("-----BEGIN CERTIFICATE-----\n"),
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        std::string(1000, 'A')}) {
    CkCert cert;
    EXPECT_FALSE(cert.LoadFromBase64(text)) << text;
    EXPECT_FALSE(cert.LoadFromDer(text)) << text;
    CkPrivateKey key;
    EXPECT_FALSE(key.LoadPem(text)) << text;
    EXPECT_FALSE(key.LoadEncryptedPem(text, "pw")) << text;
  }
}

TEST(BadInputText, WrongPasswordsAnswerFalse) {
  const TestCert server = TestPki::instance().server();
  TempDir dir;
  writePfx(dir / "c.pfx", server, "right", {.cipher = PfxCipher::LegacyRc2});
  writeKey(dir / "k.p8", server, KeyFormat::PemPkcs8Encrypted, "right");
  writeKey(dir / "k.pvk", server, KeyFormat::Pvk, "right");
  CkCert cert;
  EXPECT_FALSE(cert.LoadPfxFile((dir / "c.pfx").string(), "wrong"));
  CkPrivateKey key;
  EXPECT_FALSE(key.LoadPkcs8EncryptedFile((dir / "k.p8").string(), "wrong"));
  EXPECT_FALSE(key.LoadPvkFile((dir / "k.pvk").string(), "wrong"));
  EXPECT_FALSE(key.LoadPkcs8EncryptedFile((dir / "k.p8").string(), std::string(5000, 'x')));
}

} // namespace
