#include "ui/FrmSelectPrivateKey.h"

#include "ui/Fonts.h"
#include "ui/ModalUi.h"

#include <QAction>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

namespace orvo::ui {

namespace {

// Start folder of the file-open dialog when none was used before.
const QString kFirstFileDialogFolder = QStringLiteral("/");

} // namespace

TFrmSelectPrivateKey::TFrmSelectPrivateKey(ModalUi& aModal, QWidget* aParent)
    : QWidget(aParent), fModal(aModal) {
  setObjectName(QStringLiteral("FrmSelectPrivateKey"));
  setFont(TahomaFont(11));
  resize(kDesignSize);

  PnlFrmSelectkey = new QWidget(this);
  PnlFrmSelectkey->setObjectName(QStringLiteral("PnlFrmSelectkey"));
  PnlFrmSelectkey->setFont(TahomaFont(11));
  PnlFrmSelectkey->setGeometry(QRect(QPoint(0, 0), kDesignSize));

  BuildControls();
  SetTabChain({RBFile, EdtFile, BtnFile, RBPaste, MClipboard});
  ConnectHandlers();
  PnlFrmSelectkey->installEventFilter(this);
  PnlFrmSelectkeyResize();
}

void TFrmSelectPrivateKey::BuildControls() {
  QWidget* panel = PnlFrmSelectkey;
  RBFile = MakeRadio(panel, "RBFile", QStringLiteral("File (.key / .txt)"), QRect(24, 19, 169, 41),
                     TahomaFont(13));
  EdtFile = MakeEdit(panel, "EdtFile", QRect(199, 29, 522, 25), QStringLiteral("Key file"));
  fAnchors.Add(EdtFile, AkLeft | AkTop | AkRight);
  BtnFile = MakeButton(panel, "BtnFile", QStringLiteral("..."), QRect(720, 28, 25, 27),
                       QStringLiteral("Browse for the key file"));
  RBPaste = MakeRadio(panel, "RBPaste", QStringLiteral("Paste from clipboard"),
                      QRect(24, 50, 169, 41), TahomaFont(13));
  MClipboard =
      MakeMemo(panel, "MClipboard", QRect(200, 60, 545, 257), QStringLiteral("Pasted key text"));
  fAnchors.Add(MClipboard, AkLeft | AkTop | AkRight | AkBottom);
  const SelectAllMenu menu = AttachSelectAllMenu(MClipboard, "PopupMenu1", "Selectall1");
  PopupMenu1 = menu.menu;
  Selectall1 = menu.item;

  TxtCert = MakeAutoSizeLabel(panel, "TxtCert", QStringLiteral("Certificate"), QPoint(24, 6),
                              TahomaFont(13, true));
  StaticText1 = MakeLabel(panel, "StaticText1", QStringLiteral("Sample:"), QRect(40, 85, 42, 17),
                          TahomaFont(11));
  StaticText2 = MakeLabel(panel, "StaticText2", QStringLiteral("-----BEGIN RSA PRIVATE KEY-----"),
                          QRect(40, 101, 152, 15), TahomaFont(9));
  StaticText3 =
      MakeLabel(panel, "StaticText3", QStringLiteral("..."), QRect(40, 114, 13, 15), TahomaFont(9));
  StaticText4 = MakeLabel(panel, "StaticText4", QStringLiteral("-----END RSA PRIVATE KEY-----"),
                          QRect(40, 132, 142, 15), TahomaFont(9));
}

void TFrmSelectPrivateKey::ConnectHandlers() {
  EdtFile->installEventFilter(this);
  MClipboard->installEventFilter(this);
  connect(BtnFile, &QPushButton::clicked, this, [this] { BtnFileClick(); });
  connect(MClipboard, &QPlainTextEdit::textChanged, this, [this] { MClipboardChange(); });
  connect(Selectall1, &QAction::triggered, this, [this] { Selectall1Click(); });
}

bool TFrmSelectPrivateKey::eventFilter(QObject* aWatched, QEvent* aEvent) {
  switch (aEvent->type()) {
  case QEvent::FocusIn:
    if (aWatched == EdtFile) {
      EdtFileEnter();
    } else if (aWatched == MClipboard) {
      MClipboardEnter();
    }
    break;
  case QEvent::KeyPress:
    if (aWatched == MClipboard && IsSelectAllKey(*static_cast<QKeyEvent*>(aEvent))) {
      Selectall1Click();
      return true;
    }
    break;
  case QEvent::Resize:
    if (aWatched == PnlFrmSelectkey) {
      PnlFrmSelectkeyResize();
    }
    break;
  default:
    break;
  }
  return QWidget::eventFilter(aWatched, aEvent);
}

void TFrmSelectPrivateKey::resizeEvent(QResizeEvent* aEvent) {
  QWidget::resizeEvent(aEvent);
  if (PnlFrmSelectkey->parentWidget() == this) {
    PnlFrmSelectkey->setGeometry(rect());
  }
}

void TFrmSelectPrivateKey::EdtFileEnter() {
  RBFile->setChecked(true);
}

void TFrmSelectPrivateKey::BtnFileClick() {
  RBFile->setChecked(true);
  FileDialogRequest request;
  request.title = QStringLiteral("Open");
  request.fileNameLabel = QStringLiteral("X.509 Private Key");
  request.nameFilters = {QStringLiteral(".* (*)"), QStringLiteral(".key (*.key)"),
                         QStringLiteral(".txt (*.txt)")};
  request.startFolder = fFileDialogFolder.isEmpty() ? kFirstFileDialogFolder : fFileDialogFolder;
  request.parent = PnlFrmSelectkey->window();
  if (const std::optional<QString> file = fModal.browseForFile(request)) {
    EdtFile->setText(*file);
    fFileDialogFolder = QFileInfo(*file).absolutePath();
  }
}

void TFrmSelectPrivateKey::MClipboardEnter() {
  RBPaste->setChecked(true);
}

void TFrmSelectPrivateKey::MClipboardChange() {
  RBPaste->setChecked(true);
}

void TFrmSelectPrivateKey::Selectall1Click() {
  MClipboard->selectAll();
}

void TFrmSelectPrivateKey::PnlFrmSelectkeyResize() {
  fAnchors.Apply(PnlFrmSelectkey->size());
  BtnFile->move(EdtFile->x() + EdtFile->width(), BtnFile->y());
}

} // namespace orvo::ui
