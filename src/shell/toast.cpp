// Desktop toasts (a small card in the top right corner that goes by itself)
// and the detail panel that a click on one opens.
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineHttpRequest>
#include <QWebEngineView>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "shell/shell_internal.h"

namespace vs::shell {

namespace {

constexpr int kToastW = 332, kToastH = 90, kToastRight = 16, kToastTop = 12;
constexpr int kDetailW = 430, kDetailH = 396, kDetailRight = 24, kDetailTop = 52;
constexpr int kRadius = 12;

QRect visibleFrame() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1280, 800);
}

// A label of the card. Its text is shown as typed: a title or body may carry
// a device's name, and "<b>" or "<img>" in it is no markup.
QLabel* label(QWidget* parent, const QString& text, int px, int weight, const QColor& colour, const QRect& frame) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  // The stylesheet's general font size must not win over these sizes.
  l->setStyleSheet(QString("font-size:%1px; color:%2; background:transparent;").arg(px).arg(colour.name()));
  l->setGeometry(frame);
  return l;
}

}  // namespace

bool compositorRunning() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  // The screen number of DISPLAY (":0.1" is screen 1), 0 when it names none.
  int screen = 0;
  QByteArray display = qgetenv("DISPLAY");
  int colon = display.lastIndexOf(':'), dot = display.lastIndexOf('.');
  if (dot > colon && colon >= 0) screen = display.mid(dot + 1).toInt();
  QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
  auto atomReply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.constData()), nullptr);
  if (!atomReply) return false;
  auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atomReply->atom), nullptr);
  bool running = owner && owner->owner != XCB_NONE;
  free(owner);
  free(atomReply);
  return running;
}

ToastWindow::ToastWindow(const QString& title, const QString& body, std::function<void()> onClick)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::BypassWindowManagerHint),
      onClick_(std::move(onClick)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setWindowTitle(title);
  setFixedSize(kToastW, kToastH);
  if (compositorRunning()) {
    setAttribute(Qt::WA_TranslucentBackground);
  } else {
    // No compositor draws transparency: the window itself takes the card's
    // rounded shape.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, kToastW, kToastH), kRadius, kRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  // Frames measured from the card's top left corner.
  auto* glyph = label(this, QString::fromUtf8("维"), 15, QFont::Medium, Qt::white, QRect(14, 27 + 7, 36, 22));
  glyph->setAlignment(Qt::AlignCenter);
  title_ = label(this, title, 14, QFont::DemiBold, QColor::fromRgbF(0.11, 0.11, 0.11), QRect(62, 18, 252, 20));
  body_ = label(this, body, 12, QFont::Normal, QColor::fromRgbF(0.47, 0.47, 0.47), QRect(62, 40, 252, 18));
  label(this, QString::fromUtf8("●  点击查看详情"), 12, QFont::Normal, QColor::fromRgbF(0.17, 0.5, 0.97),
        QRect(62, 62, 252, 16));
  QRect vf = visibleFrame();
  move(vf.right() + 1 - kToastW - kToastRight, vf.top() + kToastTop);
}

QString ToastWindow::title() const { return title_->text(); }
QString ToastWindow::body() const { return body_->text(); }

void ToastWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF card(0.5, 0.5, kToastW - 1, kToastH - 1);
  p.setPen(QPen(QColor::fromRgbF(0.91, 0.90, 0.89), 1.0));
  p.setBrush(QColor::fromRgbF(1.0, 1.0, 1.0, 0.97));
  p.drawRoundedRect(card, kRadius, kRadius);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgbF(0.769, 0.227, 0.169));
  p.drawRoundedRect(QRectF(14, 27, 36, 36), 8, 8);
}

void ToastWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick_) onClick_();
}

DetailPanel::DetailPanel(QWebEngineProfile* profile, const QUrl& url)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), url_(url) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8("维托速递 · 收到内容"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  view_->setPage(new WebPage(profile, view_));
  layout->addWidget(view_);
  QRect vf = visibleFrame();
  setGeometry(vf.right() + 1 - kDetailW - kDetailRight, vf.top() + kDetailTop, kDetailW, kDetailH);
  load();
}

void DetailPanel::load() {
  QWebEngineHttpRequest req(url_);
  req.setHeader("Cache-Control", "no-cache");
  view_->load(req);
}

void Notices::showToast(const QString& title, const QString& body) {
  if (toast_) toast_->close();
  auto* t = new ToastWindow(title, body, [this] { toastClicked(); });
  toast_ = t;
  t->show();
  t->raise();
  // This toast's timer hides this toast only, never a later one.
  QPointer<ToastWindow> mine(t);
  // A precise timer: a coarse one may fire up to 5 % early.
  QTimer::singleShot(kToastMillis, Qt::PreciseTimer, t, [this, mine] {
    if (mine && toast_ == mine) toast_->close();
  });
}

void Notices::toastClicked() {
  showDetail();
  if (toast_) toast_->close();
}

void Notices::showDetail() {
  if (detail_) {
    detail_->load();
  } else {
    detail_ = new DetailPanel(shell_.profile, shell_.url("/detail"));
  }
  detail_->show();
  detail_->raise();
  detail_->activateWindow();
}

void veltoShowToast(const char* title, const char* body) {
  // Copied here, so the caller may free its texts as soon as this returns.
  QString t = QString::fromUtf8(title ? title : "");
  QString b = QString::fromUtf8(body ? body : "");
  postToMainUI([t, b](Shell& s) { s.notices.showToast(t, b); });
}

void veltoShowDetail() {
  postToMainUI([](Shell& s) { s.notices.showDetail(); });
}

}  // namespace vs::shell
