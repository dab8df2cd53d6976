// The file pickers: where they open and what their buttons say, the modal
// one behind the pick routes, paths handed over as C arrays the way the
// bridge defines them.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "shell/shell_internal.h"

namespace vs::shell {

namespace {

const char* const kImageExts[] = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "tif", "tiff"};

// The folder the last files were chosen in, for the next file picker of
// this run (UI thread only).
QString gLastFilesDir;

// The labels Qt's own translation leaves to the platform theme, said here
// in the page's language whatever the theme.
void speakChinese(QFileDialog& dlg, bool folder) {
  dlg.setLabelText(QFileDialog::Accept, QString::fromUtf8(folder ? "选择" : "打开"));
  dlg.setLabelText(QFileDialog::Reject, QString::fromUtf8("取消"));
  dlg.setLabelText(QFileDialog::LookIn, QString::fromUtf8("查找范围："));
  dlg.setLabelText(QFileDialog::FileName, QString::fromUtf8(folder ? "目录：" : "文件名称："));
  dlg.setLabelText(QFileDialog::FileType, QString::fromUtf8("文件类型："));
}

std::unique_ptr<QFileDialog> newDialog(QWidget* parent, const QString& title, QFileDialog::FileMode mode,
                                       const QString& dir) {
  auto dlg = std::make_unique<QFileDialog>(parent, title);
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setFileMode(mode);
  if (mode == QFileDialog::Directory) dlg->setOption(QFileDialog::ShowDirsOnly);
  dlg->setDirectory(dir);
  speakChinese(*dlg, mode == QFileDialog::Directory);
  dlg->resize(700, 500);
  return dlg;
}

}  // namespace

void installQtTranslations() {
  // Qt's own words (dialog buttons, the file dialog's columns and menus) in
  // the page's language, where the translations are installed.
  auto* t = new QTranslator(qApp);
  if (t->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(t);
  } else {
    delete t;
  }
}

QString filePickerStartDir() {
  if (!gLastFilesDir.isEmpty() && QFileInfo(gLastFilesDir).isDir()) return gLastFilesDir;
  return QDir::homePath();
}

void rememberPickedFiles(const QStringList& paths) {
  if (!paths.isEmpty()) gLastFilesDir = QFileInfo(paths.first()).absolutePath();
}

std::unique_ptr<QFileDialog> newFilePicker(QWidget* parent, const QString& title, QFileDialog::FileMode mode) {
  return newDialog(parent, title, mode, filePickerStartDir());
}

std::unique_ptr<QFileDialog> newFolderPicker(QWidget* parent, const QString& title) {
  QString dir = QString::fromStdString(recvDir());
  if (!QFileInfo(dir).isDir()) dir = QDir::homePath();
  return newDialog(parent, title, QFileDialog::Directory, dir);
}

QString imageNameFilter() {
  QStringList globs;
  for (const char* e : kImageExts) globs << QString("*.%1").arg(e);
  // The globs go inside the parentheses, separated by spaces, because QFileDialog reads the
  // patterns from there: "图片 (*.png *.jpg ...)".
  return QString::fromUtf8("图片 (%1)").arg(globs.join(' '));
}

void veltoPickFiles(int imagesOnly, char*** paths, int* count) {
  *paths = nullptr;
  *count = 0;
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  auto dlg = newFilePicker(parent, QString::fromUtf8(imagesOnly ? "选择图片" : "选择文件"), QFileDialog::ExistingFiles);
  if (imagesOnly) dlg->setNameFilter(imageNameFilter());
  if (dlg->exec() != QDialog::Accepted) return;
  QStringList chosen = dlg->selectedFiles();
  if (chosen.isEmpty()) return;
  rememberPickedFiles(chosen);
  auto** arr = static_cast<char**>(std::calloc(static_cast<size_t>(chosen.size()), sizeof(char*)));
  if (!arr) return;
  for (int i = 0; i < chosen.size(); ++i) arr[i] = strdup(QFile::encodeName(chosen[i]).constData());
  *paths = arr;
  *count = static_cast<int>(chosen.size());
}

void veltoFreePaths(char** paths, int count) {
  if (!paths) return;
  for (int i = 0; i < count; ++i) std::free(paths[i]);
  std::free(paths);
}

std::pair<std::vector<std::string>, bool> pickNativeFiles(bool imagesOnly) {
  char** arr = nullptr;
  int n = 0;
  veltoPickFiles(imagesOnly ? 1 : 0, &arr, &n);
  std::vector<std::string> out;
  if (n > 0 && arr) {
    // An entry whose copy failed is null, which std::string cannot be built from, so it becomes
    // "".
    for (int i = 0; i < n; ++i) out.emplace_back(arr[i] ? arr[i] : "");
    veltoFreePaths(arr, n);
  }
  // The flag is true even after a cancel; only the empty list shows that nothing was picked.
  return {out, true};
}

}  // namespace vs::shell
