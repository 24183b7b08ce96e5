// The pages of steps 1 and 2: layout, the handlers that keep the source
// choice in step with what the user touches, the memo's "Select all", the
// "..." buttons glued to their edits, and the pickers they ask for.
#include "support/ScriptedModalUi.h"
#include "ui/FrmSelectCertificate.h"
#include "ui/FrmSelectPrivateKey.h"
#include "ui/UiParts.h"
#include "ui/UiTestSupport.h"

#include <QAction>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace orvo::ui {
namespace {

using test::ModalCall;
using test::ScriptedModalUi;

// Records the file dialog request, which the scripted seam keeps only in part.
class RecordingModalUi : public ScriptedModalUi {
public:
  std::optional<QString> browseForFile(const FileDialogRequest& request) override {
    fileRequests.push_back(request);
    return ScriptedModalUi::browseForFile(request);
  }
  std::vector<FileDialogRequest> fileRequests;
};

void SendFocusIn(QWidget* widget) {
  QFocusEvent event(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(widget, &event);
}

bool NoneChecked(std::initializer_list<QRadioButton*> radios) {
  return std::none_of(radios.begin(), radios.end(), [](auto* r) { return r->isChecked(); });
}

class SelectCertificateFrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    frame.LBCerts->addItems({QStringLiteral("Server A"), QStringLiteral("Server B")});
  }
  RecordingModalUi modal;
  TFrmSelectCertificate frame{modal};
};

TEST_F(SelectCertificateFrameTest, LayoutAtDesignSize) {
  test::ExpectNamedControls(frame,
                            {"PnlFrmSelectCert", "LBCerts", "RBCertStore", "RBPaste", "MClipboard",
                             "StaticText1", "StaticText2", "StaticText3", "StaticText4", "RBDir",
                             "EdtDir", "BtnDir", "RBFile", "EdtFile", "BtnFile"});
  EXPECT_EQ(frame.size(), QSize(766, 337));
  EXPECT_EQ(frame.PnlFrmSelectCert->geometry(), QRect(0, 0, 766, 337));
  EXPECT_EQ(frame.LBCerts->geometry(), QRect(199, 24, 546, 106));
  EXPECT_EQ(frame.MClipboard->geometry(), QRect(200, 168, 545, 156));
  EXPECT_EQ(frame.EdtDir->geometry(), QRect(199, 136, 522, 25));
  EXPECT_EQ(frame.BtnDir->geometry(), QRect(721, 135, 25, 27)); // glued to the edit's end
  EXPECT_EQ(frame.RBCertStore->text(), "Windows Certificate Store");
  EXPECT_EQ(frame.RBDir->text(), "Provide a directory");
  EXPECT_EQ(frame.RBPaste->text(), "Paste from clipboard");
  EXPECT_EQ(frame.StaticText2->text(), "-----BEGIN CERTIFICATE-----");
  EXPECT_TRUE(NoneChecked({frame.RBCertStore, frame.RBDir, frame.RBPaste, frame.RBFile}));
  // The single-file source is laid out but out of reach.
  for (QWidget* control :
       {static_cast<QWidget*>(frame.RBFile), static_cast<QWidget*>(frame.EdtFile),
        static_cast<QWidget*>(frame.BtnFile)}) {
    EXPECT_TRUE(control->isHidden()) << control->objectName().toStdString();
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  }
}

TEST_F(SelectCertificateFrameTest, TabOrderFollowsTheSources) {
  EXPECT_EQ(test::NextTabStop(frame.LBCerts), frame.RBCertStore);
  EXPECT_EQ(test::NextTabStop(frame.RBPaste), frame.MClipboard);
  EXPECT_EQ(test::NextTabStop(frame.MClipboard), frame.RBDir);
  EXPECT_EQ(test::NextTabStop(frame.EdtDir), frame.BtnDir);
}

TEST_F(SelectCertificateFrameTest, ClickOrFocusOnTheListChecksTheStoreSource) {
  frame.show();
  frame.RBDir->setChecked(true);
  QTest::mouseClick(frame.LBCerts->viewport(), Qt::LeftButton, {},
                    frame.LBCerts->visualItemRect(frame.LBCerts->item(1)).center());
  EXPECT_TRUE(frame.RBCertStore->isChecked());

  frame.RBPaste->setChecked(true);
  SendFocusIn(frame.LBCerts);
  EXPECT_TRUE(frame.RBCertStore->isChecked());
}

TEST_F(SelectCertificateFrameTest, TheListDoesNothingWhileTheStoreSourceIsDisabled) {
  frame.show();
  frame.RBDir->setChecked(true);
  frame.RBCertStore->setEnabled(false);
  QTest::mouseClick(frame.LBCerts->viewport(), Qt::LeftButton, {},
                    frame.LBCerts->visualItemRect(frame.LBCerts->item(0)).center());
  SendFocusIn(frame.LBCerts);
  EXPECT_TRUE(frame.RBDir->isChecked());
  EXPECT_FALSE(frame.RBCertStore->isChecked());
}

