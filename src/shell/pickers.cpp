// The file pickers: the modal one behind the pick routes, paths handed over
// as C arrays the way the bridge defines them.
#include <QFileDialog>

#include <cstdlib>
#include <cstring>

#include "shell/shell_internal.h"

namespace vs::shell {

namespace {

const char* const kImageExts[] = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "tif", "tiff"};

}  // namespace

QString imageNameFilter() {
  QStringList globs;
  for (const char* e : kImageExts) globs << QString("*.%1").arg(e);
  // The globs go inside the parentheses, separated by spaces, because QFileDialog reads the
  // patterns from there: "图片 (*.png *.jpg ...)".
  return QString::fromUtf8("图片 (%1)").arg(globs.join(' '));
}

// Both outputs are cleared first, so a cancel and a failed allocation look the same to the caller:
// null and 0. Otherwise the caller owns the array and must hand it to veltoFreePaths with the same
// count.
void veltoPickFiles(int imagesOnly, char*** paths, int* count) {
  *paths = nullptr;
  *count = 0;
  QWidget* parent = mainUI() ? mainUI()->win : nullptr;
  QFileDialog dlg(parent, QString::fromUtf8(imagesOnly ? "选择图片" : "选择文件"));
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setFileMode(QFileDialog::ExistingFiles);
  if (imagesOnly) dlg.setNameFilter(imageNameFilter());
  dlg.resize(700, 500);
  if (dlg.exec() != QDialog::Accepted) return;
  QStringList chosen = dlg.selectedFiles();
  if (chosen.isEmpty()) return;
  auto** arr = static_cast<char**>(std::calloc(static_cast<size_t>(chosen.size()), sizeof(char*)));
  if (!arr) return;
  // The encoded bytes are a temporary that dies with this statement, hence the copy.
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
