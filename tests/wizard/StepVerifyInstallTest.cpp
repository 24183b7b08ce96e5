// Step 3 of the real window: verification, Finish with its backup and the
// restart of the server's service.
#include "wizard/WizardFixture.h"

#include "certs/OrvoCertificate.h"
#include "ui/FrmSelectCertificate.h"
#include "ui/FrmVerifyCertificate.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <thread>

namespace orvo::test {
namespace {

using ::testing::HasSubstr;
using What = ModalCall::What;
namespace fs = std::filesystem;

class StepVerifyTest : public WizardFixture {
protected:
  // Steps 1 and 2 passed with a folder holding certificate and key: step 3
  // runs its verification at once.
  void ReachStepThree() {
    RunToVerification("verify.test.local");
    ASSERT_EQ(w->fActiveStep, 3);
    ASSERT_TRUE(w->BtnNext->isEnabled()) << Page3().TxtCert->text().toStdString();
    modal.Clear();
  }

  // Steps 1 and 2 with a folder holding certificate and key; step 3 runs its
  // verification at once.
  void RunToVerification(const std::string& aCommonName) {
    server = pki.server(aCommonName);
    Start();
    ChooseFolder(FolderWithServerCertificate(server, true));
    modal.messageAnswers.push_back(ui::MbYes); // the untrusted test root
    Next();
  }

  Path ServerInstallation() {
    const Path install = tmp / "orvo-server";
    fs::create_directories(install / "cert");
    RegisterServer(install);
    return install;
  }

  ScriptedServiceBackend::Service& AddCoreService(std::uint32_t aState) {
    return services.AddService("OrvoCoreService", "Orvo Core Service", aState);
  }

  QString Expiry() const { return QString::fromStdString(w->fProvidedCert->ExpireDate()); }

  TestCert server;
};

TEST_F(StepVerifyTest, OpenSslThatCannotLoadEndsTheRunWithOneMessage) {
  openSslLoads = false;
  Start();
  EXPECT_EQ(modal.MessageTexts(), QStringList({"Error loading OpenSSL library"}));
  EXPECT_EQ(modal.calls.size(), 1u);
  EXPECT_TRUE(w->TerminationRequested());
  EXPECT_EQ(w->fActiveStep, 0);
}

// A data folder that someone else could have prepared (here a link to a
// folder elsewhere, holding a planted scratch key) ends the run before any
// key is read, and nothing is written behind the link.
TEST_F(StepVerifyTest, ADataFolderThatIsALinkEndsTheRunWithItsReason) {
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", exeFolder / "Data");
  Start();
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({QString::fromStdString("The data folder " + (exeFolder / "Data").string() +
                                                "/ is not safe to use: it is a link")}));
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].kind, ui::MsgKind::Error);
  EXPECT_TRUE(w->TerminationRequested());
  EXPECT_EQ(w->fActiveStep, 0);
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST_F(StepVerifyTest, SuccessUnlocksTheTargetAndLeavesNoScratchFiles) {
  ReachStepThree();
  EXPECT_EQ(w->txtstepinfo->text(), "Step 3: Verifying Certificate... ");
  EXPECT_EQ(Page3().TxtCert->text(), "Verification of certificate successful");
  EXPECT_EQ(Page3().TxtCert->palette().color(QPalette::WindowText), QColor(Qt::black));
  EXPECT_EQ(w->BtnNext->text(), "Finish");
  EXPECT_TRUE(w->BtnNext->isEnabled());
  EXPECT_TRUE(Page3().EdtDir->isEnabled());
  EXPECT_FALSE(Page3().CBEncrypt->isChecked());
  EXPECT_FALSE(Page3().CBEncrypt->isEnabled());
  // No server installation: the backup box stays ticked and locked.
  EXPECT_TRUE(Page3().CbBackup->isChecked());
  EXPECT_FALSE(Page3().CbBackup->isEnabled());
  EXPECT_TRUE(DataFiles().empty());
  EXPECT_TRUE(ErrorDialogs().empty());

  Back(); // the key came with the certificate: straight back to step 1
  EXPECT_EQ(w->fActiveStep, 1);
  Next(); // and both checks run again
  EXPECT_EQ(w->fActiveStep, 3);
  EXPECT_TRUE(w->BtnNext->isEnabled());
  EXPECT_TRUE(DataFiles().empty());
}