TEST_F(SelectCertificateFrameTest, FocusOnAnInputChecksItsSource) {
  SendFocusIn(frame.EdtDir);
  EXPECT_TRUE(frame.RBDir->isChecked());
  SendFocusIn(frame.MClipboard);
  EXPECT_TRUE(frame.RBPaste->isChecked());
}

TEST_F(SelectCertificateFrameTest, AChangeOfThePastedTextChecksPasteEvenAfterAnotherChoice) {
  frame.show();
  SendFocusIn(frame.MClipboard);
  frame.RBDir->setChecked(true); // chosen while the memo keeps the focus
  QTest::keyClicks(frame.MClipboard, QStringLiteral("-----BEGIN"));
  EXPECT_TRUE(frame.RBPaste->isChecked());

  frame.RBCertStore->setChecked(true);
  frame.MClipboard->insertPlainText(QStringLiteral(" CERTIFICATE-----")); // as Ctrl+V does
  EXPECT_TRUE(frame.RBPaste->isChecked());
}

TEST_F(SelectCertificateFrameTest, CtrlAAndTheContextMenuSelectAllText) {
  frame.show();
  const QString text =
      QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
  frame.MClipboard->setPlainText(text);
  QTest::keyClick(frame.MClipboard, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(frame.MClipboard->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n'),
            text);

  frame.MClipboard->moveCursor(QTextCursor::Start);
  ASSERT_EQ(frame.PopupMenu1->actions().size(), 1);
  EXPECT_EQ(frame.PopupMenu1->defaultAction(), frame.Selectall1);
  EXPECT_EQ(frame.Selectall1->text(), "Select &all");
  EXPECT_EQ(frame.Selectall1->shortcut(), QKeySequence(QStringLiteral("Ctrl+A")));
  EXPECT_EQ(frame.MClipboard->contextMenuPolicy(), Qt::CustomContextMenu);
  frame.Selectall1->trigger();
  EXPECT_EQ(frame.MClipboard->textCursor().selectedText().size(), text.size());
}

TEST_F(SelectCertificateFrameTest, ResizingKeepsEachBrowseButtonAtTheEndOfItsEdit) {
  frame.show();
  frame.resize(1000, 500);
  EXPECT_EQ(frame.EdtDir->width(), 522 + 234);
  EXPECT_EQ(frame.BtnDir->x(), frame.EdtDir->x() + frame.EdtDir->width());
  EXPECT_EQ(frame.BtnFile->x(), frame.EdtFile->x() + frame.EdtFile->width());
  EXPECT_EQ(frame.LBCerts->geometry(), QRect(199, 24, 546 + 234, 106));
  EXPECT_EQ(frame.MClipboard->geometry(), QRect(200, 168, 545 + 234, 156 + 163));

  // Hosted elsewhere, the panel follows its new parent's size.
  QWidget host;
  frame.PnlFrmSelectCert->setParent(&host);
  frame.PnlFrmSelectCert->setGeometry(0, 0, 848, 335);
  host.show();
  frame.PnlFrmSelectCert->show();
  EXPECT_EQ(frame.BtnDir->x(), 199 + 522 + 82);
}

TEST_F(SelectCertificateFrameTest, TheFolderPickerFillsTheFolderField) {
  frame.EdtDir->setText(QStringLiteral("/srv/certs"));
  modal.folderAnswers.push_back(QStringLiteral("/etc/ssl/certs"));
  frame.BtnDir->click();
  EXPECT_TRUE(frame.RBDir->isChecked());
  EXPECT_EQ(frame.EdtDir->text(), "/etc/ssl/certs");
  const std::vector<ModalCall> calls = modal.CallsOf(ModalCall::What::Folder);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "Select a directory that contains certificate file(s).");
  EXPECT_EQ(calls[0].startFolder, "/srv/certs");
}

TEST_F(SelectCertificateFrameTest, CancellingTheFolderPickerKeepsTheFolderButChecksTheSource) {
  frame.EdtDir->setText(QStringLiteral("/srv/certs"));
  frame.RBPaste->setChecked(true);
  modal.folderAnswers.push_back(std::nullopt);
  frame.BtnDirClick();
  EXPECT_TRUE(frame.RBDir->isChecked());
  EXPECT_EQ(frame.EdtDir->text(), "/srv/certs");
}

TEST_F(SelectCertificateFrameTest, TheFileDialogOffersTheCertificateTypesInOrder) {
  modal.fileAnswers.push_back(QStringLiteral("/tmp/server.pfx"));
  frame.BtnFileClick();
  EXPECT_TRUE(frame.RBFile->isChecked());
  EXPECT_EQ(frame.EdtFile->text(), "/tmp/server.pfx");
  ASSERT_EQ(modal.fileRequests.size(), 1u);
  const FileDialogRequest& request = modal.fileRequests[0];
  EXPECT_EQ(request.fileNameLabel, "X.509 certificate ");
  EXPECT_EQ(request.nameFilters, QStringList({"*.* (*)", ".pfx (*.pfx)", ".p7b (*.p7b)",
                                              ".cer (*.cer)", ".crt (*.crt)", ".cert (*.cert)"}));
  EXPECT_EQ(request.startFolder, "/");

  modal.fileAnswers.push_back(std::nullopt);
  frame.BtnFileClick(); // the next dialog starts where the last file was
  EXPECT_EQ(modal.fileRequests[1].startFolder, "/tmp");
  EXPECT_EQ(frame.EdtFile->text(), "/tmp/server.pfx");
}

