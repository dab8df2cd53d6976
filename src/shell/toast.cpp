// Desktop toasts (a small card in the top right corner that goes by itself)
// and the detail panel that a click on one opens.
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineHttpRequest>
#include <QWebEngineView>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>

#include "shell/shell_internal.h"

namespace vs::shell {

namespace {

constexpr int kToastW = 332, kToastRight = 16, kToastTop = 12;
constexpr int kDetailW = 430, kDetailH = 396, kDetailRight = 24, kDetailTop = 52;
constexpr int kRadius = 12;

// The available geometry leaves out panels and docks. QRect::right() is left + width - 1, hence
// the + 1 in the callers: with the fallback rectangle a toast starts at x = 1279 + 1 - 332 - 16 =
// 932.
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

// A compositing manager announces itself by owning the selection _NET_WM_CM_S followed by the
// screen number, so an owner other than XCB_NONE means one runs. On a platform other than X11
// there is no such interface and the answer is false.
bool compositorRunning() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  // The screen number of DISPLAY (":0.1" is screen 1), 0 when it names none.
  int screen = 0;
  QByteArray display = qgetenv("DISPLAY");
  int colon = display.lastIndexOf(':'), dot = display.lastIndexOf('.');
  // Only a dot after the last colon starts a screen number: ":0.1" gives 1, while ":0" and a host
  // name with dots before the colon leave 0.
  if (dot > colon && colon >= 0) screen = display.mid(dot + 1).toInt();
  QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
  auto atomReply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.constData()), nullptr);
  if (!atomReply) return false;
  auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atomReply->atom), nullptr);
  bool running = owner && owner->owner != XCB_NONE;
  // xcb hands its replies over to the caller, who frees them; the owner may be null here, which
  // free accepts.
  free(owner);
  free(atomReply);
  return running;
}

namespace {

// The card's colours in the two themes (the page's surfaces and texts).
struct ToastColours {
  QColor card, border, title, body, hint;
};

ToastColours toastColours(bool dark) {
  if (dark) {
    return {QColor(36, 33, 29, 247), QColor(54, 49, 43), QColor(245, 242, 237), QColor(168, 162, 158),
            QColor(96, 165, 250)};
  }
  return {QColor::fromRgbF(1.0, 1.0, 1.0, 0.97), QColor::fromRgbF(0.91, 0.90, 0.89), QColor::fromRgbF(0.11, 0.11, 0.11),
          QColor::fromRgbF(0.47, 0.47, 0.47), QColor::fromRgbF(0.17, 0.5, 0.97)};
}

constexpr int kTextX = 62, kTextW = 252;

}  // namespace