class ServerFolderTest : public StepVerifyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerFolderTest, RegisteredInstallationPresetsItsCertificateFolder) {
  const Path install = tmp / "srv";
  fs::create_directories(install);
  RegisterServer(GetParam() ? install.string() + "/" : install.string());
  ReachStepThree();
  const QString expected = QString::fromStdString(install.string() + "/cert/");
  EXPECT_EQ(Page3().EdtDir->text(), expected);
  EXPECT_EQ(w->fOrvoCoreCertPath, expected);
  EXPECT_TRUE(w->fIsOrvoCoreInstallation);
  EXPECT_TRUE(Page3().CbBackup->isChecked());
  EXPECT_FALSE(Page3().CbBackup->isEnabled());
  Page3().EdtDir->setText(QString::fromStdString((tmp / "elsewhere").string()));
  EXPECT_TRUE(Page3().CbBackup->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(TrailingSeparator, ServerFolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "With" : "Without"; });

TEST_F(StepVerifyTest, ExceptionDuringTheStepIsShownInRed) {
  RegisterServerValue("dword:00000001");
  RunToVerification("broken-registry.test.local");
  EXPECT_EQ(w->fActiveStep, 3);
  EXPECT_FALSE(w->BtnNext->isEnabled());
  ASSERT_EQ(ErrorDialogs().size(), 1u);
  EXPECT_EQ(ErrorDialogs()[0].header, "Verification Error");
  EXPECT_EQ(ErrorDialogs()[0].text, "Verification of certificate NOT successful");
  EXPECT_EQ(ErrorDialogs()[0].detail, "Reason(s):Invalid data type for 'Exepath'");
  EXPECT_EQ(Page3().TxtCert->text(),
            "Verification of certificate NOT successful: Invalid data type for 'Exepath'");
  EXPECT_EQ(Page3().TxtCert->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

// Occupies the loopback port of the TLS test with a listener that accepts
// connections and closes them at once, without a word of TLS.
class SilentListener {
public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(51203);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 15) == 0;
    if (bound_) {
      acceptor_ = std::thread([this] { AcceptAndClose(); });
    }
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR); // ends the blocked accept
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    ::close(fd_);
  }
  bool bound() const { return bound_; }

private:
  void AcceptAndClose() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::thread acceptor_;
};

// The fixed reason line, then the TLS layer's own reason: another program
// holds the port, so no client connects to it.
TEST_F(StepVerifyTest, HandshakeThatFailsNamesTheSslConnectionAndWhy) {
  SilentListener listener;
  ASSERT_TRUE(listener.bound());
  RunToVerification("no-tls.test.local");
  EXPECT_EQ(w->fActiveStep, 3);
  EXPECT_FALSE(w->BtnNext->isEnabled());
  ASSERT_EQ(ErrorDialogs().size(), 1u);
  EXPECT_EQ(ErrorDialogs()[0].detail,
            "Reason(s):the certificate does not work with a real SSL Connection.\r\n"
            "Error starting Server: Could not bind socket. Address and port are already in use.");
  EXPECT_TRUE(DataFiles().empty());
}

