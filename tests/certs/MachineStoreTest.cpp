#include "certs/StoreSources.h"

#include "certs/StoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace orvo::ck {
namespace {

namespace fs = std::filesystem;
using test::KeyFormat;
using test::TempDir;
using test::TestPki;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Seen {
  std::string serial;
  bool hasKey;
  bool exportable;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.serial << (s.hasKey ? " key" : "") << (s.exportable ? " exportable" : "");
}

class MachineStoreTest : public ::testing::Test {
protected:
  MachineStoreTest() {
    fs::create_directories(dir / "ssl/certs");
    fs::create_directories(dir / "ssl/private");
    fs::create_directories(dir / "live/example");
  }

  test::TestCert Issue(const std::string& aName, int aSlot) {
    test::CertSpec certSpec;
    certSpec.commonName = aName;
    certSpec.keySlot = aSlot;
    return pki.issue(certSpec);
  }

  std::vector<Seen> Read(const std::string& aFolders, bool aExpectRead = true) {
    const test::ScopedEnv env("ORVO_MACHINE_STORE", aFolders);
    CertList certs;
    EXPECT_EQ(ReadMachineStore(certs), aExpectRead);
    std::vector<Seen> seen;
    for (const auto& cert : certs) {
      seen.push_back(
          {cert->_serialNumber(), cert->HasPrivateKey(), cert->getPrivateKeyExportable()});
      if (cert->getPrivateKeyExportable()) {
        EXPECT_NE(cert->ExportPrivateKey(), nullptr) << cert->_subjectCN();
      }
    }
    return seen;
  }

  std::string Folder(const std::string& aName) const { return (dir / aName).string(); }

  TestPki& pki = TestPki::instance();
  TempDir dir;
};

TEST_F(MachineStoreTest, LinksAndBundlesCountOnce) {
  const auto a = Issue("a.test.local", 4);
  const auto b = Issue("b.test.local", 5);
  test::writeCertPem(dir / "ssl/certs/b.pem", b);
  test::writeCertDer(dir / "ssl/certs/a.der", a);
  fs::create_symlink("b.pem", dir / "ssl/certs/0b0b0b0b.0");
  fs::create_symlink(dir / "ssl/certs/a.der", dir / "ssl/certs/0a0a0a0a.0");
  test::writeCertsPem(dir / "ssl/certs/zz-bundle.crt", {b, a});
  test::writeFile(dir / "ssl/certs/README", "not a certificate\n");
  fs::create_directory(dir / "ssl/certs/java");

  // In name order: the link to a.der comes first.
  EXPECT_THAT(Read(Folder("ssl/certs")),
              ElementsAre(Seen{a.serialHex(), false, false}, Seen{b.serialHex(), false, false}));
}

TEST_F(MachineStoreTest, KeysBesideOrInPrivateFolder) {
  const auto beside = Issue("beside.test.local", 4);
  const auto privateKey = Issue("private.test.local", 5);
  const auto none = Issue("none.test.local", 6);
  const auto combined = Issue("combined.test.local", 7);
  test::writeCertPem(dir / "ssl/certs/beside.pem", beside);
  test::writeKey(dir / "ssl/certs/beside.key", beside, KeyFormat::PemPkcs8);
  test::writeCertPem(dir / "ssl/certs/private.pem", privateKey);
  test::writeKey(dir / "ssl/private/renamed.key", privateKey, KeyFormat::PemRsa);
  test::writeCertPem(dir / "ssl/certs/none.pem", none);
  test::writeFile(dir / "ssl/certs/combined.pem",
                  test::certPem(combined) + test::keyText(combined.pkey(), KeyFormat::PemPkcs8));

  EXPECT_THAT(Read(Folder("ssl/certs")), ElementsAre(Seen{beside.serialHex(), true, true},
                                                     Seen{combined.serialHex(), true, true},
                                                     Seen{none.serialHex(), false, false},
                                                     Seen{privateKey.serialHex(), true, true}));
}

// A renewed certificate keeps its key: one key file pairs with both, and each
// certificate's key outlives the other certificate.
TEST_F(MachineStoreTest, OneKeyPairsWithSeveralCertificates) {
  const auto old = Issue("renewed.test.local", 4);
  const auto renewed = Issue("renewed.test.local", 4);
  test::writeCertPem(dir / "ssl/certs/old.pem", old);
  test::writeCertPem(dir / "ssl/certs/renewed.pem", renewed);
  test::writeKey(dir / "ssl/private/site.key", renewed, KeyFormat::PemRsa);
  const test::ScopedEnv env("ORVO_MACHINE_STORE", Folder("ssl/certs"));
  CertList certs;
  ASSERT_TRUE(ReadMachineStore(certs));
  ASSERT_EQ(certs.size(), 2U);
  for (const auto& cert : certs) {
    ASSERT_TRUE(cert->getPrivateKeyExportable()) << cert->_subjectCN();
  }
  const std::unique_ptr<CkPrivateKey> first = certs.front()->ExportPrivateKey();
  certs.erase(certs.begin());
  const std::unique_ptr<CkPrivateKey> second = certs.front()->ExportPrivateKey();
  certs.clear();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->_getRsaPem(), second->_getRsaPem());
  EXPECT_FALSE(second->_getRsaPem().empty());
}

