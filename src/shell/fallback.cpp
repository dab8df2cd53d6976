// The native window: a compact form of the main page drawn by the toolkit,
// what the user sees until (and unless) the web view covers it. It stays
// alive behind the web view and follows every change.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/text.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "shell/rows.h"
#include "shell/shell_internal.h"
#include "store/naming.h"

namespace vs::shell {

namespace {

namespace fs = std::filesystem;

// Fills and drives a small set of native widgets from snapshots. reload() and reloadStatus()
// record what is wanted, a worker gathers a FallbackSnapshot without touching a widget, and the
// result is posted back to the UI thread, where apply() writes it into the widgets. One gathering
// runs at a time, and requests made meanwhile are merged into the next one. The rows in recv and
// shared and the indexes recvSel and sharedSel share the numbering of the two list widgets, so
// they have to change together. Button handlers act on those indexes and report through
// setUIHint(), whose text reaches the hint label with a later snapshot.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Every label shows its text as typed: names and file names come from other
// devices, and "<b>" or "<img>" in one must never become markup.
QLabel* plainLabel(const QString& text = {}) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel* heading(const char* text, const char* role = "subheading") {
  auto* l = plainLabel(QString::fromUtf8(text));
  l->setProperty("role", role);
  return l;
}

QPushButton* button(const char* text, bool high = false) {
  auto* b = new QPushButton(QString::fromUtf8(text));
  if (high) b->setProperty("importance", "high");
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QFrame* separator() {
  auto* f = new QFrame;
  f->setProperty("separator", "1");
  f->setFrameShape(QFrame::NoFrame);
  return f;
}

QLabel* emptyLabel(const char* text) {
  auto* l = plainLabel(QString::fromUtf8(text));
  l->setProperty("empty", "1");
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

// A label that shows as much of its text as fits, with an ellipsis.
class ElidedLabel : public QLabel {
 public:
  // The full text is kept in full_ because the label's own text gets replaced by a shortened one.
  // The Ignored width policy keeps the text out of the width calculation, so a long file name
  // can't widen the window and the label can shrink down to 10 pixels. The tooltip still shows the
  // whole text.
  explicit ElidedLabel(const QString& text) : full_(text) {
    setTextFormat(Qt::PlainText);
    setMinimumWidth(10);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setToolTip(text);
    QLabel::setText(text);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    // Elides from full_, not from the text now shown, so words cut off at a narrow width come back
    // when the label grows. Calling QLabel::setText directly leaves full_ and the tooltip alone.
    QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
  }

 private:
  QString full_;
};

// Returns nullopt only when the file can't be opened. An empty file gives an empty string, so
// callers can tell "nothing in it" from "not readable".
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Judges the file by its content, so a PNG named "a.txt" passes and a text file named "a.png" does
// not. The format must also be in the fixed list: a WebP is refused even where an installed Qt
// plugin could read it, which keeps the answer the same on every machine.
bool canPreviewImage(const std::string& path) {
  QImageReader r(qs(path));
  r.setDecideFormatFromContent(true);
  static const QList<QByteArray> carried = {"png", "jpeg", "jpg", "gif", "bmp", "tiff", "tif", "ico"};
  return r.canRead() && carried.contains(r.format().toLower());
}

// Runs on a worker from startGather(), so it must not touch widgets; it hands over a QImage, and
// latestThumb() makes the pixmap later. With full false the directory, listing and latest-item
// fields stay at their defaults, and a reader has to check s.full before using them.
FallbackSnapshot gatherFallbackSnapshot(WebServices& services, bool full) {
  FallbackSnapshot s;
  s.full = full;
  if (full) {
    s.recvDir = recvDir();
    s.shareDir = shareDir();
    s.recv = services.listings.listReceived();
    s.shared = services.listings.listFiles(s.shareDir);
    s.last = services.records.getLastReceived();
    const bool any = !s.last.path.empty();
    if (any && s.last.type == kTypeText) {
      s.latestText = text::trimUnicodeSpace(s.last.body);
      // The file is read only when the stored body is empty after trimming. A file that can't be
      // opened counts as empty text here, and buildLatestText() then shows its placeholder.
      if (s.latestText.empty()) s.latestText = text::trimUnicodeSpace(readWhole(s.last.path).value_or(""));
    } else if (any && s.last.type == kTypeImage && canPreviewImage(s.last.path)) {
      QImageReader r(qs(s.last.path));
      r.setAutoTransform(true);
      QSize sz = r.size();
      // Scaling is set before read(), so the reader delivers the small image directly. The result
      // fits in 168 by 128 with its proportions kept: 4000x3000 becomes 168x126 and 3000x4000
      // becomes 96x128. Smaller images are enlarged the same way, 16x16 to 128x128. When the size
      // isn't known in advance, the image is read unscaled.
      if (sz.isValid()) r.setScaledSize(sz.scaled(168, 128, Qt::KeepAspectRatio));
      s.latestPreview = true;
      s.latestImage = r.read();
    }
  }
  s.meta = computerName() + " · v" + VELTOSEND_VERSION;
  s.url = localURL();
  s.dir = recvDir();
  s.autoStart = platform::autoStartEnabled();
  s.hint = getUIHint();
  return s;
}

TapArea::TapArea(QWidget* content, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  if (content) l->addWidget(content);
  setCursor(Qt::PointingHandCursor);
}

// Labels inside the area ignore mouse events, so a click on them travels up to this handler. A
// push button inside accepts its own events, so clicking it does not run onTap_ as well. An empty
// onTap_ is allowed and does nothing.
void TapArea::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onTap_) onTap_();
}

// The build functions append to root in the order they are called, so that order is the order on
// screen. Together they create the widgets that apply() writes to without null checks, so all of
// them must run before the first snapshot arrives. The constructor requests no read itself; the
// labels stay blank until someone calls reload() or reloadStatus().
FallbackView::FallbackView(Shell& shell) : shell_(shell) {
  setObjectName("fallback");
  setAutoFillBackground(true);
  const int pad = *veltoThemeSize("padding");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(pad, pad, pad, pad);
  root->setSpacing(8);

  // Top: header, address, the last item, a separator; the share part over
  // the received part in the centre; the settings item and the hint below.
  buildHeader(root);
  buildAddressRow(root);
  buildLatestBox(root);
  root->addWidget(separator());
  split = new QSplitter(Qt::Vertical);
  // Keeps the user from dragging the divider until one of the two lists disappears.
  split->setChildrenCollapsible(false);
  split->addWidget(buildSharePart());
  split->addWidget(buildReceivedPart());
  split->setStretchFactor(0, 42);
  split->setStretchFactor(1, 58);
  split->setSizes({420, 580});
  root->addWidget(split, 1);
  root->addWidget(separator());
  buildSettings(root);
  hint = plainLabel();
  hint->setWordWrap(true);
  hint->setProperty("role", "helper");
  root->addWidget(hint);
}

FallbackView::~FallbackView() {
  // A read still running ends before the widgets go; what it posts is
  // dropped with the view.
  work_.close();
}

void FallbackView::buildHeader(QVBoxLayout* root) {
  auto* header = new QHBoxLayout;
  header->addWidget(heading("维托速递", "heading"));
  header->addStretch(1);
  meta = plainLabel();
  meta->setProperty("role", "helper");
  header->addWidget(meta);
  root->addLayout(header);
}

void FallbackView::buildAddressRow(QVBoxLayout* root) {
  auto* addrRow = new QHBoxLayout;
  addr = plainLabel();
  addr->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(*veltoThemeSize("text"));
  addr->setFont(mono);
  addr->setStyleSheet("font-family: monospace;");
  addrRow->addWidget(addr, 1);
  auto* copyAddr = button("复制地址");
  auto* openRecv = button("打开接收文件夹");
  addrRow->addWidget(copyAddr);
  addrRow->addWidget(openRecv);
  root->addLayout(addrRow);
  connect(copyAddr, &QPushButton::clicked, this, [this] {
    // The address is asked for at click time, so the copy is current even if the label still shows
    // an older snapshot.
    std::string url = localURL();
    QGuiApplication::clipboard()->setText(qs(url));
    setUIHint("已复制 " + url);
    // The hint label is written only by apply(), from getUIHint(), so a status read is needed for
    // the new text to show. The listings haven't changed, so a full read isn't.
    reloadStatus();
  });
  connect(openRecv, &QPushButton::clicked, this, [] { openFolder(recvDir()); });
}

// The box itself lives as long as the view and starts hidden; refreshLatest() swaps its content
// and decides whether it shows.
void FallbackView::buildLatestBox(QVBoxLayout* root) {
  latestBox = new QWidget;
  latestLayout_ = new QVBoxLayout(latestBox);
  latestLayout_->setContentsMargins(0, 0, 0, 0);
  latestBox->hide();
  root->addWidget(latestBox);
}

QWidget* FallbackView::buildSharePart() {
  auto* sharePart = new QWidget;
  auto* sl = new QVBoxLayout(sharePart);
  sl->setContentsMargins(0, 4, 0, 4);
  sl->addWidget(heading("发给手机"));
  auto* shareNote = new ElidedLabel(QString::fromUtf8("文字会出现在手机「接收」页，大约 2 秒。"));
  shareNote->setProperty("role", "helper");
  sl->addWidget(shareNote);
  auto* shareButtons = new QHBoxLayout;
  auto* sendText = button("发文字", true);
  auto* pickFiles = button("选文件");
  auto* revealShare = button("在文件夹中显示");
  auto* del = button("删除");
  for (auto* b : {sendText, pickFiles, revealShare, del}) shareButtons->addWidget(b);
  shareButtons->addStretch(1);
  sl->addLayout(shareButtons);
  auto* shareStack = new QStackedLayout;
  // StackAll puts the list and the empty notice in the same rectangle and leaves their visibility
  // alone. applyListings() then shows exactly one of them.
  shareStack->setStackingMode(QStackedLayout::StackAll);
  sharedList = new QListWidget;
  sharedList->setTextElideMode(Qt::ElideRight);
  sharedList->setWordWrap(false);
  shareEmpty = emptyLabel("还没有要发的内容。点「发文字」。");
  shareStack->addWidget(sharedList);
  shareStack->addWidget(shareEmpty);
  sl->addLayout(shareStack, 1);

  connect(sendText, &QPushButton::clicked, this, [this] { sendShareText(); });
  connect(pickFiles, &QPushButton::clicked, this, [this] { pickShareFiles(); });
  connect(revealShare, &QPushButton::clicked, this, [this] {
    if (auto p = selectedSharedPath()) revealLocal(*p);
    else openFolder(shareDir());
  });
  connect(del, &QPushButton::clicked, this, [this] { deleteSelectedShared(); });
  // sharedSel mirrors the list's current row, with -1 for none. Code that refills the list or sets
  // its row must block the list's signals, or this handler overwrites the saved selection.
  connect(sharedList, &QListWidget::currentRowChanged, this, [this](int row) { sharedSel = row; });
  return sharePart;
}

QWidget* FallbackView::buildReceivedPart() {
  auto* recvPart = new QWidget;
  auto* rl = new QVBoxLayout(recvPart);
  rl->setContentsMargins(0, 4, 0, 4);
  rl->addWidget(heading("手机发来的"));
  auto* recvButtons = new QHBoxLayout;
  auto* copyText = button("复制文字", true);
  auto* openItem = button("打开");
  auto* revealRecv = button("在文件夹中显示");
  for (auto* b : {copyText, openItem, revealRecv}) recvButtons->addWidget(b);
  recvButtons->addStretch(1);
  rl->addLayout(recvButtons);
  auto* recvStack = new QStackedLayout;
  recvStack->setStackingMode(QStackedLayout::StackAll);
  recvList = new QListWidget;
  recvList->setTextElideMode(Qt::ElideRight);
  recvList->setWordWrap(false);
  recvEmpty = emptyLabel("手机发来的文字会出现在这里。");
  recvStack->addWidget(recvList);
  recvStack->addWidget(recvEmpty);
  rl->addLayout(recvStack, 1);

  connect(copyText, &QPushButton::clicked, this, [this] { copySelectedText(); });
  connect(openItem, &QPushButton::clicked, this, [this] {
    // Without a selection nothing happens here, whereas the button for showing the folder falls
    // back to the receive directory.
    if (auto p = selectedRecvPath()) openLocal(*p);
  });
  connect(revealRecv, &QPushButton::clicked, this, [this] {
    if (auto p = selectedRecvPath()) revealLocal(*p);
    else openFolder(recvDir());
  });
  connect(recvList, &QListWidget::currentRowChanged, this, [this](int row) { recvSel = row; });
  return recvPart;
}

void FallbackView::buildSettings(QVBoxLayout* root) {
  settingsHeader = new QToolButton;
  settingsHeader->setObjectName("settingsHeader");
  settingsHeader->setText(QString::fromUtf8("设置"));
  settingsHeader->setCheckable(true);
  settingsHeader->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  settingsHeader->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  settingsBody = new QWidget;
  auto* body = new QVBoxLayout(settingsBody);
  body->setContentsMargins(*veltoThemeSize("innerPadding"), 4, 0, 4);
  body->addWidget(plainLabel(QString::fromUtf8("接收目录")));
  auto* dirRow = new QHBoxLayout;
  dirLabel = plainLabel();
  dirLabel->setWordWrap(true);
  dirLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  dirRow->addWidget(dirLabel, 1);
  auto* change = button("更改");
  dirRow->addWidget(change);
  body->addLayout(dirRow);
  autoCheck = new QCheckBox(QString::fromUtf8("开机自启动"));
  body->addWidget(autoCheck);
  auto* updRow = new QHBoxLayout;
  auto* checkUpd = button("检查更新");
  updRow->addWidget(checkUpd);
  updRow->addStretch(1);
  body->addLayout(updRow);
  auto setOpen = [this](bool open) {
    settingsHeader->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    settingsBody->setVisible(open);
  };
  connect(settingsHeader, &QToolButton::toggled, this, setOpen);
  bool open = settingsOpen();
  settingsHeader->setChecked(open);
  // setChecked() emits toggled only when the state changes, and the button starts unchecked. For a
  // closed section no signal would come, so the arrow and the body's visibility are set by hand.
  setOpen(open);
  root->addWidget(settingsHeader);
  root->addWidget(settingsBody);

  connect(change, &QPushButton::clicked, this, [this] { pickRecvDir(); });
  connect(checkUpd, &QPushButton::clicked, this, [this] { checkForUpdate(); });
  // toggled also fires when code changes the box, not just the user; syncAutoCheck() raises a flag
  // so that autoCheckChanged() can tell the two apart.
  connect(autoCheck, &QCheckBox::toggled, this, [this](bool on) { autoCheckChanged(on); });
}

bool FallbackView::settingsExpanded() const { return settingsHeader->isChecked(); }

// Adds one item per row in the same order, so a list row number is also an index into recv or
// shared.
void FallbackView::fillList(QListWidget* list, const Listing& rows, bool received, const FallbackSnapshot& s) {
  // Clearing the list would report a current row of -1 and wipe the saved selection that
  // applyListings() is about to restore.
  QSignalBlocker block(list);
  list->clear();
  for (const auto& row : rows) list->addItem(qs(formatFileRow(row, received, s.recvDir, s.shareDir)));
}

void FallbackView::reload() { request(true); }

void FallbackView::reloadStatus() { request(false); }

// Merges requests instead of queueing them. From idle, reloadStatus(), reload(), reloadStatus()
// starts a status read at once; the other two only set flags, and wantFull_ stays true through the
// last call because it is or-ed. When the first read lands, gathered() starts a single full read,
// so three calls cost two reads. The flags are used on the UI thread only and have no lock.
void FallbackView::request(bool full) {
  wanted_ = true;
  wantFull_ = wantFull_ || full;
  if (!gathering_) startGather();
}

void FallbackView::startGather() {
  const bool full = wantFull_;
  // Cleared before the read begins, so that anything requested while it runs is seen as new and
  // leads to another read.
  wanted_ = wantFull_ = false;
  gathering_ = true;
  // The worker gets the services pointer and the full flag by value, so it never reads the view's
  // own fields while the UI thread changes them.
  WebServices* services = &shell_.services();
  FallbackView* view = this;
  QPointer<FallbackView> alive(this);
  bool started = work_.run([services, view, alive, full] {
    // Held in a shared pointer so that passing the result to the UI thread copies a pointer and
    // not the listings and the image.
    auto s = std::make_shared<const FallbackSnapshot>(gatherFallbackSnapshot(*services, full));
    // The view waits for this task before it goes, so it is still there to
    // post to; a result it has not taken by then goes with it.
    QMetaObject::invokeMethod(
        view,
        [alive, s] {
          if (alive) alive->gathered(*s);
        },
        Qt::QueuedConnection);
  });
  if (!started) gathering_ = false;  // the view is going
}

// Runs on the UI thread once for each delivered read. gathering_ is cleared first because
// startGather() sets it again at the end if more was requested; clearing it later would let two
// reads run side by side.
void FallbackView::gathered(const FallbackSnapshot& s) {
  gathering_ = false;
  apply(s);
  ++applied_;
  // What was asked for while this read ran may have changed since it read.
  if (wanted_) startGather();
}

void FallbackView::apply(const FallbackSnapshot& s) {
  // A status snapshot carries empty listings and no last item. Applying those would empty both
  // lists and hide the latest box on every change of the hint.
  if (s.full) {
    applyListings(s);
    refreshLatest(s);
  }
  meta->setText(qs(s.meta));
  addr->setText(qs(s.url));
  dirLabel->setText(qs(s.dir));
  syncAutoCheck(s.autoStart);
  hint->setText(s.hint.empty() ? QString::fromUtf8("电脑发文字后，手机开着 App 会自动跳到「接收」。") : qs(s.hint));
}

void FallbackView::applyListings(const FallbackSnapshot& s) {
  recv = s.recv;
  shared = s.shared;
  // Selections are kept by row number, not by name, and dropped when the number no longer exists.
  // With recvSel at 4 and a new listing of 3 rows, 4 >= 3 resets it to -1; at 2 it stays.
  if (recvSel >= static_cast<int>(recv.size())) recvSel = -1;
  if (sharedSel >= static_cast<int>(shared.size())) sharedSel = -1;
  fillList(recvList, recv, true, s);
  fillList(sharedList, shared, false, s);
  {
    // The saved indexes are the source here and the lists follow, so the row change must not be
    // reported back.
    QSignalBlocker b1(recvList), b2(sharedList);
    recvList->setCurrentRow(recvSel);
    sharedList->setCurrentRow(sharedSel);
  }
  sharedList->setVisible(!shared.empty());
  shareEmpty->setVisible(shared.empty());
  recvList->setVisible(!recv.empty());
  recvEmpty->setVisible(recv.empty());
  // When there is a last received item and the list has rows, a full read moves the received
  // selection to row 0, replacing the row restored above. The index is set by hand because the
  // list's signal is blocked.
  if (!s.last.path.empty() && !recv.empty()) {
    recvSel = 0;
    QSignalBlocker b(recvList);
    recvList->setCurrentRow(0);
  }
}

// setChecked() emits toggled before it returns, so raising the flag around this one call is
// enough. Without it, showing the system's state would write that state back through
// platform::setAutoStart() and send a notification.
void FallbackView::syncAutoCheck(bool on) {
  syncing = true;
  autoCheck->setChecked(on);
  syncing = false;
}

void FallbackView::autoCheckChanged(bool on) {
  if (syncing) return;
  Error err = platform::setAutoStart(on);
  if (err) {
    setUIHint("设置自启动失败: " + err.message());
    // The box shows the state in force again.
    reloadStatus();
    return;
  }
  const char* text = on ? "已开启开机自启动" : "已关闭开机自启动";
  setUIHint(text);
  notify("维托速递", text);
  shell_.tray.rebuildTray();
}

void FallbackView::refreshLatest(const FallbackSnapshot& s) {
  // takeAt() hands the layout item to the caller, and deleting the item does not delete its
  // widget, so both are disposed of. deleteLater() leaves the widget alive until control is back
  // in the event loop.
  while (QLayoutItem* it = latestLayout_->takeAt(0)) {
    if (it->widget()) it->widget()->deleteLater();
    delete it;
  }
  if (s.last.path.empty()) {
    latestBox->hide();
    return;
  }
  latestLayout_->addWidget(buildLatestPreview(s));
  latestBox->show();
}

// Text items get their own box with the quote and a copy button; every other type gets the
// thumbnail row, which can be clicked as a whole.
QWidget* FallbackView::buildLatestPreview(const FallbackSnapshot& s) {
  const std::string& path = s.last.path;
  const std::string& name = s.last.name;
  const std::string& type = s.last.type;
  if (type == kTypeText) return buildLatestText(path, s.latestText);
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  auto* kind = plainLabel(qs("刚刚收到 · " + typeLabel(type)));
  kind->setProperty("role", "subheading");
  v->addWidget(kind);
  v->addWidget(new ElidedLabel(qs(name)));
  auto* tip = plainLabel(QString::fromUtf8("点这里在文件夹中显示"));
  tip->setProperty("role", "helper");
  v->addWidget(tip);
  auto* reveal = button("在文件夹中显示", true);
  // The lambda copies the path string. The snapshot behind the reference is gone soon after
  // apply(), while the button stays until the next full read.
  connect(reveal, &QPushButton::clicked, this, [path] { revealLocal(path); });
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(*veltoThemeSize("innerPadding"), *veltoThemeSize("innerPadding"),
                        *veltoThemeSize("innerPadding"), *veltoThemeSize("innerPadding"));
  h->addWidget(latestThumb(s));
  h->addWidget(box, 1);
  h->addWidget(reveal);
  return new TapArea(row, [path] { revealLocal(path); });
}

// Works from the text gathered with the snapshot and reads no file. The copy button holds its own
// copy of it, so it copies what is on screen even if the file has changed since.
QWidget* FallbackView::buildLatestText(const std::string& path, const std::string& text) {
  std::string shown = text.empty() ? "（空）" : text;
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  const int ip = *veltoThemeSize("innerPadding");
  v->setContentsMargins(ip, ip, ip, ip);
  auto* title = plainLabel(QString::fromUtf8("手机发来文字"));
  title->setProperty("role", "subheading");
  v->addWidget(title);
  auto* quote = plainLabel(qs("「" + shown + "」"));
  quote->setWordWrap(true);
  quote->setStyleSheet("font-weight: bold;");
  v->addWidget(quote);
  auto* h = new QHBoxLayout;
  auto* copy = button("复制文字", true);
  auto* reveal = button("在文件夹中显示");
  h->addWidget(copy);
  h->addWidget(reveal);
  h->addStretch(1);
  v->addLayout(h);
  connect(copy, &QPushButton::clicked, this, [this, shown] {
    QGuiApplication::clipboard()->setText(qs(shown));
    setUIHint("已复制：「" + clipPreview(shown) + "」");
    reloadStatus();
  });
  connect(reveal, &QPushButton::clicked, this, [path] { revealLocal(path); });
  return box;
}

// The fixed size matches the bounds used when gathering, so a scaled preview fits without cropping
// and the row keeps its height whichever kind of item is shown. Turning the image into a pixmap
// belongs on the UI thread, which is why it happens here.
QWidget* FallbackView::latestThumb(const FallbackSnapshot& s) {
  auto* l = plainLabel();
  l->setMinimumSize(168, 128);
  l->setMaximumSize(168, 128);
  l->setAlignment(Qt::AlignCenter);
  if (s.latestPreview) {
    l->setPixmap(QPixmap::fromImage(s.latestImage));
    l->setObjectName("latestImage");
  } else {
    l->setText(qs(typeLabel(s.last.type)));
    l->setStyleSheet("background: white; font-weight: bold;");
    l->setObjectName("latestPlaceholder");
  }
  return l;
}

// Joins the name from the last listing with the share directory in force now. The range check
// covers -1 for no selection. The file may have gone since the listing was read, so callers must
// cope with a missing one.
std::optional<std::string> FallbackView::selectedSharedPath() const {
  if (sharedSel < 0 || sharedSel >= static_cast<int>(shared.size())) return std::nullopt;
  return (fs::path(shareDir()) / shared[sharedSel].name).string();
}

std::optional<std::string> FallbackView::selectedRecvPath() const {
  if (recvSel < 0 || recvSel >= static_cast<int>(recv.size())) return std::nullopt;
  const auto& row = recv[recvSel];
  // Received files lie in a subfolder named after their type, and a row without a type belongs to
  // the kTypeFile folder: an untyped "a.pdf" gives recvDir()/kTypeFile/a.pdf.
  return (fs::path(recvDir()) / (row.type.empty() ? kTypeFile : row.type) / row.name).string();
}

// Blocks its caller until the box is closed but keeps the event loop running, so a posted snapshot
// can be applied meanwhile. Callers should not rely on recv, shared or the selection being
// unchanged afterwards.
void FallbackView::showError(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8("错误"), text, QMessageBox::Ok, shell_.win);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void FallbackView::pickShareFiles() {
  // release() gives up the smart pointer because the dialog outlives this function: open() returns
  // at once, and WA_DeleteOnClose disposes of the dialog when the user is done.
  QFileDialog* dlg = newFilePicker(shell_.win, QString::fromUtf8("选文件"), QFileDialog::ExistingFile).release();
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QFileDialog::finished, this, [this, dlg](int result) {
    QList<QUrl> urls = dlg->selectedUrls();
    if (result != QDialog::Accepted || urls.isEmpty()) return;
    // The folder is remembered before the share is tried, so the next picker opens there even if
    // sharing fails.
    rememberPickedFiles(dlg->selectedFiles());
    Error err = shell_.shareFromURI(urls.first());
    if (err) {
      showError(qs(err.message()));
      setUIHint("发给手机失败: " + err.message());
      return;
    }
    setUIHint("已发给手机: " + urls.first().fileName().toStdString());
    reload();
  });
  dlg->open();
}

// Opens without blocking and does its work in the accepted handler. The text is trimmed before it
// is sent; if nothing is left, the dialog just closes and no hint is set.
void FallbackView::sendShareText() {
  auto* dlg = new QDialog(shell_.win);
  dlg->setWindowTitle(QString::fromUtf8("发给手机"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  auto* v = new QVBoxLayout(dlg);
  auto* entry = new QPlainTextEdit;
  entry->setPlaceholderText(QString::fromUtf8("手机将直接看到这段文字"));
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Room for six lines plus 16 pixels: a line spacing of 20 gives 6 * 20 + 16 = 136.
  entry->setFixedHeight(entry->fontMetrics().lineSpacing() * 6 + 16);
  v->addWidget(entry);
  auto* buttons = new QDialogButtonBox;
  auto* ok = buttons->addButton(QString::fromUtf8("发送"), QDialogButtonBox::AcceptRole);
  ok->setProperty("importance", "high");
  buttons->addButton(QString::fromUtf8("取消"), QDialogButtonBox::RejectRole);
  v->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
  dlg->resize(480, dlg->sizeHint().height());
  connect(dlg, &QDialog::accepted, this, [this, entry] {
    std::string text = text::trimUnicodeSpace(entry->toPlainText().toStdString());
    if (text.empty()) return;
    Error err = shell_.services().send.shareText(text);
    if (err) {
      showError(qs(err.message()));
      setUIHint("发送文字失败: " + err.message());
      return;
    }
    setUIHint("已发给手机：「" + clipPreview(text) + "」");
    reload();
  });
  dlg->open();
}

void FallbackView::deleteSelectedShared() {
  auto path = selectedSharedPath();
  if (!path) {
    setUIHint("请先选中要删除的内容");
    reloadStatus();
    return;
  }
  std::string name = fs::path(*path).filename().string();
  auto* box = new QMessageBox(QMessageBox::Question, QString::fromUtf8("删除"), qs("不再发给手机「" + name + "」？"),
                              QMessageBox::Yes | QMessageBox::No, shell_.win);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Path and name are copied when the question is asked. A snapshot may refill the list and shift
  // sharedSel while the box is open, and the file removed must be the one the question named.
  connect(box, &QMessageBox::finished, this, [this, path = *path, name](int result) {
    if (result != QMessageBox::Yes) return;
    std::error_code ec;
    // remove() returns false with a clear error code when the file doesn't exist, so both results
    // are checked and that case gets its own message.
    if (!fs::remove(path, ec) || ec) {
      showError(qs(ec ? ec.message() : "no such file"));
      return;
    }
    setUIHint("已删除 " + name);
    reload();
  });
  box->open();
}

void FallbackView::copySelectedText() {
  std::string source;
  // A path from selectedRecvPath() means recvSel passed its range check, which makes indexing recv
  // valid here. If the selection is missing or isn't text, the last received item is used when
  // that is text, so with an image selected the button can still copy the latest message.
  if (auto p = selectedRecvPath(); p && recv[recvSel].type == kTypeText) {
    source = *p;
  } else if (LastRecvInfo last = shell_.services().records.getLastReceived();
             last.type == kTypeText && !last.path.empty()) {
    source = last.path;
  } else {
    setUIHint("请先选中一条文字");
    reloadStatus();
    return;
  }
  // Read on a worker; the clipboard is set on the UI thread.
  ++copying_;
  FallbackView* view = this;
  QPointer<FallbackView> alive(this);
  bool started = work_.run([view, alive, source] {
    std::optional<std::string> content = readWhole(source);
    std::string error = content ? std::string() : "open " + source + ": " + std::strerror(errno);
    QMetaObject::invokeMethod(
        view,
        [alive, content = std::move(content), error = std::move(error)] {
          if (alive) alive->copied(content, error);
        },
        Qt::QueuedConnection);
  });
  // copying_ counts copies under way. Each increment is paired with one decrement, in copied()
  // when the result arrives or here when the worker refuses the task.
  if (!started) --copying_;
}

void FallbackView::copied(const std::optional<std::string>& content, const std::string& error) {
  --copying_;
  if (!content) {
    showError(qs(error));
    return;
  }
  // The file's content goes to the clipboard whole and untrimmed; only the hint uses a shortened
  // form.
  QGuiApplication::clipboard()->setText(qs(*content));
  setUIHint("已复制：「" + clipPreview(*content) + "」");
  reloadStatus();
}

void FallbackView::pickRecvDir() {
  QFileDialog* dlg = newFolderPicker(shell_.win, QString::fromUtf8("选择接收目录")).release();
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QFileDialog::finished, this, [this, dlg](int result) {
    QStringList chosen = dlg->selectedFiles();
    if (result != QDialog::Accepted || chosen.isEmpty()) return;
    std::string path = chosen.first().toStdString();
    Error err = setRecvDir(path);
    if (err) {
      showError(qs(err.message()));
      setUIHint("更改接收目录失败: " + err.message());
      return;
    }
    setUIHint("接收目录已改为 " + path);
    // A full read, because the received listing comes from the new directory as well as the label.
    reload();
  });
  dlg->open();
}

void FallbackView::checkForUpdate() {
  // Set before the shell starts its check, so that a hint the shell sets for the outcome comes
  // after this one.
  setUIHint("正在检查更新...");
  reloadStatus();
  shell_.checkForUpdate();
}

}  // namespace vs::shell