class FinishTest : public StepVerifyTest {
protected:
  Path Target(const std::string& aName) {
    const Path target = tmp / aName;
    fs::create_directories(target);
    return target;
  }
  void Finish(const Path& aTarget, bool aTrailing = true) {
    Page3().EdtDir->setText(QString::fromStdString(aTarget.string() + (aTrailing ? "/" : "")));
    Next();
  }
  static std::string Read(const Path& aFile) {
    std::ifstream in(aFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  const std::string kBackup = "Backup_202435_97245";
};

TEST_F(FinishTest, WritesTheThreeFilesAndClosesWithoutAMessageWhenNoServerIsRegistered) {
  ReachStepThree();
  const Path target = tmp / "new" / "nested";
  modal.messageAnswers.push_back(ui::MbYes);
  Finish(target, false);
  ASSERT_EQ(modal.MessageTexts().size(), 1);
  EXPECT_EQ(modal.MessageTexts()[0].toStdString(),
            "The directory " + target.string() +
                "/ does not exist. Do you want to create this directory now?");
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].buttons, ui::MbYes | ui::MbNo);
  EXPECT_FALSE(w->isVisible());
  EXPECT_THAT(Read(target / "orvo.crt"), HasSubstr("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_THAT(Read(target / "root.pem"), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(Read(target / "orvo.key"), HasSubstr("-----BEGIN RSA PRIVATE KEY-----\r\n"));
  const auto mode = fs::status(target / "orvo.key").permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(target / kBackup)); // nothing was there to back up
}

TEST_F(FinishTest, DeclinedFolderCreationKeepsStepThree) {
  ReachStepThree();
  modal.messageAnswers.push_back(ui::MbNo);
  Finish(tmp / "declined");
  EXPECT_EQ(modal.calls.size(), 1u);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->fActiveStep, 3);
  EXPECT_FALSE(fs::exists(tmp / "declined"));
}

TEST_F(FinishTest, BackupHoldsOnlyTheFilesThatExisted) {
  ReachStepThree();
  const Path target = Target("only-key");
  writeFile(target / "orvo.key", "old key\r\n");
  Finish(target, false);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(Read(target / kBackup / "orvo.key"), "old key\r\n");
  EXPECT_FALSE(fs::exists(target / kBackup / "orvo.crt"));
  EXPECT_FALSE(fs::exists(target / kBackup / "root.pem"));
}

// A backup copy that fails half-way (a full disk) stops Finish before
// anything is written and leaves no half backup.
TEST_F(FinishTest, FailedBackupWritesNothing) {
  ReachStepThree();
  const Path target = Target("blocked");
  writeFile(target / "orvo.crt", "old certificate\r\n");
  writer.limit = 4;
  Finish(target);
  EXPECT_FALSE(fs::exists(target / kBackup));
  ASSERT_EQ(modal.MessageTexts(), QStringList({"An error occured while backing up the files."}));
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].kind, ui::MsgKind::Error);
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].buttons, ui::MbCancel);
  EXPECT_EQ(Read(target / "orvo.crt"), "old certificate\r\n");
  EXPECT_FALSE(fs::exists(target / "orvo.key"));
  EXPECT_TRUE(w->isVisible());
}

// A link planted at orvo.key used to receive the new key, and the backup
// copied the file behind it. Now Finish refuses before anything is written.
TEST_F(FinishTest, APlantedLinkIsRefusedBeforeAnythingIsWritten) {
  ReachStepThree();
  const Path target = Target("planted");
  writeFile(target / "orvo.crt", "old certificate\r\n");
  writeFile(tmp / "victim", "another user's file");
  fs::create_symlink(tmp / "victim", target / "orvo.key");
  Finish(target);
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({QString::fromStdString("The file " + target.string() +
                                                "/orvo.key is not a regular file. Remove it and "
                                                "try again.")}));
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].kind, ui::MsgKind::Error);
  EXPECT_EQ(Read(tmp / "victim"), "another user's file");
  EXPECT_EQ(Read(target / "orvo.crt"), "old certificate\r\n");
  EXPECT_FALSE(fs::exists(target / kBackup));
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->fActiveStep, 3);
}