ToastWindow::ToastWindow(const QString& title, const QString& body, ToastLead lead, bool dark,
                         std::function<void()> onClick)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::BypassWindowManagerHint),
      lead_(lead),
      dark_(dark),
      onClick_(std::move(onClick)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  if (lead != ToastLead::Nothing) setCursor(Qt::PointingHandCursor);
  setWindowTitle(title);
  const ToastColours c = toastColours(dark);
  auto* glyph = label(this, QString::fromUtf8("维"), 15, QFont::Medium, Qt::white, QRect(14, 27 + 7, 36, 22));
  glyph->setAlignment(Qt::AlignCenter);
  // The texts wrap (at word boundaries, else anywhere) and the card grows
  // with them; laid out top down from the card's top left corner.
  title_ = label(this, title, 14, QFont::DemiBold, c.title, QRect());
  body_ = label(this, body, 12, QFont::Normal, c.body, QRect());
  for (QLabel* l : {title_, body_}) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  if (lead != ToastLead::Nothing) {
    hint_ = label(this, QString::fromUtf8("●  点击查看详情"), 12, QFont::Normal, c.hint, QRect());
  }
  const int titleH = std::max(20, title_->heightForWidth(kTextW));
  const int bodyH = body.isEmpty() ? 0 : std::max(18, body_->heightForWidth(kTextW));
  int contentH = titleH + (bodyH ? 2 + bodyH : 0) + (hint_ ? 4 + 16 : 0);
  const int h = std::clamp(18 + contentH + 12, kMinHeight, kMaxHeight);
  // Without the invitation at the bottom, the texts sit in the middle.
  int y = hint_ ? 18 : std::max(18, (h - contentH) / 2);
  const int room = h - 12 - (hint_ ? 20 : 0);
  title_->setGeometry(kTextX, y, kTextW, std::min(titleH, std::max(0, room - y)));
  y += titleH + 2;
  body_->setGeometry(kTextX, y, kTextW, std::max(0, std::min(bodyH, room - y)));
  body_->setVisible(bodyH > 0);
  if (hint_) hint_->setGeometry(kTextX, h - 12 - 16, kTextW, 16);
  setFixedSize(kToastW, h);
  if (compositorRunning()) {
    setAttribute(Qt::WA_TranslucentBackground);
  } else {
    // No compositor draws transparency: the window itself takes the card's
    // rounded shape.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, kToastW, h), kRadius, kRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  QRect vf = visibleFrame();
  move(vf.right() + 1 - kToastW - kToastRight, vf.top() + kToastTop);
}

QString ToastWindow::title() const { return title_->text(); }
QString ToastWindow::body() const { return body_->text(); }
QString ToastWindow::invitation() const { return hint_ ? hint_->text() : QString(); }

void ToastWindow::paintEvent(QPaintEvent*) {
  const ToastColours c = toastColours(dark_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF card(0.5, 0.5, width() - 1, height() - 1);
  p.setPen(QPen(c.border, 1.0));
  p.setBrush(c.card);
  p.drawRoundedRect(card, kRadius, kRadius);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgbF(0.769, 0.227, 0.169));
  p.drawRoundedRect(QRectF(14, 27, 36, 36), 8, 8);
}

void ToastWindow::mouseReleaseEvent(QMouseEvent* e) {
  // Letting go outside the card cancels the click. The action may close this toast, but
  // delete-on-close waits for the event loop, so the object still exists when the call returns.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick_) onClick_();
}

DetailPanel::DetailPanel(QWebEngineProfile* profile, const QUrl& url, bool dark)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), url_(url), dark_(dark) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8("维托速递 · 收到内容"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  view_->setPage(new WebPage(profile, view_));
  layout->addWidget(view_);
  // Esc closes the panel, wherever the focus is inside it.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, &QWidget::close);
  connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
    if (ok) fitContent(0);
  });
  QRect vf = visibleFrame();
  setGeometry(vf.right() + 1 - kDetailW - kDetailRight, vf.top() + kDetailTop, kDetailW, kDetailH);
  setDark(dark);
  load();
}

void DetailPanel::setDark(bool dark) {
  dark_ = dark;
  const QColor bg = dark ? QColor(26, 25, 22) : QColor(244, 240, 233);  // the detail page's paper
  QPalette p = palette();
  p.setColor(QPalette::Window, bg);
  setPalette(p);
  setAutoFillBackground(true);
  view_->page()->setBackgroundColor(bg);
}

void DetailPanel::load() {
  ++generation_;
  QUrl u = url_;
  u.setQuery(QStringLiteral("theme=") + (dark_ ? "dark" : "light"));
  QWebEngineHttpRequest req(u);
  req.setHeader("Cache-Control", "no-cache");
  view_->load(req);
}