TEST_F(MachineStoreTest, EncryptedKeyIsPresentButNotExportable) {
  const auto locked = Issue("locked.test.local", 4);
  test::writeCertPem(dir / "ssl/certs/locked.pem", locked);
  test::writeKey(dir / "ssl/private/locked.key", locked, KeyFormat::PemPkcs8Encrypted, "pw");
  EXPECT_THAT(Read(Folder("ssl/certs")), ElementsAre(Seen{locked.serialHex(), true, false}));
}

TEST_F(MachineStoreTest, KeysOfOtherFoldersDoNotPair) {
  const auto server = Issue("server.test.local", 4);
  test::writeCertPem(dir / "ssl/certs/server.pem", server);
  test::writeKey(dir / "live/example/privkey.pem", server, KeyFormat::PemPkcs8);
  EXPECT_THAT(Read(Folder("ssl/certs")), ElementsAre(Seen{server.serialHex(), false, false}));
}

TEST_F(MachineStoreTest, FolderListInOrderAndLinksAcrossFolders) {
  const auto server = Issue("server.test.local", 4);
  const auto acme = Issue("acme.test.local", 5);
  test::writeCertPem(dir / "live/example/cert.pem", acme);
  test::writeCertsPem(dir / "live/example/fullchain.pem", {acme, pki.intermediate()});
  test::writeCertsPem(dir / "live/example/chain.pem", {pki.intermediate()});
  test::writeKey(dir / "live/example/privkey.pem", acme, KeyFormat::PemPkcs8);
  test::writeCertPem(dir / "ssl/certs/server.pem", server);
  fs::create_symlink(dir / "ssl/certs/server.pem", dir / "live/example/server-link.pem");

  EXPECT_THAT(
      Read(Folder("live/example") + "::" + Folder("ssl/certs") + ":" + Folder("absent")),
      ElementsAre(Seen{acme.serialHex(), true, true}, Seen{server.serialHex(), false, false}));
}

TEST_F(MachineStoreTest, LeavesOutCaCertificates) {
  const auto server = Issue("server.test.local", 4);
  test::writeCertPem(dir / "ssl/certs/root.pem", pki.root());
  test::writeCertPem(dir / "ssl/certs/intermediate.pem", pki.intermediate());
  test::writeCertsPem(dir / "ssl/certs/server.pem", {server, pki.intermediate()});
  // A self-signed server certificate (such as a distribution's snake-oil
  // certificate) is no CA and stays.
  test::CertSpec snakeOilSpec;
  snakeOilSpec.commonName = "snakeoil.test.local";
  snakeOilSpec.keySlot = 5;
  const auto snakeOil = pki.selfSigned(snakeOilSpec);
  test::writeCertPem(dir / "ssl/certs/ssl-cert-snakeoil.pem", snakeOil);
  test::writeKey(dir / "ssl/private/ssl-cert-snakeoil.key", snakeOil, KeyFormat::PemRsa);
  EXPECT_THAT(Read(Folder("ssl/certs")), ElementsAre(Seen{server.serialHex(), false, false},
                                                     Seen{snakeOil.serialHex(), true, true}));
}

TEST_F(MachineStoreTest, DamagedFilesAreSkipped) {
  const auto server = Issue("server.test.local", 4);
  const std::string der = test::certDer(server);
  const std::string caDer = test::certDer(pki.root());
  // Every cut of a server and a CA certificate, bytes flipped through both,
  // lengths that run past the end, and PEM blocks that do not decode.
  int n = 0;
  const auto write = [&](const std::string& aBytes) {
    test::writeFile(dir / "ssl/certs" / ("damaged" + std::to_string(n++) + ".der"), aBytes);
  };
  for (std::size_t cut = 1; cut < der.size(); cut += 13) {
    write(der.substr(0, cut));
    write(caDer.substr(0, std::min(cut, caDer.size() - 1)));
  }
  for (std::size_t at = 0; at < caDer.size(); at += 9) {
    std::string flipped = caDer;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    write(flipped);
  }
  write(std::string("\x30\x84\xFF\xFF\xFF\xFF\x30\x00", 8));
  write(std::string("\x30\x80\x30\x80\x00\x00", 6));
  write("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  write("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  test::writeCertPem(dir / "ssl/certs/zz-server.pem", server);

  const std::vector<Seen> seen = Read(Folder("ssl/certs"));
  // A damaged copy may still parse as some certificate; the good one is
  // listed, and no CA certificate gets through.
  EXPECT_THAT(seen, ::testing::Contains(Seen{server.serialHex(), false, false}));
  for (const Seen& s : seen) {
    EXPECT_NE(s.serial, pki.root().serialHex());
  }
}

TEST_F(MachineStoreTest, NoReadableFolder) {
  EXPECT_THAT(Read(Folder("absent"), false), IsEmpty());
  EXPECT_THAT(Read("", false), IsEmpty());
  EXPECT_THAT(Read(Folder("ssl/certs")), IsEmpty());
}

} // namespace
} // namespace orvo::ck