// A hardened 0400 key used to stop Finish after the certificate had been
// replaced; now the pair is installed and the key keeps its mode.
TEST_F(FinishTest, AReadOnlyOldKeyIsReplacedByAVerifiedPair) {
  ReachStepThree();
  const Path target = Target("hardened");
  writeFile(target / "orvo.crt", "old certificate\r\n");
  writeFile(target / "orvo.key", "old key\r\n");
  fs::permissions(target / "orvo.key", fs::perms::owner_read, fs::perm_options::replace);
  Finish(target);
  EXPECT_FALSE(w->isVisible());
  EXPECT_THAT(Read(target / "orvo.crt"), HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(Read(target / "orvo.key"), HasSubstr("PRIVATE KEY"));
  EXPECT_EQ(fs::status(target / "orvo.key").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(Read(target / kBackup / "orvo.key"), "old key\r\n");
}

TEST(BackupDirNameTest, StampHasNoLeadingZerosOrSeparators) {
  const QDateTime date(QDate(2024, 3, 5), QTime(23, 59, 59, 999));
  const QDateTime time(QDate(2024, 3, 6), QTime(9, 7, 2, 45));
  EXPECT_EQ(ProductSteps::GetBackupDirName("/srv/cert/", date, time),
            "/srv/cert/Backup_202435_97245/");
  EXPECT_EQ(ProductSteps::GetBackupDirName("/x/", QDateTime(QDate(2025, 12, 31), QTime(0, 0)),
                                           QDateTime(QDate(2025, 12, 31), QTime(12, 30, 0, 0))),
            "/x/Backup_20251231_123000/");
}

class RestartTest : public FinishTest {
protected:
  // Finish into the server's own certificate folder, answering the
  // questions that follow from the list.
  void FinishIntoServerFolder(std::deque<ui::MsgButton> aAnswers) {
    ServerInstallation();
    ReachStepThree();
    services.ClearCalls();
    modal.messageAnswers = std::move(aAnswers);
    Next();
  }
  int Controls(const char* aPrefix) const { return services.CountCalls(aPrefix); }
};

TEST_F(RestartTest, RunningServiceIsRestartedOnYes) {
  AddCoreService(win::SERVICE_RUNNING);
  FinishIntoServerFolder({ui::MbYes});
  ASSERT_EQ(modal.MessageTexts().size(), 2);
  EXPECT_EQ(modal.MessageTexts()[0],
            "Success. Do you want to restart the Orvo server now to use the new certificate?");
  EXPECT_EQ(modal.MessageTexts()[1], "The certificate will expire at :" + Expiry());
  EXPECT_EQ(Controls("ControlService(OrvoCoreService, 1)"), 1);
  EXPECT_EQ(Controls("StartServiceW(OrvoCoreService"), 1);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(RestartTest, NoLeavesTheServiceAloneButTellsTheExpiry) {
  AddCoreService(win::SERVICE_RUNNING);
  FinishIntoServerFolder({ui::MbNo});
  EXPECT_EQ(modal.MessageTexts().size(), 2);
  EXPECT_EQ(Controls("ControlService"), 0);
  EXPECT_EQ(Controls("StartService"), 0);
}

TEST_F(RestartTest, StartOnlyGivesUpAfter51Sleeps) {
  AddCoreService(win::SERVICE_STOPPED).Transitions[ScriptedServiceBackend::Request::Start] = {
      ScriptedServiceBackend::MakeStatus(win::SERVICE_START_PENDING)};
  FinishIntoServerFolder({ui::MbYes});
  EXPECT_EQ(clock.Sleeps().size(), 51u);
  EXPECT_EQ(clock.TotalSlept(), 5100u);
  ASSERT_EQ(modal.MessageTexts().size(), 3);
  EXPECT_EQ(modal.MessageTexts()[0], "Success. Do you want to start the Orvo webserver now?");
  EXPECT_EQ(modal.MessageTexts()[1],
            "Waiting for the service start timed out. Please check Service.");
  EXPECT_EQ(modal.MessageTexts()[2], "The certificate will expire at :" + Expiry());
}

TEST_F(RestartTest, RefusedStartReachesTheApplicationsErrorBoxAndStepThreeStays) {
  AddCoreService(win::SERVICE_STOPPED).Refusals[ScriptedServiceBackend::Request::Start] = 5;
  FinishIntoServerFolder({ui::MbYes});
  const auto boxes = modal.CallsOf(What::MessageBox);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].kind, ui::MsgKind::Error);
  EXPECT_EQ(boxes[1].title, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
  EXPECT_THAT(boxes[1].text.toStdString(), HasSubstr("Code: 5."));
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->fActiveStep, 3);
  EXPECT_THAT(Read(w->fOrvoCoreCertPath.toStdString() + "orvo.crt"),
              HasSubstr("BEGIN CERTIFICATE"));
}

TEST_F(RestartTest, RefusedStopIsIgnoredAndTheStartFollows) {
  auto& core = AddCoreService(win::SERVICE_RUNNING);
  core.Refusals[ScriptedServiceBackend::Request::Stop] = 5;
  // The refused stop leaves it running; the start is then refused by the
  // system as already running, which the application reports.
  FinishIntoServerFolder({ui::MbYes});
  EXPECT_EQ(Controls("StartServiceW(OrvoCoreService"), 1);
  ASSERT_GE(modal.MessageTexts().size(), 2);
  EXPECT_EQ(modal.MessageTexts()[0],
            "Success. Do you want to restart the Orvo server now to use the new certificate?");
}

TEST_F(RestartTest, StopThatUsesMostOfTheBudgetLeavesTheRestForTheStart) {
  auto& core = services.AddService("OrvoCoreService", "Orvo Core Service", win::SERVICE_RUNNING);
  const auto stopPending = ScriptedServiceBackend::MakeStatus(win::SERVICE_STOP_PENDING);
  const auto startPending = ScriptedServiceBackend::MakeStatus(win::SERVICE_START_PENDING);
  std::vector<SERVICE_STATUS> stopping(1700, stopPending);
  stopping.push_back(ScriptedServiceBackend::MakeStatus(win::SERVICE_STOPPED));
  core.Transitions[ScriptedServiceBackend::Request::Stop] = stopping;
  core.Transitions[ScriptedServiceBackend::Request::Start] = {startPending};
  FinishIntoServerFolder({ui::MbYes});
  EXPECT_EQ(clock.TotalSlept(), 180100u);
  EXPECT_EQ(Controls("StartServiceW(OrvoCoreService"), 1);
  ASSERT_EQ(modal.MessageTexts().size(), 3);
  EXPECT_EQ(modal.MessageTexts()[1],
            "Waiting for the service to react timed out. Please check Service.");
}

// On this file system the upper-case name is another folder: the files go
// there, the backup is the user's choice, and no restart is offered, since
// the server keeps reading its own folder.
TEST_F(RestartTest, FolderTypedInAnotherLetterCaseIsAnotherFolder) {
  AddCoreService(win::SERVICE_RUNNING);
  ServerInstallation();
  ReachStepThree();
  const QString upper = w->fOrvoCoreCertPath.toUpper();
  Page3().EdtDir->setText(upper);
  EXPECT_TRUE(Page3().CbBackup->isEnabled());
  modal.messageAnswers = {ui::MbYes}; // create the folder
  Next();
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({"The directory " + upper +
                             " does not exist. Do you want to create this directory now?",
                         "Success. The certificate will expire at :" + Expiry()}));
  EXPECT_EQ(Controls("ControlService"), 0);
}