void DetailPanel::fitContent(int attempt) {
  // The page reads its item after it loads: measured once the card holds
  // it and its picture has come. Everything but the card keeps its height;
  // the card needs its children's extent and its padding.
  static const QString kMeasure = QStringLiteral(R"((() => {
    const c = document.getElementById('card');
    if (!c || c.textContent === '加载中…') return 0;
    for (const img of c.querySelectorAll('img')) if (!img.complete) return 0;
    const r = c.getBoundingClientRect();
    let bottom = r.top;
    for (const e of c.children) bottom = Math.max(bottom, e.getBoundingClientRect().bottom);
    const cs = getComputedStyle(c);
    const inner = bottom - r.top + c.scrollTop + parseFloat(cs.paddingBottom) + parseFloat(cs.borderBottomWidth);
    return Math.ceil(window.innerHeight - c.offsetHeight + inner);
  })())");
  const int gen = generation_;
  QPointer<DetailPanel> self(this);
  view_->page()->runJavaScript(kMeasure, [self, gen, attempt](const QVariant& v) {
    if (!self || self->generation_ != gen) return;
    const int need = v.toInt();
    if (need <= 0) {
      if (attempt < 50) QTimer::singleShot(100, self, [self, gen, attempt] {
          if (self && self->generation_ == gen) self->fitContent(attempt + 1);
        });
      return;
    }
    QRect vf = visibleFrame();
    const int h = std::min(std::max(need, kDetailH), vf.height());
    self->fitted_ = h;
    if (h == self->height()) return;
    QRect g = self->geometry();
    // Down from its place while it fits, else up as far as needed.
    const int top = std::min(g.top(), vf.bottom() + 1 - h);
    self->setGeometry(g.left(), std::max(vf.top(), top), g.width(), h);
  });
}

void Notices::showToast(const QString& title, const QString& body, bool arrival) {
  // An arrival while an arrival's toast is up adds to it.
  const bool adding = arrival && toast_ && toast_->isVisible() && arrivals_ > 0;
  if (arrival) {
    if (!adding) {
      arrivals_ = 0;
      arrivedNames_.clear();
    }
    ++arrivals_;
    arrivedNames_ << body;
  } else {
    arrivals_ = 0;
    arrivedNames_.clear();
  }
  QString t = title, b = body;
  ToastLead lead = arrival ? ToastLead::Detail : ToastLead::Nothing;
  if (arrivals_ > 1) {
    t = QString::fromUtf8("收到 %1 个文件").arg(arrivals_);
    b = arrivedNames_.join(QString::fromUtf8("、"));
    if (b.size() > 80) b = b.left(80) + QString::fromUtf8("…");
    lead = ToastLead::ReceivedList;
  }
  if (toast_) toast_->close();
  auto* toastWin = new ToastWindow(t, b, lead, shell_.dark(), [this] { toastClicked(); });
  toast_ = toastWin;
  toastWin->show();
  toastWin->raise();
  // This toast's timer hides this toast only, never a later one.
  QPointer<ToastWindow> mine(toastWin);
  // A precise timer: a coarse one may fire up to 5 % early.
  QTimer::singleShot(kToastMillis, Qt::PreciseTimer, toastWin, [this, mine] {
    if (mine && toast_ == mine) toast_->close();
  });
}

void Notices::toastClicked() {
  const ToastLead lead = toast_ ? toast_->lead() : ToastLead::Nothing;
  if (toast_) toast_->close();
  arrivals_ = 0;
  arrivedNames_.clear();
  if (lead == ToastLead::Detail) showDetail();
  if (lead == ToastLead::ReceivedList) shell_.showReceivedList();
}

void Notices::showDetail() {
  if (detail_) {
    detail_->setDark(shell_.dark());
    detail_->load();
  } else {
    detail_ = new DetailPanel(shell_.profile, shell_.url("/detail"), shell_.dark());
  }
  detail_->show();
  detail_->raise();
  detail_->activateWindow();
}

void Notices::themeChanged() {
  if (!detail_) return;
  detail_->setDark(shell_.dark());
  detail_->load();
}

void veltoShowToast(const char* title, const char* body) {
  // Copied here, so the caller may free its texts as soon as this returns.
  QString t = QString::fromUtf8(title ? title : "");
  QString b = QString::fromUtf8(body ? body : "");
  postToMainUI([t, b](Shell& s) { s.notices.showToast(t, b); });
}

void veltoShowArrivalToast(const char* title, const char* body) {
  QString t = QString::fromUtf8(title ? title : "");
  QString b = QString::fromUtf8(body ? body : "");
  postToMainUI([t, b](Shell& s) { s.notices.showToast(t, b, true); });
}

void veltoShowDetail() {
  postToMainUI([](Shell& s) { s.notices.showDetail(); });
}

}  // namespace vs::shell
