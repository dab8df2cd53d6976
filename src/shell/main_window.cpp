// The main window: the web view over the native widget tree, closing that
// hides, drops that send, and the page's own dialogs and downloads.
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/notice.h"
#include "shell/shell_internal.h"

namespace vs::shell {

ContentHost::ContentHost(QWidget* parent) : QWidget(parent) {}

void ContentHost::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  for (QObject* o : children()) {
    // Each direct child widget gets the host's whole area, so the native view and the web view lie
    // exactly over each other and hiding or raising decides which one is seen. Children that are
    // windows of their own, such as dialogs, are skipped, or they would be stretched to the host's
    // size.
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) w->setGeometry(rect());
  }
}

MainWindow::MainWindow(Shell& shell) : shell_(shell), host_(new ContentHost(this)) {
  setCentralWidget(host_);
  setAcceptDrops(true);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Ignoring the event stops Qt from closing the window; the shell hides it instead, so the window
  // and its views stay alive for the next show request.
  e->ignore();
  shell_.windowCloseRequested();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
  // A drag must be accepted here for Qt to deliver its drop; one without URLs is refused on entry.
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
  if (!e->mimeData()->hasUrls()) return;
  e->acceptProposedAction();
  shell_.handleDrop(e->mimeData()->urls());
}

// ---- the page's dialogs

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // The page copies texts and images for the user (Chromium asks these
  // settings for the clipboard); it wants nothing else of the desktop.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  // A request is answered at once with a denial, whichever feature it names, so the user sees no
  // permission prompt.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature f) { setFeaturePermission(origin, f, PermissionDeniedByUser); });
}

QStringList WebPage::chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList&) {
  // Files only, never folders, even when the page asks for them.
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  auto dlg = newFilePicker(parent, QString::fromUtf8("选择文件"),
                           mode == FileSelectOpenMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (!oldFiles.isEmpty()) dlg->selectFile(oldFiles.first());
  if (dlg->exec() != QDialog::Accepted) return {};
  QStringList chosen = dlg->selectedFiles();
  rememberPickedFiles(chosen);
  return chosen;
}

void WebPage::javaScriptAlert(const QUrl&, const QString& msg) {
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  // The message may carry words from elsewhere (a relay's error): plain text.
  QMessageBox box(QMessageBox::Information, QString::fromUtf8("维托速递"), msg, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool WebPage::javaScriptConfirm(const QUrl&, const QString& msg) {
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  QMessageBox box(QMessageBox::Question, QString::fromUtf8("维托速递"), msg, QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

bool WebPage::javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result) {
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  bool ok = false;
  QString v = QInputDialog::getText(parent, QString::fromUtf8("维托速递"), msg, QLineEdit::Normal, defaultValue, &ok);
  // The ok flag tells an empty answer from a cancelled prompt, and on cancel the result is left
  // untouched.
  if (ok && result) *result = v;
  return ok;
}

QString freeDownloadPath(const QString& dir, const QString& name) {
  // Any directory part is cut off, so "../x/a.txt" becomes "a.txt"; a name ending in a slash
  // leaves nothing and becomes "download".
  QString clean = QFileInfo(name).fileName();
  if (clean.isEmpty()) clean = QString::fromUtf8("download");
  QString path = QDir(dir).filePath(clean);
  if (!QFileInfo::exists(path)) return path;
  QFileInfo fi(clean);
  // Only the last suffix is split off: a taken "a.tar.gz" is tried next as "a.tar (1).gz", then
  // "a.tar (2).gz".
  QString base = fi.completeBaseName(), ext = fi.suffix();
  // Without the swap the number would lead the name, as in " (1).bashrc".
  if (base.isEmpty()) std::swap(base, ext);  // ".bashrc" style names
  for (int n = 1;; ++n) {
    QString candidate = base + QString(" (%1)").arg(n) + (ext.isEmpty() ? QString() : "." + ext);
    path = QDir(dir).filePath(candidate);
    if (!QFileInfo::exists(path)) return path;
  }
}

namespace {

void saveDownload(QWebEngineDownloadRequest* req) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) dir = QDir::homePath();
  QDir().mkpath(dir);
  QString path = freeDownloadPath(dir, req->downloadFileName());
  req->setDownloadDirectory(QFileInfo(path).absolutePath());
  req->setDownloadFileName(QFileInfo(path).fileName());
  // Using the request as context drops the connection together with it; path is copied because the
  // handler runs after this function has returned.
  QObject::connect(req, &QWebEngineDownloadRequest::isFinishedChanged, req, [req, path] {
    // Any finished state but completed, a cancelled download included, is reported as a failure.
    if (!req->isFinished()) return;
    if (req->state() == QWebEngineDownloadRequest::DownloadCompleted) {
      setUIHint("已保存到 " + path.toStdString());
    } else {
      setUIHint("保存失败: " + req->interruptReasonString().toStdString());
    }
  });
  // Directory and name have to be set before this call, and a request that nobody accepts is
  // cancelled.
  req->accept();
}

}  // namespace

QWebEngineProfile* makeProfile(QObject* parent) {
  // A named profile keeps the page's local storage (theme, acknowledged
  // items) between runs; the HTTP cache stays in memory since every page
  // comes from this program.
  auto* p = new QWebEngineProfile(QStringLiteral("VeltoSend"), parent);
  p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  // A named profile would otherwise write persistent cookies to disk.
  p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  QObject::connect(p, &QWebEngineProfile::downloadRequested, p, &saveDownload);
  return p;
}

}  // namespace vs::shell