class FailedStartTest : public RestartTest {
protected:
  // A running service whose starts end failed after one busy look.
  void ServiceThatFailsToStart() {
    AddCoreService(win::SERVICE_RUNNING).Transitions[ScriptedServiceBackend::Request::Start] = {
        ScriptedServiceBackend::MakeStatus(win::SERVICE_START_PENDING, 0, 1, 1000),
        ScriptedServiceBackend::MakeStatus(win::SERVICE_STOPPED)};
  }
  void OldFiles(const Path& aCert) {
    writeFile(aCert / "orvo.crt", "old certificate\r\n");
    writeFile(aCert / "orvo.key", "old key\r\n");
    fs::permissions(aCert / "orvo.key", fs::perms::owner_read, fs::perm_options::replace);
  }
  QString CertFolder() const { return w->fOrvoCoreCertPath; }
  const QString kRestore = "The Orvo server did not start with the new certificate. Do you want "
                           "to restore the previous certificate files and start the server again?";
};

// The wait ends as soon as the service has stopped with nothing pending,
// not after three minutes; Yes puts the old files back by stage and swap.
TEST_F(FailedStartTest, YesPutsTheOldFilesBackAndStartsAgain) {
  ServiceThatFailsToStart();
  OldFiles(ServerInstallation() / "cert");
  FinishIntoServerFolder({ui::MbYes, ui::MbYes});
  const Path cert = CertFolder().toStdString();
  ASSERT_EQ(modal.MessageTexts().size(), 3);
  EXPECT_EQ(modal.MessageTexts()[1], kRestore);
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[1].kind, ui::MsgKind::Warning);
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[1].buttons, ui::MbYes | ui::MbNo);
  // The scripted service fails its second start too.
  EXPECT_EQ(modal.MessageTexts()[2], "The previous certificate files are back in place, but the "
                                     "Orvo server did not start. Please check Service.");
  EXPECT_LE(clock.TotalSlept(), 500u);
  EXPECT_EQ(Controls("StartServiceW(OrvoCoreService"), 2);
  EXPECT_EQ(Read(cert / "orvo.crt"), "old certificate\r\n");
  EXPECT_EQ(Read(cert / "orvo.key"), "old key\r\n");
  EXPECT_EQ(fs::status(cert / "orvo.key").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_FALSE(fs::exists(cert / "root.pem")); // it was not there before
  EXPECT_TRUE(fs::exists(cert / kBackup / "orvo.key"));
  EXPECT_FALSE(w->isVisible());
}