TEST(ListLinesTest, EachLineCarriesItsObject) {
  QListWidget list;
  int first = 1;
  int second = 2;
  AddListLine(&list, QStringLiteral("Same"), &first);
  AddListLine(&list, QStringLiteral("Same"), &second);
  AddListLine(&list, QStringLiteral("No certificate"), nullptr);
  EXPECT_EQ(ListLineObjectAs<int>(&list, 1), &second);
  EXPECT_EQ(ListLineObjectAs<int>(&list, 2), nullptr);
  EXPECT_EQ(ListLineObjectAs<int>(&list, 3), nullptr); // no such line
}

class SelectPrivateKeyFrameTest : public ::testing::Test {
protected:
  RecordingModalUi modal;
  TFrmSelectPrivateKey frame{modal};
};

TEST_F(SelectPrivateKeyFrameTest, LayoutAtDesignSize) {
  test::ExpectNamedControls(frame, {"PnlFrmSelectkey", "RBFile", "EdtFile", "BtnFile", "RBPaste",
                                    "MClipboard", "TxtCert", "StaticText1", "StaticText2",
                                    "StaticText3", "StaticText4"});
  EXPECT_EQ(frame.EdtFile->geometry(), QRect(199, 29, 522, 25));
  EXPECT_EQ(frame.BtnFile->geometry(), QRect(721, 28, 25, 27));
  EXPECT_EQ(frame.MClipboard->geometry(), QRect(200, 60, 545, 257));
  EXPECT_EQ(frame.RBFile->text(), "File (.key / .txt)");
  EXPECT_EQ(frame.StaticText2->text(), "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(frame.StaticText4->text(), "-----END RSA PRIVATE KEY-----");
  EXPECT_TRUE(frame.TxtCert->font().bold());
  EXPECT_TRUE(NoneChecked({frame.RBFile, frame.RBPaste}));
  EXPECT_EQ(test::NextTabStop(frame.RBFile), frame.EdtFile);
  EXPECT_EQ(test::NextTabStop(frame.BtnFile), frame.RBPaste);
}

TEST_F(SelectPrivateKeyFrameTest, TypingInThePasteBoxSwitchesFromTheFileSource) {
  frame.show();
  SendFocusIn(frame.EdtFile);
  EXPECT_TRUE(frame.RBFile->isChecked());
  QTest::keyClicks(frame.MClipboard, QStringLiteral("-----BEGIN"));
  EXPECT_TRUE(frame.RBPaste->isChecked());
  QTest::keyClick(frame.MClipboard, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(frame.MClipboard->textCursor().selectedText(), "-----BEGIN");
}

TEST_F(SelectPrivateKeyFrameTest, TheCaptionSizesItselfToTheCertificateText) {
  frame.PnlFrmSelectkey->show();
  frame.show();
  const QString text = QStringLiteral("CN=a rather long certificate name, O=Example, C=DE");
  frame.TxtCert->setText(text);
  QCoreApplication::processEvents();
  EXPECT_GE(frame.TxtCert->width(), frame.TxtCert->fontMetrics().horizontalAdvance(text));
}

TEST_F(SelectPrivateKeyFrameTest, TheFileDialogOffersKeyFilesAndKeepsTheFieldOnCancel) {
  modal.fileAnswers.push_back(std::nullopt);
  frame.EdtFile->setText(QStringLiteral("/old/key.pem"));
  frame.RBPaste->setChecked(true);
  frame.BtnFile->click();
  EXPECT_TRUE(frame.RBFile->isChecked());
  EXPECT_EQ(frame.EdtFile->text(), "/old/key.pem");
  ASSERT_EQ(modal.fileRequests.size(), 1u);
  EXPECT_EQ(modal.fileRequests[0].fileNameLabel, "X.509 Private Key");
  EXPECT_EQ(modal.fileRequests[0].nameFilters,
            QStringList({".* (*)", ".key (*.key)", ".txt (*.txt)"}));

  modal.fileAnswers.push_back(QStringLiteral("/keys/server.key"));
  frame.BtnFileClick();
  EXPECT_EQ(frame.EdtFile->text(), "/keys/server.key");
}

TEST_F(SelectPrivateKeyFrameTest, ResizingKeepsTheBrowseButtonAtTheEndOfTheEdit) {
  frame.show();
  frame.resize(900, 400);
  EXPECT_EQ(frame.EdtFile->width(), 522 + 134);
  EXPECT_EQ(frame.BtnFile->x(), frame.EdtFile->x() + frame.EdtFile->width());
  EXPECT_EQ(frame.MClipboard->size(), QSize(545 + 134, 257 + 63));
}

} // namespace
} // namespace orvo::ui