TEST_F(FailedStartTest, NoLeavesTheNewFilesAndSaysWhereTheBackupIs) {
  ServiceThatFailsToStart();
  OldFiles(ServerInstallation() / "cert");
  FinishIntoServerFolder({ui::MbYes, ui::MbNo});
  const QString cert = CertFolder();
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({"Success. Do you want to restart the Orvo server now to use the new "
                         "certificate?",
                         kRestore,
                         "The new certificate files stay in " + cert +
                             ". The previous files are in the backup folder " + cert +
                             kBackup.c_str() + "/.",
                         "The certificate will expire at :" + Expiry()}));
  EXPECT_THAT(Read(cert.toStdString() + "orvo.crt"), HasSubstr("BEGIN CERTIFICATE"));
}

// Without a backup (a folder that held none of the files) there is nothing to
// go back to, and no question.
TEST_F(FailedStartTest, WithoutABackupThereIsNoQuestion) {
  ServiceThatFailsToStart();
  FinishIntoServerFolder({ui::MbYes});
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({"Success. Do you want to restart the Orvo server now to use the new "
                         "certificate?",
                         "The certificate will expire at :" + Expiry()}));
}

TEST_F(RestartTest, NoServiceOrAnotherFolderShowsTheSuccessMessage) {
  ServerInstallation();
  ReachStepThree();
  Next(); // the server's folder, but no service installed
  EXPECT_EQ(modal.MessageTexts(),
            QStringList({"Success. The certificate will expire at :" + Expiry()}));
  EXPECT_EQ(modal.CallsOf(What::MessageBox)[0].kind, ui::MsgKind::Information);
}

} // namespace
} // namespace orvo::test
