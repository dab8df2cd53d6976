// The desktop shell on a real display (Xvfb): the shell is built once around
// the program's own routes served on 127.0.0.1, and each test drives it as a
// user would, waiting for every effect with a deadline.
//
// The runner runs the binary twice: with a tray host (VELTOSEND_SHELL_TRAY=1)
// for everything but NoTray.*, and without one for NoTray.*;
// VELTOSEND_SHELL_ARTIFACTS names the folder screenshots go to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest/QTest>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/routes.h"
#include "core/config.h"
#include "core/events.h"
#include "core/http/server.h"
#include "core/identity.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shell/rows.h"
#include "shell/shell_internal.h"
#include "store/naming.h"
#include "support/temp_home.h"
#include "support/web_services.h"
#include "webui/ui_api.h"

namespace vs::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the one shell of the test process

struct World {
  testing::TempHome home;
  testing::OwnedWebServices owned;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<Shell> shell;
  std::string base;
  // What the window showed from its first show until the page was up, with
  // whether the fallback view was visible at that moment.
  struct Frame {
    QImage image;
    bool fallbackVisible = false;
    bool webShown = false;
  };
  std::vector<Frame> startFrames;
  bool startedDark = false;
};

bool darkPass() {
  const char* d = std::getenv("VELTOSEND_SHELL_DARK");
  return d && std::string(d) == "1";
}

QImage grabScreen(const QRect& r);
bool pageReady();
World* gWorld = nullptr;

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gWorld = new World;
    loadConfig();
    setupDirs();
    gWorld->router = std::make_unique<http::Router>(buildMux(gWorld->owned.services));
    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = 0;
    http::Router* r = gWorld->router.get();
    gWorld->server = std::make_unique<http::Server>(so, [r](http::Request& q, http::Response& s) { r->serve(q, s); });
    ASSERT_TRUE(gWorld->server->listen().ok());
    gWorld->server->setHandler([r](http::Request& q, http::Response& s) { r->serve(q, s); },
                               [r](const std::string& path) { return r->bodyLimitFor(path); });
    gWorld->server->start();
    gWorld->base = "http://127.0.0.1:" + std::to_string(gWorld->server->boundPort());
    ShellOptions opts;
    opts.baseURL = gWorld->base;
    // The page's theme as a former run left it.
    gWorld->startedDark = darkPass();
    rememberDarkTheme(gWorld->startedDark);
    gWorld->shell = std::make_unique<Shell>(*qApp, gWorld->owned.services, opts);
    gWorld->shell->start();
    recordStart();
  }

  // Grabs what the screen shows of the window, as often as grabbing allows,
  // from its first show until the web view shows the page, and a little past.
  static void recordStart() {
    Shell& s = *gWorld->shell;
    QElapsedTimer t, since;
    t.start();
    bool up = false;
    while (t.elapsed() < 25000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (!s.win->windowHandle() || !s.win->windowHandle()->isExposed()) continue;
      gWorld->startFrames.push_back({grabScreen(s.win->geometry()), s.native->isVisible(), s.webShown()});
      if (!up && s.webShown() && pageReady()) {
        up = true;
        since.start();
      }
      if (up && since.elapsed() > 400) break;
    }
  }
  // The shell, its server and the web engine's helpers end with the process.

};

Shell& S() { return *gWorld->shell; }

// Runs the event loop until cond holds or the deadline passes.
bool pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
  QElapsedTimer t;
  t.start();
  // The condition is checked before the first wait, so one that already holds costs nothing. It
  // runs on this thread and may run the loop itself, as pageReady() does through js(), so the
  // whole wait can last longer than the timeout.
  while (!cond()) {
    if (t.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs the event loop for a while (where the test waits for nothing to happen).
void pumpFor(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < d.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Runs `act` on the fallback view, then the loop until the view has drawn
// what it read after that (one more snapshot drawn) and has nothing left to
// read: the view reads on a worker and draws on the UI thread.
bool settle(const std::function<void()>& act = {}) {
  FallbackView* v = S().native;
  const int before = v->snapshotsApplied();
  if (act) act();
  return pump([&] { return v->snapshotsApplied() > before && v->idle(); });
}

// runJavaScript() answers later through a callback, so the event loop runs until the value is
// there. The slot is shared because the callback may come after a timeout has already left this
// function. The optional tells "no reply yet" from an empty reply; a timeout fails the test and
// yields an invalid QVariant.
QVariant js(QWebEnginePage* page, const QString& script) {
  auto done = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [done](const QVariant& v) { *done = v; });
  EXPECT_TRUE(pump([&] { return done->has_value(); })) << script.toStdString();
  return done->value_or(QVariant());
}

bool pageReady() {
  QWebEngineView* v = S().webView;
  // A view that is still blank or on another page doesn't count, and it is turned away before a
  // script is run in it.
  if (!v || v->url().path() != "/ui") return false;
  return js(v->page(), "document.readyState === 'complete' && !!document.getElementById('themeBtn')").toBool();
}

// Blocks the calling thread until the reply is in. A route that waits for a dialog must go through
// callAsync(), or the UI thread would wait for a dialog that it has to run itself.
ClientResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                    long timeoutMs = 20000) {
  ClientRequest req;
  req.method = method;
  req.url = gWorld->base + path;
  req.body = body;
  req.timeoutMs = timeoutMs;
  return httpDo(req);
}

// An HTTP call on a thread of its own, so the UI thread can answer dialogs.
std::future<ClientResponse> callAsync(const std::string& method, const std::string& path) {
  // The future of std::async waits in its destructor, so a test that leaves early still waits for
  // the call to end.
  return std::async(std::launch::async, [method, path] { return call(method, path); });
}

template <class T>
T* visibleTop() {
  // The first visible match is returned, so two visible windows of one type can't be told apart.
  // Null means that none is showing.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
  }
  return nullptr;
}

// Modal dialogs run a loop of their own inside the event that opened them:
// they are answered from a timer that runs inside that loop.
template <class T>
class AnswerLater {
 public:
  explicit AnswerLater(std::function<void(T*)> answer) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
      if (T* d = visibleTop<T>()) {
        timer_.stop();
        answer(d);
        answered_ = true;
        // An answer the dialog did not take would leave its loop running
        // and the test waiting for good: it fails and the dialog goes.
        if (d->isVisible()) {
          ADD_FAILURE() << d->metaObject()->className() << " stayed open after its answer";
          d->reject();
        }
      }
    });
    timer_.start();
  }
  bool answered() const { return answered_; }

 private:
  QTimer timer_;
  bool answered_ = false;
};

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text can be read as soon
  // as the helper returns.
  std::ofstream(path, std::ios::binary) << text;
}

void writePNG(const std::string& path, int w = 40, int h = 30) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor(20, 120, 200));
  fs::create_directories(fs::path(path).parent_path());
  // A failed ASSERT leaves just this helper; the calling test is marked as failed but goes on.
  ASSERT_TRUE(img.save(QString::fromStdString(path), "PNG"));
}

void clearFolder(const std::string& dir) {
  // With the error_code a missing folder passes silently. The folder itself stays; just its
  // contents go.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // A directory is listed in no particular order; sorting by bytes lets the tests compare with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

QImage grabScreen(const QRect& r) {
  // Window id 0 stands for the whole screen, so r is in screen coordinates and other windows lying
  // over that area are in the picture.
  return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

std::string artifactsDir() {
  const char* d = std::getenv("VELTOSEND_SHELL_ARTIFACTS");
  // An empty variable is treated like an unset one.
  std::string dir = d && *d ? d : (fs::temp_directory_path() / "veltosend-shell-artifacts").string();
  fs::create_directories(dir);
  return dir;
}

// Saves what the screen shows inside r once two grabs in a row agree (the
// picture has settled) and, when given, it differs from `before`.
QImage screenshot(const QRect& r, const std::string& name, const QImage* before = nullptr) {
  if (before) {
    // The change has to be seen first. Otherwise two equal grabs of the old picture would pass as
    // settled before the new one is drawn.
    EXPECT_TRUE(pump([&] { return grabScreen(r) != *before; }, 10s)) << name << " never changed";
  }
  QImage last = grabScreen(r), now;
  EXPECT_TRUE(pump(
      [&] {
        // The grabs are 150 ms apart and `last` moves along, so a picture that is still animating
        // keeps the wait going, for up to 10 s.
        pumpFor(150ms);
        now = grabScreen(r);
        bool same = now == last;
        last = now;
        return same;
      },
      10s));
  EXPECT_TRUE(now.save(QString::fromStdString(artifactsDir() + "/" + name), "PNG"));
  return now;
}

// The share and receive folders start empty and the target is the share area.
void resetItems() {
  clearFolder(shareDir());
  for (const auto& t : contentTypes()) clearFolder(recvDir() + "/" + t);
  // Empty strings clear the last received item, so the card for it disappears along with the
  // files.
  gWorld->owned.records.setLastReceived("", "", "", "");
}

// ---- start-up

// Runs fn in a child process (as `uid`); true when it returned true there.
bool inChild(uid_t uid, const std::function<bool()>& fn) {
  // The environment is changed in a forked child, so the variables this process started with stay
  // as they are. A uid of 0 means no switch, so that case needs a runner that is root already. The
  // child leaves by _exit() and skips the exit handlers it inherited; a failed switch ends with 2,
  // which counts as false.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && ::setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StartUp, TheWebEnginesSandboxIsOffOnlyForRootAndItsLogOffUnlessAskedFor) {
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : "<unset>"); };
  // A user who asks for the engine's log keeps it, and their rules win.
  EXPECT_TRUE(inChild(0, [&] {
    ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--enable-logging", 1);
    prepareWebEngineEnvironment();
    return env("QTWEBENGINE_DISABLE_SANDBOX") == "1" &&
           env("QTWEBENGINE_CHROMIUM_FLAGS") == "--enable-logging --no-sandbox";
  }));
  EXPECT_TRUE(inChild(0, [&] {
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    prepareWebEngineEnvironment();
    prepareWebEngineEnvironment();
    return env("QTWEBENGINE_CHROMIUM_FLAGS") == "--disable-logging --log-level=3 --no-sandbox";
  }));
  EXPECT_TRUE(inChild(65534, [&] {
    ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    prepareWebEngineEnvironment();
    return env("QTWEBENGINE_DISABLE_SANDBOX") == "<unset>" &&
           env("QTWEBENGINE_CHROMIUM_FLAGS") == "--disable-logging --log-level=3";
  }));
  // The toolkit's log of the engine and the page's console are off (main
  // ran quietWebEngineLog as runUI does); a user's own rules are kept.
  EXPECT_FALSE(QLoggingCategory("qt.webenginecontext").isInfoEnabled());
  EXPECT_FALSE(QLoggingCategory("js").isWarningEnabled());
  EXPECT_TRUE(QLoggingCategory("default").isWarningEnabled());
  EXPECT_TRUE(inChild(0, [&] {
    ::setenv("QT_LOGGING_RULES", "js=true", 1);
    QLoggingCategory::setFilterRules(QStringLiteral("js=true"));
    quietWebEngineLog();
    return QLoggingCategory("js").isWarningEnabled();
  }));
}

// The share of a frame's pixels that are (nearly) the given colour.
double shareOf(const QImage& img, const std::function<bool(QColor)>& is) {
  if (img.isNull()) return 0;
  long hits = 0, all = 0;
  for (int y = 0; y < img.height(); y += 4) {
    for (int x = 0; x < img.width(); x += 4) {
      ++all;
      if (is(QColor(img.pixel(x, y)))) ++hits;
    }
  }
  return all ? double(hits) / double(all) : 0;
}

bool near(QColor a, QColor b, int d = 6) {
  return std::abs(a.red() - b.red()) <= d && std::abs(a.green() - b.green()) <= d && std::abs(a.blue() - b.blue()) <= d;
}

// From its first show until the page is up, the window shows the page's
// background in the page's theme and then the page: never the fallback
// layout, never a white page in the dark theme. Run in both passes: the
// first starts light, the second dark. The frames are put side by side in
// startup-light.png or startup-dark.png.
TEST(StartUp, WindowPaintsInThePagesThemeUntilThePageHasDrawn) {
  const auto& frames = gWorld->startFrames;
  const bool dark = gWorld->startedDark;
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back().webShown) << "the page never came up";
  EXPECT_EQ(S().dark(), dark);
  const QColor bg = pageBackground(dark);
  const QColor fallbackBg(245, 243, 240);
  int before = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(frames.size()));
    EXPECT_FALSE(f.fallbackVisible);
    EXPECT_LT(shareOf(f.image, [&](QColor c) { return near(c, fallbackBg, 2); }), 0.5) << "the fallback's background";
    if (dark) {
      EXPECT_LT(shareOf(f.image, [](QColor c) { return c.lightness() > 200; }), 0.5) << "a light frame in the dark theme";
    }
    if (!f.webShown) {
      ++before;
      EXPECT_GT(shareOf(f.image, [&](QColor c) { return near(c, bg); }), 0.98) << "not the page's background alone";
    }
  }
  // The page itself in its theme at the end.
  EXPECT_EQ(js(S().webView->page(), "document.documentElement.getAttribute('data-theme') === 'dark'").toBool(), dark);
  const double lightShare = shareOf(frames.back().image, [](QColor c) { return c.lightness() > 128; });
  EXPECT_TRUE(dark ? lightShare < 0.3 : lightShare > 0.7) << lightShare;

  // Side by side, a quarter of the size, at most 24 of them.
  const int n = std::min<int>(24, static_cast<int>(frames.size()));
  const QSize cell = frames.front().image.size() / 4;
  QImage sheet(cell.width() * 6, cell.height() * ((n + 5) / 6), QImage::Format_RGB32);
  sheet.fill(Qt::magenta);
  QPainter p(&sheet);
  for (int k = 0; k < n; ++k) {
    const auto& f = frames[static_cast<size_t>(k) * frames.size() / static_cast<size_t>(n)];
    p.drawImage(QRect(QPoint((k % 6) * cell.width(), (k / 6) * cell.height()), cell), f.image);
  }
  p.end();
  EXPECT_TRUE(sheet.save(QString::fromStdString(artifactsDir() + (dark ? "/startup-dark.png" : "/startup-light.png"))));
  std::printf("start-up: %zu frames, %d before the page\n", frames.size(), before);
}

// ---- window and web view

TEST(Window, OpensCentredWithTitleIconAndApplicationId) {
  MainWindow* w = S().win;
  // Being exposed means that the window system really shows the window; its position is worth
  // checking after that.
  ASSERT_TRUE(pump([&] { return w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed(); }));
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("维托速递"));
  EXPECT_EQ(w->size(), QSize(1080, 820));
  QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  QPoint centre = w->geometry().center();
  // Integer centres may be off by a pixel from rounding, hence the tolerance of 2.
  EXPECT_LE(std::abs(centre.x() - avail.center().x()), 2);
  EXPECT_LE(std::abs(centre.y() - avail.center().y()), 2);
  EXPECT_FALSE(w->windowIcon().isNull());
  EXPECT_FALSE(QApplication::windowIcon().isNull());
}

TEST(Window, WebViewCoversTheContentAndFollowsResizes) {
  // The web view is attached after start(), so the pointer is null at first and has to be waited
  // for.
  ASSERT_TRUE(pump([] { return S().webView != nullptr; })) << "no attachment within the deadline";
  ASSERT_TRUE(pump(pageReady)) << "the page did not load";
  ContentHost* host = S().win->host();
  EXPECT_EQ(S().webView->geometry(), host->rect());
  EXPECT_TRUE(S().webView->isVisible());
  EXPECT_FALSE(S().native->isVisible());
  // The page fills the view: its viewport is the view's size.
  QVariant vw = js(S().webView->page(), "window.innerWidth + 'x' + window.innerHeight");
  EXPECT_EQ(vw.toString(), QString("%1x%2").arg(host->width()).arg(host->height()));

  S().win->resize(900, 700);
  // The width is checked too: before the resize takes effect, view and host still match at the old
  // size and the first half alone would pass.
  EXPECT_TRUE(pump([&] { return S().webView->geometry() == host->rect() && host->width() == 900; }));
  S().win->resize(1080, 820);
  EXPECT_TRUE(pump([&] { return S().webView->geometry() == host->rect() && host->width() == 1080; }));

  // A further attachment re-lays the one view; it never makes a second.
  QWebEngineView* first = S().webView;
  EXPECT_TRUE(S().attachWebUI());
  EXPECT_EQ(S().webView, first);
  EXPECT_EQ(host->findChildren<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

TEST(Window, CloseHidesAndAShowRequestBringsTheSamePageBack) {
  ASSERT_TRUE(pump(pageReady));
  QWebEnginePage* page = S().webView->page();
  js(page, "window.__mark = 42");
  S().native->settingsHeader->setChecked(true);

  S().win->close();
  ASSERT_TRUE(pump([] { return !S().win->isVisible(); }));
  EXPECT_TRUE(settingsOpen()) << "closing stores the settings item's state";
  EXPECT_EQ(call("GET", "/api/status").status, 200) << "the server goes on";

  // What a second start of the program does (single instance).
  EXPECT_TRUE(tryActivateExisting(gWorld->base));
  ASSERT_TRUE(pump([] { return S().win->isVisible(); }));
  EXPECT_EQ(js(page, "window.__mark").toInt(), 42) << "the page was reloaded";
  EXPECT_EQ(S().webView->page(), page);

  // A burst of show requests through the desktop port brings the same
  // window and page back.
  S().win->hide();
  for (int i = 0; i < 5; ++i) gWorld->owned.desktop.showWindow();
  ASSERT_TRUE(pump([] { return S().win->isVisible(); }));
  EXPECT_EQ(S().webView->page(), page);
  S().native->settingsHeader->setChecked(false);
}

TEST(Window, DropSendsEachFileAndReportsTheOneThatFails) {
  resetItems();
  const std::string dir = gWorld->home.root() + "/drop";
  writeText(dir + "/one.txt", "first");
  writeText(dir + "/three.bin", "third");
  QList<QUrl> urls = {QUrl::fromLocalFile(QString::fromStdString(dir + "/one.txt")),
                      QUrl::fromLocalFile(QString::fromStdString(dir + "/missing.jpg")),
                      QUrl::fromLocalFile(QString::fromStdString(dir + "/three.bin"))};
  auto* mime = new QMimeData;
  mime->setUrls(urls);
  QPoint at = S().win->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(S().win, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  setUIHint("");
  QApplication::sendEvent(S().win, &drop);
  // Sent in the order dropped: the last dispatch's own hint stands, the
  // failure was reported before it.
  const std::vector<std::string> sent = {"one.txt", "three.bin"};
  EXPECT_TRUE(pump([&] {
    const std::string h = getUIHint();
    return namesIn(shareDir()) == sent && !h.empty() && h.rfind("发给手机失败", 0) == std::string::npos;
  })) << getUIHint();
  EXPECT_EQ(testing::readFile(shareDir() + "/three.bin"), "third");
  delete mime;

  // The failure alone leaves its hint.
  EXPECT_EQ(S().shareFromURI(urls[1]).ok(), false);
  setUIHint("");
  S().handleDrop({urls[1]});
  EXPECT_TRUE(pump([] { return getUIHint().rfind("发给手机失败: ", 0) == 0; })) << getUIHint();

  // Not a local file: sent as a stream of unknown size, under its name.
  QUrl qrc("qrc:/qt-project.org/qmessagebox/images/qtlogo-64.png");
  ASSERT_TRUE(QFile::exists(":" + qrc.path()));
  EXPECT_TRUE(S().shareFromURI(qrc).ok());
  EXPECT_TRUE(fs::exists(shareDir() + "/qtlogo-64.png"));
  EXPECT_EQ(S().shareFromURI(QUrl()).message(), "没有选择文件");
  resetItems();
}

// A drop is sent off the UI thread: a file that takes its time to open (a
// pipe nobody writes yet here, a slow disk or a slow peer elsewhere) leaves
// the window drawing.
TEST(Window, ADropThatTakesItsTimeLeavesTheWindowResponsive) {
  resetItems();
  const std::string dir = gWorld->home.root() + "/slowdrop";
  fs::create_directories(dir);
  const std::string pipe = dir + "/late.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> go{false}, wrote{false};
  // Opens the pipe (and so lets the drop's open return) once told to, or
  // after 3 s where the drop holds the UI thread and nobody can tell it.
  std::thread writer([&] {
    for (int i = 0; i < 300 && !go; ++i) std::this_thread::sleep_for(10ms);
    wrote = true;
    std::ofstream(pipe, std::ios::binary) << "late";
  });
  S().handleDrop({QUrl::fromLocalFile(QString::fromStdString(pipe))});
  EXPECT_FALSE(wrote) << "the drop held the UI thread until the file opened";
  go = true;
  EXPECT_TRUE(pump([] { return namesIn(shareDir()) == std::vector<std::string>{"late.txt"}; }));
  writer.join();
  resetItems();
}

// ---- the page's own needs

// Toasts of earlier notices are shown asynchronously: let them arrive and go.
void quietToasts() {
  // Idle tasks have merely asked for their toasts, so the loop runs another 200 ms for the windows
  // to appear before the current one is closed.
  EXPECT_TRUE(waitToastsIdleForTesting(5s));
  pumpFor(200ms);
  if (S().notices.currentToast()) S().notices.currentToast()->close();
  EXPECT_TRUE(pump([] { return S().notices.currentToast() == nullptr; }));
}


TEST(WebPage, AlertAndPromptUseTheToolkitsDialogs) {
  ASSERT_TRUE(pump(pageReady));
  QWebEnginePage* page = S().webView->page();
  QString label, shown;
  // Armed before the script runs, because prompt() holds up the page until its dialog is answered.
  AnswerLater<QInputDialog> prompt([&](QInputDialog* in) {
    label = in->labelText();
    shown = in->textValue();
    in->setTextValue(QString::fromUtf8("新名"));
    in->accept();
  });
  // The timeout of 0 lets the script return first. Called directly, prompt() would keep js()
  // waiting for a result while the dialog is open.
  js(page, "setTimeout(() => { window.__answer = prompt('共享圈名称', '旧名'); }, 0)");
  ASSERT_TRUE(pump([&] { return prompt.answered(); }));
  EXPECT_EQ(label, QString::fromUtf8("共享圈名称"));
  EXPECT_EQ(shown, QString::fromUtf8("旧名"));
  // The page goes on after the dialog closes, so its variable may take a few more turns of the
  // loop to appear.
  EXPECT_TRUE(pump([&] { return js(page, "window.__answer").toString() == QString::fromUtf8("新名"); }));

  QString alerted;
  AnswerLater<QMessageBox> alert([&](QMessageBox* box) {
    alerted = box->text();
    box->accept();
  });
  js(page, "setTimeout(() => { alert('配对失败'); window.__alerted = 1; }, 0)");
  ASSERT_TRUE(pump([&] { return alert.answered(); }));
  EXPECT_EQ(alerted, QString::fromUtf8("配对失败"));
  EXPECT_TRUE(pump([&] { return js(page, "window.__alerted").toInt() == 1; }));
}

TEST(WebPage, DownloadsLandInTheDownloadsFolderWithAHint) {
  ASSERT_TRUE(pump(pageReady));
  QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  QDir(downloads).remove("veltosend-log.json");
  writeText(downloads.toStdString() + "/veltosend-log (1).json", "taken");
  // The name is taken twice over: the first free one is " (2)".
  writeText(downloads.toStdString() + "/veltosend-log.json", "taken");
  // The page makes the file itself from a Blob and clicks a link with a suggested name, so the
  // download starts without a request to the server.
  js(S().webView->page(),
     "(() => { const a = document.createElement('a');"
     " a.href = URL.createObjectURL(new Blob(['{\"log\":[]}'], {type: 'application/json'}));"
     " a.download = 'veltosend-log.json'; document.body.appendChild(a); a.click(); a.remove(); })()");
  std::string want = downloads.toStdString() + "/veltosend-log (2).json";
  // The wait is for the hint that names the full path, which also shows which number was chosen.
  ASSERT_TRUE(pump([&] { return getUIHint() == "已保存到 " + want; })) << getUIHint();
  EXPECT_EQ(testing::readFile(want), "{\"log\":[]}");
  // Folders in a suggested name are dropped, so "../x/a.txt" can't leave the target folder.
  // Nothing exists there, so no number is added.
  EXPECT_EQ(freeDownloadPath("/nonexistent-dir", "../x/a.txt"), QString("/nonexistent-dir/a.txt"));
}

TEST(WebPage, ImagesAndTextsReachTheClipboard) {
  ASSERT_TRUE(pump(pageReady));
  quietToasts();  // a toast coming or going must not move the focus meanwhile
  // The platform's clipboard, from another thread, through the toolkit.
  auto copied = std::async(std::launch::async, [] { copyToClipboard("收到的文字"); });
  ASSERT_TRUE(pump([&] { return copied.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("收到的文字"));
  // And from the UI thread itself, at once (a copy that posted to the UI
  // thread and waited would never return here).
  copyToClipboard("窗口里复制的");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("窗口里复制的"));

  // The page writes a PNG the way its "copy image" does.
  QGuiApplication::clipboard()->clear();
  // As after the user's click: the window has the keyboard focus (no window
  // manager hands it over here, so it is asked for until it arrives) and the
  // page is focused.
  xcb_connection_t* x = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  auto focusWindow = [&] {
    S().win->raise();
    S().win->activateWindow();
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, static_cast<xcb_window_t>(S().win->winId()),
                        XCB_CURRENT_TIME);
    xcb_flush(x);
    S().webView->setFocus();
  };
  ASSERT_TRUE(pump([&] {
    if (js(S().webView->page(), "document.hasFocus()").toBool()) return true;
    focusWindow();
    pumpFor(100ms);
    return false;
  })) << "focus window " << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "none")
      << ", focus widget " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none")
      << ", modal " << (QApplication::activeModalWidget() ? "yes" : "no");
  js(S().webView->page(),
     "(async () => { const c = document.createElement('canvas'); c.width = 8; c.height = 6;"
     " c.getContext('2d').fillRect(0, 0, 8, 6);"
     " const blob = await new Promise(r => c.toBlob(r, 'image/png'));"
     " try { await navigator.clipboard.write([new ClipboardItem({'image/png': blob})]); window.__copied = 'ok'; }"
     " catch (e) { window.__copied = String(e); } })()");
  ASSERT_TRUE(pump([&] { return !js(S().webView->page(), "window.__copied || ''").toString().isEmpty(); }));
  EXPECT_EQ(js(S().webView->page(), "window.__copied").toString(), QString("ok"));
  EXPECT_TRUE(pump([] { return QGuiApplication::clipboard()->image().size() == QSize(8, 6); }));
}

// ---- toasts and the detail panel

ToastWindow* toastTitled(const char* title) {
  // The current toast is looked up afresh on each turn, since a newer one takes the place of an
  // older one. On a timeout the title is compared once more, so a toast with another title gives
  // null.
  ToastWindow* t = nullptr;
  pump([&] {
    t = S().notices.currentToast();
    return t && t->isVisible() && t->title() == QString::fromUtf8(title);
  });
  return t && t->title() == QString::fromUtf8(title) ? t : nullptr;
}

TEST(Toast, ShowsTopRightAndEachTimerHidesOnlyItsOwnToast) {
  quietToasts();
  QRect vf = QGuiApplication::primaryScreen()->availableGeometry();
  veltoShowToast("第一条", "内容一");
  ToastWindow* first = toastTitled("第一条");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title(), QString::fromUtf8("第一条"));
  EXPECT_EQ(first->body(), QString::fromUtf8("内容一"));
  // QRect::right() is the last pixel inside, hence the + 1. The toast keeps 16 pixels from the
  // right edge and 12 from the top: on an area 1920 wide that starts at 0, x is 1920 - 332 - 16 =
  // 1572.
  EXPECT_EQ(first->geometry(), QRect(vf.right() + 1 - 332 - 16, vf.top() + 12, 332, 90));
  EXPECT_TRUE(first->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(first->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(first->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(first->isActiveWindow());
  // The window may be deleted once it hides; a QPointer turns null then, where a plain pointer
  // would dangle.
  QPointer<ToastWindow> firstPtr(first);

  // Sets the two timers 2 s apart, enough to tell which one hides the second toast.
  pumpFor(2s);
  QElapsedTimer sinceSecond;
  veltoShowToast("第二条", nullptr);
  sinceSecond.start();
  ToastWindow* second = toastTitled("第二条");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(pump([&] { return firstPtr.isNull() || !firstPtr->isVisible(); })) << "one toast at a time";
  EXPECT_EQ(second->body(), QString());
  // The first toast's timer (due 3 s after the second appeared) leaves it.
  QPointer<ToastWindow> secondPtr(second);
  ASSERT_TRUE(pump([&] { return secondPtr.isNull() || !secondPtr->isVisible(); }, 10s));
  // Had the first toast's timer hidden this one, it would have gone about 2 s too early. The 100
  // ms allow for the clock starting just after the toast was asked for.
  EXPECT_GE(sinceSecond.elapsed(), Notices::kToastMillis - 100);
}

TEST(Toast, NoticesShowClippedTextUnlessPopUpsAreOff) {
  quietToasts();
  std::string body(100, 'x');
  notify("收到文字", body);
  ASSERT_NE(toastTitled("收到文字"), nullptr);
  // The toast cuts the 100 characters to 40 and adds an ellipsis, while the hint keeps the full
  // text.
  EXPECT_EQ(S().notices.currentToast()->body(), QString::fromStdString(std::string(40, 'x') + "…"));
  EXPECT_EQ(getUIHint(), "收到文字 · " + body);
  S().notices.currentToast()->close();

  setNotifyPopup(false);
  notify("不弹出", "正文");
  EXPECT_TRUE(waitToastsIdleForTesting(5s));
  // An absent toast gives nothing to wait for, so the loop runs for a fixed time in which one
  // would have shown up.
  pumpFor(300ms);
  EXPECT_EQ(S().notices.currentToast(), nullptr);
  EXPECT_EQ(getUIHint(), "不弹出 · 正文");
  // Switched on again, since later tests expect toasts.
  setNotifyPopup(true);
}

TEST(Toast, ClickHidesItAndOpensTheDetailPanel) {
  quietToasts();
  QRect vf = QGuiApplication::primaryScreen()->availableGeometry();
  veltoShowArrivalToast("点击测试", "点我");
  ToastWindow* t = toastTitled("点击测试");
  ASSERT_NE(t, nullptr);
  QPointer<ToastWindow> tp(t);
  QPointF p(100, 45);
  QMouseEvent press(QEvent::MouseButtonPress, p, t->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, t->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(t, &press);
  QApplication::sendEvent(t, &release);
  EXPECT_TRUE(pump([&] { return tp.isNull() || !tp->isVisible(); }));
  DetailPanel* d = nullptr;
  ASSERT_TRUE(pump([&] { return (d = S().notices.detail()) && d->isVisible(); }));
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("维托速递 · 收到内容"));
  EXPECT_EQ(d->geometry(), QRect(vf.right() + 1 - 430 - 24, vf.top() + 52, 430, 396));
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(pump([&] { return d->view()->url().path() == "/detail"; }));
}

void click(QWidget* w, QPointF p) {
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// A toast offers "点击查看详情" only where a click shows more: an item that
// arrived (the detail panel), not a notice (the launch at login, a failed
// update check, how the window comes back); its texts wrap, never cut.
void closeDetail() {
  if (DetailPanel* d = S().notices.detail()) d->close();
  EXPECT_TRUE(pump([] { return S().notices.detail() == nullptr; }));
}

TEST(Toast, OnlyArrivalsOfferDetailsAndLongTextsWrap) {
  quietToasts();
  closeDetail();
  struct Case {
    bool arrival;
    std::string title, body;
    bool offers;
  };
  const Case cases[] = {
      {true, "手机发来图片", "IMG_0001.png", true},
      {true, "手机发来文字", "晚上七点门口见", true},
      {false, "维托速递", "已开启开机自启动", false},
      {false, "维托速递", "检查更新失败: 无法连接服务器", false},
      {false, "窗口已隐藏", "再次启动维托速递或从应用菜单打开即可重新显示", false},
      {false, "维托速递", "发现新版本 v4.1.0 (修复了若干问题，改进了局域网发现的速度)\n请通过系统的软件包管理器更新", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.body);
    if (c.arrival) notifyArrival(c.title, c.body);
    else notify(c.title, c.body);
    ToastWindow* t = toastTitled(c.title.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->body(), QString::fromStdString(clipPreview(c.body)));
    EXPECT_EQ(t->invitation(), c.offers ? QString::fromUtf8("●  点击查看详情") : QString());
    EXPECT_EQ(t->lead(), c.offers ? ToastLead::Detail : ToastLead::Nothing);
    // The whole body shows: wrapped, with the height its lines need.
    QLabel* body = t->bodyLabel();
    EXPECT_TRUE(body->wordWrap());
    EXPECT_GE(body->height(), body->heightForWidth(body->width()));
    EXPECT_LE(body->geometry().bottom(), t->height() - 12);
    EXPECT_GE(t->height(), ToastWindow::kMinHeight);
    screenshot(t->geometry(), "toast-" + std::to_string(&c - cases) + ".png");
    t->close();
    quietToasts();
  }
  // A notice's click only puts it away.
  notify("维托速递", "已关闭开机自启动");
  ToastWindow* t = toastTitled("维托速递");
  ASSERT_NE(t, nullptr);
  QPointer<ToastWindow> tp(t);
  click(t, QPointF(100, 45));
  EXPECT_TRUE(pump([&] { return tp.isNull() || !tp->isVisible(); }));
  pumpFor(300ms);
  EXPECT_TRUE(S().notices.detail() == nullptr || !S().notices.detail()->isVisible());
}

// Items that arrive while the toast of the first is up make one toast with
// their count; its click brings the window with the received list.
TEST(Toast, ABurstOfArrivalsCountsAndLeadsToTheReceivedList) {
  quietToasts();
  closeDetail();
  ASSERT_TRUE(pump(pageReady));
  S().win->hide();
  for (const char* name : {"一.txt", "二.png", "三.pdf"}) notifyArrival("手机发来文件", name);
  ToastWindow* t = toastTitled("收到 3 个文件");
  ASSERT_NE(t, nullptr);
  // In the order the notices reached the window.
  QStringList names = t->body().split(QString::fromUtf8("、"));
  names.sort();
  QStringList want = {QString::fromUtf8("一.txt"), QString::fromUtf8("二.png"), QString::fromUtf8("三.pdf")};
  want.sort();
  EXPECT_EQ(names, want);
  EXPECT_EQ(t->invitation(), QString::fromUtf8("●  点击查看详情"));
  EXPECT_EQ(t->lead(), ToastLead::ReceivedList);
  screenshot(t->geometry(), "toast-burst.png");
  QPointer<ToastWindow> tp(t);
  js(S().webView->page(), "window.scrollTo(0, 0)");
  click(t, QPointF(100, 45));
  EXPECT_TRUE(pump([&] { return tp.isNull() || !tp->isVisible(); }));
  EXPECT_TRUE(pump([] { return S().win->isVisible(); }));
  EXPECT_TRUE(pump([] {
    return js(S().webView->page(),
              "(() => { const r = document.getElementById('inbox').getBoundingClientRect();"
              " return r.top >= -1 && r.top < window.innerHeight; })()")
        .toBool();
  })) << "the received list is in view";
  pumpFor(300ms);
  EXPECT_TRUE(S().notices.detail() == nullptr || !S().notices.detail()->isVisible());

  // Once that toast is gone, the next arrival has a toast of its own.
  quietToasts();
  notifyArrival("手机发来文件", "四.zip");
  ToastWindow* alone = toastTitled("手机发来文件");
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->body(), QString::fromUtf8("四.zip"));
  EXPECT_EQ(alone->lead(), ToastLead::Detail);
  alone->close();
}

// A label shows its text as typed: whether it is rich text would be a guess.
// Drawn as typed on one line, the label needs the width of every character
// of it (markup taken as such would leave a narrower line).
void expectShownAsTyped(QLabel* l) {
  SCOPED_TRACE(l->text().toStdString());
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  const bool wrap = l->wordWrap();
  l->setWordWrap(false);
  EXPECT_GE(l->sizeHint().width(), l->fontMetrics().horizontalAdvance(l->text()));
  l->setWordWrap(wrap);
}

// Names come from other devices. One with markup in it shows as typed: in
// the toast of an approval request (the request's own words around it) and
// in the native window's hint.
TEST(Toast, NamesWithMarkupShowAsTyped) {
  quietToasts();
  AskOutcome out = gWorld->owned.access.ask("192.168.77.9", "<b>x</b> <img src=x>\u202E", "");
  ASSERT_EQ(out.status, "pending");
  ToastWindow* t = toastTitled("维托速递");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->body(), QString::fromUtf8("<b>x</b> <img src=x>（192.168.77.9）请求使用维托…"));
  // Badge, title and body: the request is answered in the window, the
  // toast has no details to offer.
  const auto labels = t->findChildren<QLabel*>();
  EXPECT_EQ(labels.size(), 3);
  EXPECT_EQ(t->invitation(), QString());
  for (QLabel* l : labels) expectShownAsTyped(l);
  screenshot(t->geometry(), "toast-markup.png");
  for (const auto& p : gWorld->owned.access.pending()) gWorld->owned.access.decide(p.id, false);
  t->close();

  setUIHint("已选定：<b>x</b> <img src=x> · 接下来发送只给它");
  ASSERT_TRUE(settle([] { S().native->reloadStatus(); }));
  EXPECT_EQ(S().native->hint->text(), QString::fromUtf8("已选定：<b>x</b> <img src=x> · 接下来发送只给它"));
  expectShownAsTyped(S().native->hint);
  setUIHint("");
}

// Switches the page's theme with its own button (the page tells the window)
// until it is `dark`.
void switchTheme(bool dark) {
  ASSERT_TRUE(pump(pageReady));
  QWebEnginePage* page = S().webView->page();
  if (js(page, "document.documentElement.getAttribute('data-theme') === 'dark'").toBool() != dark) {
    js(page, "document.getElementById('themeBtn').click()");
  }
  ASSERT_TRUE(pump([&] { return S().dark() == dark; })) << "the window was not told";
}

// Whether the detail page shows its item whole (no scrolling inside).
bool detailFits(DetailPanel* d) {
  return js(d->view()->page(),
            "(() => { const c = document.getElementById('card');"
            " return c.scrollHeight <= c.clientHeight && document.documentElement.scrollHeight <= window.innerHeight; })()")
      .toBool();
}

// In the light theme and the dark one: the toast's card and the detail
// panel are drawn in it; the panel takes the height its item needs (a
// picture, a long text) within the screen, and Esc closes it.
TEST(Screenshots, ToastAndDetailPanelInBothThemesFitAndCloseOnEsc) {
  resetItems();
  quietToasts();
  const std::string img = recvDir() + "/image/IMG_2024.png";
  writePNG(img, 640, 480);
  std::string longText;
  for (int i = 1; i <= 14; ++i) longText += "第 " + std::to_string(i) + " 行：今晚七点在门口见，带上钥匙\n";
  const std::string txt = recvDir() + "/text/文字_长.txt";
  writeText(txt, longText);
  const QRect vf = QGuiApplication::primaryScreen()->availableGeometry();
  for (bool dark : {false, true}) {
    const std::string theme = dark ? "dark" : "light";
    SCOPED_TRACE(theme);
    switchTheme(dark);
    notifyArrival("手机发来图片", "IMG_2024.png");
    ToastWindow* t = toastTitled("手机发来图片");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dark(), dark);
    QImage toast = screenshot(t->geometry(), "toast-" + theme + ".png");
    EXPECT_EQ(QColor(toast.pixel(20, 45)).name(), QColor::fromRgbF(0.769, 0.227, 0.169).name());
    const int cardLight = QColor(toast.pixel(t->width() - 20, t->height() - 6)).lightness();
    EXPECT_TRUE(dark ? cardLight < 80 : cardLight > 200) << cardLight;
    t->close();

    struct Item {
      std::string path, name, type, body, shot;
    };
    for (const Item& it : {Item{img, "IMG_2024.png", "image", "", "detail-image-" + theme + ".png"},
                           Item{txt, "文字_长.txt", "text", longText, "detail-text-" + theme + ".png"}}) {
      SCOPED_TRACE(it.name);
      gWorld->owned.records.setLastReceived(it.path, it.name, it.type, it.body);
      veltoShowDetail();
      DetailPanel* d = nullptr;
      ASSERT_TRUE(pump([&] { return (d = S().notices.detail()) && d->isVisible(); }));
      ASSERT_TRUE(pump([&] {
        return js(d->view()->page(), "document.body.innerText.includes('" + QString::fromStdString(it.name) + "') ||"
                                     " document.body.innerText.includes('第 14 行')")
            .toBool();
      }));
      ASSERT_TRUE(pump([&] { return d->fittedHeight() > 0 && d->height() == d->fittedHeight(); }));
      EXPECT_TRUE(pump([&] { return detailFits(d); })) << "an inner scrollbar at " << d->height();
      EXPECT_LE(d->height(), vf.height());
      EXPECT_TRUE(vf.contains(d->geometry())) << "off the screen";
      EXPECT_EQ(js(d->view()->page(), "document.documentElement.getAttribute('data-theme')").toString(),
                QString::fromStdString(theme));
      QImage shot = screenshot(d->geometry(), it.shot);
      const int paper = QColor(shot.pixel(4, shot.height() / 2)).lightness();
      EXPECT_TRUE(dark ? paper < 60 : paper > 200) << paper;
    }
    // Esc, as the display delivers it to the focused panel.
    DetailPanel* d = S().notices.detail();
    d->activateWindow();
    d->view()->setFocus();
    QPointer<DetailPanel> dp(d);
    QTest::keyClick(d->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(pump([&] { return dp.isNull(); })) << "Esc left the panel open";
    if (dp) dp->close();
  }
  switchTheme(false);
  resetItems();
}

TEST(Detail, AskingAgainReloadsTheOnePanelAndClosingBuildsANewOne) {
  // Both parts are needed: the path alone changes before the document has finished loading.
  auto detailLoaded = [](DetailPanel* d) {
    return d->view()->url().path() == "/detail" &&
           js(d->view()->page(), "document.readyState").toString() == "complete";
  };
  EXPECT_TRUE(call("POST", "/api/ui/detail").ok());
  DetailPanel* d = nullptr;
  ASSERT_TRUE(pump([&] { return (d = S().notices.detail()) && d->isVisible() && detailLoaded(d); }));
  // Marks this load; the variable vanishes when the document is replaced, which is how the reload
  // is noticed.
  js(d->view()->page(), "window.__mark = 7");
  veltoShowDetail();
  ASSERT_TRUE(pump([&] { return js(d->view()->page(), "window.__mark === undefined").toBool() && detailLoaded(d); }))
      << "a second request reloads the page";
  EXPECT_EQ(S().notices.detail(), d) << "one panel";
  int panels = 0;
  // The cast gives a pointer for panels alone, and the comparison adds 1 for each, hidden ones
  // included.
  for (QWidget* w : QApplication::topLevelWidgets()) panels += dynamic_cast<DetailPanel*>(w) != nullptr;
  EXPECT_EQ(panels, 1);

  QRect home = d->geometry();
  // Moved by 200 pixels first, so that a new panel opening at the old one's last position would be
  // noticed.
  d->move(home.topLeft() - QPoint(200, 0));
  QPointer<DetailPanel> old(d);
  d->close();
  // Closing must delete the panel, not merely hide it; otherwise the next request would bring the
  // moved one back.
  ASSERT_TRUE(pump([&] { return old.isNull() && S().notices.detail() == nullptr; }));
  veltoShowDetail();
  ASSERT_TRUE(pump([&] { return (d = S().notices.detail()) && d->isVisible(); }));
  EXPECT_EQ(d->geometry(), home) << "a new panel at the default place";
}

// ---- pickers through the routes

// What a picker says: its buttons and the first column of its file list
// (Qt's own word, from its translation).
struct PickerWords {
  QStringList buttons;
  QString nameColumn;
};

PickerWords wordsOf(QFileDialog* dlg) {
  PickerWords w;
  if (auto* box = dlg->findChild<QDialogButtonBox*>()) {
    for (QAbstractButton* b : box->buttons()) w.buttons << b->text();
  }
  if (auto* tree = dlg->findChild<QTreeView*>("treeView"); tree && tree->model()) {
    w.nameColumn = tree->model()->headerData(0, Qt::Horizontal).toString();
  }
  w.buttons.sort();
  return w;
}

TEST(Pickers, PickShareSendsTheChosenFilesAndCancellingSendsNone) {
  resetItems();
  const std::string dir = gWorld->home.root() + "/pick";
  writeText(dir + "/甲.txt", "a");
  writePNG(dir + "/乙.png");
  QFileDialog::FileMode mode{};
  QSize size;
  QString startDir;
  PickerWords words;
  AnswerLater<QFileDialog> pick([&](QFileDialog* dlg) {
    mode = dlg->fileMode();
    size = dlg->size();
    startDir = dlg->directory().absolutePath();
    words = wordsOf(dlg);
    dlg->setDirectory(QString::fromStdString(dir));
    // Typed into the name field: selectFile() leaves the field alone while
    // it has the focus, which depends on when the window manager gives it.
    auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromUtf8("\"甲.txt\" \"乙.png\""));
    static_cast<QDialog*>(dlg)->accept();
  });
  auto reply = callAsync("POST", "/api/ui/pick-share");
  ASSERT_TRUE(pump([&] { return pick.answered(); }));
  EXPECT_EQ(mode, QFileDialog::ExistingFiles);
  EXPECT_EQ(size, QSize(700, 500));
  // The first picker of the run opens in the home folder, in Chinese.
  EXPECT_EQ(startDir, QDir::homePath());
  EXPECT_EQ(words.buttons, (QStringList{QString::fromUtf8("取消"), QString::fromUtf8("打开")}));
  EXPECT_EQ(words.nameColumn, QString::fromUtf8("名称"));
  ASSERT_EQ(reply.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(json::parse(reply.get().body), json({{"ok", true}, {"count", 2}}));
  EXPECT_EQ(namesIn(shareDir()), (std::vector<std::string>{"乙.png", "甲.txt"}));
  EXPECT_EQ(getUIHint(), "已发给手机");

  QString filter;
  AnswerLater<QFileDialog> cancel([&](QFileDialog* dlg) {
    filter = dlg->nameFilters().join(' ');
    startDir = dlg->directory().absolutePath();
    static_cast<QDialog*>(dlg)->reject();
  });
  auto images = callAsync("POST", "/api/ui/pick-images");
  ASSERT_TRUE(pump([&] { return cancel.answered(); }));
  for (const char* ext : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.heic", "*.heif", "*.bmp", "*.tif",
                          "*.tiff"}) {
    EXPECT_TRUE(filter.contains(ext)) << ext;
  }
  EXPECT_FALSE(filter.contains("*.txt"));
  EXPECT_EQ(startDir, QString::fromStdString(dir)) << "the next picker opens where the last files were chosen";
  ASSERT_EQ(images.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(json::parse(images.get().body), json({{"ok", false}, {"count", 0}}));
  resetItems();
}

TEST(Pickers, PickRecvDirStoresTheChosenFolder) {
  const std::string before = recvDir();
  const std::string chosen = gWorld->home.root() + "/新的接收目录";
  fs::create_directories(chosen);
  S().win->hide();
  auto reply = callAsync("POST", "/api/ui/pick-recv-dir");
  QFileDialog* dlg = nullptr;
  ASSERT_TRUE(pump([&] { return (dlg = visibleTop<QFileDialog>()) != nullptr; }));
  EXPECT_EQ(dlg->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(dlg->size(), QSize(700, 500));
  // It opens in the receive folder, in Chinese.
  EXPECT_EQ(dlg->directory().absolutePath(), QString::fromStdString(before));
  EXPECT_EQ(wordsOf(dlg).buttons, (QStringList{QString::fromUtf8("取消"), QString::fromUtf8("选择")}));
  screenshot(dlg->geometry(), "picker-folder.png");
  EXPECT_TRUE(S().win->isVisible()) << "the window comes forward with its dialog";
  // Inside the folder with nothing selected, the dialog answers the folder.
  dlg->setDirectory(QString::fromStdString(chosen));
  static_cast<QDialog*>(dlg)->accept();
  ASSERT_EQ(reply.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(json::parse(reply.get().body), json({{"ok", true}, {"path", chosen}}));
  EXPECT_EQ(recvDir(), chosen);
  EXPECT_EQ(getUIHint(), "接收目录已改为 " + chosen);
  EXPECT_TRUE(setRecvDir(before).ok());
}

// ---- the native fallback window

TEST(Fallback, RowsFormatByKindAndTime) {
  const std::string rdir = "/r", tdir = "/t";
  struct Case {
    FileInfo row;
    bool received;
    std::string want;
  };
  // The text depends on the local time zone, so it is computed instead of written out; below, just
  // its length of 11 characters is checked.
  const std::string when = fmtMtime(1700000000);
  // Received rows carry a kind label and sent rows don't. A preview takes the place of the name,
  // trimmed ("  你好  " becomes 「你好」) and cut to 40 characters with an ellipsis, as the row of 45
  // shows. A time of 0 leaves the time blank but keeps the four spaces before it.
  const Case cases[] = {
      {{"IMG_1.png", 10, 1700000000, "image", "", {}}, true, "图片 · IMG_1.png    " + when},
      {{"a.bin", 10, 0, "", "", {}}, true, "文件 · a.bin    "},
      {{"x.txt", 5, 1700000000, "text", "  你好  ", {}}, true, "「你好」    " + when},
      {{"note_1.md", 5, 1700000000, "file", "", {}}, true, "文件 · note_1.md    " + when},
      {{"共享.zip", 5, 1700000000, "", "", {}}, false, "共享.zip    " + when},
      {{"文字_1.txt", 5, 0, "", std::string(45, 'y'), {}}, false, "「" + std::string(40, 'y') + "…」    "},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFileRow(c.row, c.received, rdir, tdir), c.want) << c.row.name;
  EXPECT_EQ(fmtMtime(0), "");
  EXPECT_EQ(when.size(), std::string("11-14 22:13").size());

  EXPECT_EQ(veltoThemeColor("primary"), QColor(220, 107, 90, 255));
  EXPECT_EQ(veltoThemeColor("hover"), QColor(220, 107, 90, 34));
  EXPECT_EQ(veltoThemeSize("text"), 14);
  EXPECT_EQ(veltoThemeColor("scrollBar"), std::nullopt);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(245, 243, 240));
}

TEST(Fallback, ListsFollowTheFoldersAndTheLastItem) {
  resetItems();
  FallbackView* v = S().native;
  ASSERT_TRUE(settle([&] { v->reload(); }));
  EXPECT_TRUE(v->sharedList->isHidden());
  EXPECT_FALSE(v->shareEmpty->isHidden());
  EXPECT_EQ(v->shareEmpty->text(), QString::fromUtf8("还没有要发的内容。点「发文字」。"));
  EXPECT_EQ(v->recvEmpty->text(), QString::fromUtf8("手机发来的文字会出现在这里。"));
  EXPECT_TRUE(v->latestBox->isHidden());

  // Without a selection the row actions only say so.
  ASSERT_TRUE(settle([&] { v->deleteSelectedShared(); }));
  EXPECT_EQ(getUIHint(), "请先选中要删除的内容");
  EXPECT_EQ(visibleTop<QMessageBox>(), nullptr);
  EXPECT_EQ(v->hint->text(), QString::fromUtf8("请先选中要删除的内容"));

  ASSERT_TRUE(gWorld->owned.send.shareText("给手机的一段话").ok());
  const std::string img = recvDir() + "/image/photo.png";
  writePNG(img);
  const std::string webp = recvDir() + "/image/pic.webp";
  writeText(webp, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  gWorld->owned.records.setLastReceived(img, "photo.png", "image", "");
  // The listener reloads the window on the change signal.
  ASSERT_TRUE(pump([&] { return v->sharedList->count() == 1 && v->recvList->count() == 2; }));
  EXPECT_TRUE(v->shareEmpty->isHidden());
  EXPECT_TRUE(v->sharedList->item(0)->text().startsWith(QString::fromUtf8("「给手机的一段话」    ")));
  EXPECT_EQ(v->recvSel, 0) << "the newest received row is selected";
  EXPECT_FALSE(v->latestBox->isHidden());
  EXPECT_NE(v->latestBox->findChild<QLabel*>("latestImage"), nullptr);
  EXPECT_TRUE(canPreviewImage(img));
  EXPECT_FALSE(canPreviewImage(webp));

  ASSERT_TRUE(settle([&] { v->copySelectedText(); }));
  EXPECT_EQ(getUIHint(), "请先选中一条文字");
  setUIHint("");
  ASSERT_TRUE(settle([&] { v->reloadStatus(); }));
  EXPECT_EQ(v->hint->text(), QString::fromUtf8("电脑发文字后，手机开着 App 会自动跳到「接收」。"));
  EXPECT_EQ(v->meta->text().toStdString(), computerName() + " · v4.0.1");

  // A received text: its card quotes it and "复制文字" copies it.
  const std::string txt = recvDir() + "/text/文字_1.txt";
  writeText(txt, "  手机说你好  ");
  gWorld->owned.records.setLastReceived(txt, "文字_1.txt", "text", "");
  ASSERT_TRUE(pump([&] { return v->recvList->count() == 3; }));
  bool quoted = false;
  for (QLabel* l : v->latestBox->findChildren<QLabel*>()) quoted |= l->text() == QString::fromUtf8("「手机说你好」");
  EXPECT_TRUE(quoted);
  v->recvSel = -1;
  ASSERT_TRUE(settle([&] { v->copySelectedText(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("  手机说你好  "));
  EXPECT_EQ(getUIHint(), "已复制：「手机说你好」");
  resetItems();
}

TEST(Fallback, LaunchAtLoginCheckBoxWritesTheEntry) {
  FallbackView* v = S().native;
  ASSERT_FALSE(platform::autoStartEnabled());
  v->autoCheck->setChecked(true);
  EXPECT_TRUE(platform::autoStartEnabled());
  EXPECT_EQ(getUIHint(), "维托速递 · 已开启开机自启动");
  if (S().tray.trayAuto) {
    EXPECT_TRUE(S().tray.trayAuto->isChecked());
  }
  v->autoCheck->setChecked(false);
  EXPECT_FALSE(platform::autoStartEnabled());
  // The program's own setting of the box runs no action.
  setUIHint("");
  ASSERT_TRUE(platform::setAutoStart(true).ok());
  ASSERT_TRUE(settle([&] { v->reloadStatus(); }));
  EXPECT_TRUE(v->autoCheck->isChecked());
  EXPECT_EQ(getUIHint(), "");
  ASSERT_TRUE(platform::setAutoStart(false).ok());
  ASSERT_TRUE(settle([&] { v->reloadStatus(); }));
  EXPECT_FALSE(v->autoCheck->isChecked());
}

// The view reads on a worker: while a read is held (here in the address
// lookup, which comes after the listings) the UI thread goes on and nothing
// is drawn, and a reload asked for after a change made meanwhile ends with
// that change drawn. The files are put there by hand, so that nothing else
// (the page) is told of them and reads too.
TEST(Fallback, ReadsRunOffTheUIThreadAndTheLastChangeIsDrawn) {
  resetItems();
  FallbackView* v = S().native;
  ASSERT_TRUE(settle([&] { v->reload(); }));
  const std::thread::id ui = std::this_thread::get_id();
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> onUI{false}, gaveUp{false};
  // Held until let go, or for 3 s where the UI thread holds the read and
  // nobody can let it go.
  setLocalIPProvider(
      [=, &calls, &onUI, &gaveUp] {
        if (std::this_thread::get_id() == ui) onUI = true;
        ++calls;
        if (released.wait_for(3s) != std::future_status::ready) gaveUp = true;
        return std::string("10.9.8.7");
      },
      0ms);

  writeText(shareDir() + "/第一段.txt", "一");
  v->reload();
  EXPECT_FALSE(gaveUp) << "the reload held the UI thread until the read ended";
  EXPECT_FALSE(v->idle());
  EXPECT_TRUE(pump([&] { return calls > 0; })) << "the read reached the address lookup";
  EXPECT_TRUE(v->sharedList->isHidden()) << "nothing is drawn before the read ends";
  writeText(shareDir() + "/第二段.txt", "二");
  v->reload();
  letGo.set_value();
  EXPECT_TRUE(settle());
  EXPECT_FALSE(onUI) << "a read ran on the UI thread";
  EXPECT_FALSE(gaveUp);
  EXPECT_EQ(v->sharedList->count(), 2);
  EXPECT_FALSE(v->sharedList->isHidden());
  EXPECT_EQ(v->addr->text(), QString::fromUtf8("http://10.9.8.7:8899"));

  setLocalIPProvider({});
  resetItems();
  ASSERT_TRUE(settle([&] { v->reload(); }));
  EXPECT_EQ(v->addr->text(), QString::fromUtf8("http://127.0.0.1:8899"));
}

// ---- tray (with a tray host) and its absence

bool trayExpected() {
  const char* t = std::getenv("VELTOSEND_SHELL_TRAY");
  // Just the exact value "1" counts; unset means no tray host.
  return t && std::string(t) == "1";
}

TEST(Tray, MenuEntriesToggleAndLeftClick) {
  ASSERT_TRUE(trayExpected()) << "the runner runs this pass with a tray host";
  ASSERT_TRUE(pump([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  QMenu* m = S().tray.menu();
  ASSERT_NE(m, nullptr);
  QStringList entries;
  for (QAction* a : m->actions()) entries << (a->isSeparator() ? QString("-") : a->text());
  EXPECT_EQ(entries.join('|'), QString::fromUtf8("打开主窗口|打开接收文件夹|-|检查更新|开机自启动|-|退出"));
  EXPECT_EQ(m->title(), QString::fromUtf8("维托速递"));
  ASSERT_FALSE(S().tray.trayAuto->isChecked());

  // The menu is replaced after a toggle, and the QPointer shows that the old one was deleted. Its
  // actions go with it, so trayAuto is fetched anew for each check.
  QPointer<QMenu> before(m);
  S().tray.trayAuto->trigger();
  ASSERT_TRUE(pump([&] { return before.isNull() && S().tray.trayAuto->isChecked(); })) << "the menu is built again";
  EXPECT_TRUE(platform::autoStartEnabled());
  EXPECT_EQ(getUIHint(), "已开启开机自启动");
  // The change has to reach the fallback window's box as well, since both show the same entry.
  EXPECT_TRUE(pump([] { return S().native->autoCheck->isChecked(); }));
  S().tray.trayAuto->trigger();
  ASSERT_TRUE(pump([] { return !S().tray.trayAuto->isChecked() && !platform::autoStartEnabled(); }));
  EXPECT_EQ(getUIHint(), "已关闭开机自启动");

  S().win->hide();
  // Emitting the signal stands in for a left click on the icon, which a test can't make on the
  // tray host.
  emit S().tray.icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(pump([] { return S().win->isVisible(); }));
  S().win->hide();
  // The first entry is 打开主窗口, as the list above shows.
  S().tray.menu()->actions().first()->trigger();
  EXPECT_TRUE(pump([] { return S().win->isVisible(); }));
}

TEST(NoTray, ClosingTellsOnceHowToReopenTheWindow) {
  ASSERT_FALSE(trayExpected()) << "the runner runs this pass without a tray host";
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  S().win->close();
  ASSERT_TRUE(pump([] { return !S().win->isVisible(); }));
  EXPECT_NE(getUIHint().find("再次启动维托速递"), std::string::npos) << getUIHint();
  ASSERT_TRUE(pump([] { return S().notices.currentToast() != nullptr; }));
  EXPECT_EQ(S().notices.currentToast()->title(), QString::fromUtf8("窗口已隐藏"));
  EXPECT_EQ(S().notices.currentToast()->body(), QString::fromUtf8("再次启动维托速递或从应用菜单打开即可重新显示"));
  EXPECT_EQ(S().notices.currentToast()->invitation(), QString());
  QLabel* body = S().notices.currentToast()->bodyLabel();
  EXPECT_GE(body->height(), body->heightForWidth(body->width())) << "cut off";
  screenshot(S().notices.currentToast()->geometry(), "toast-notray.png");
  setUIHint("");
  S().win->show();
  S().win->close();
  EXPECT_EQ(getUIHint(), "") << "said once";
  S().win->show();
  ASSERT_TRUE(pump([] { return S().win->isVisible(); }));
}

// ---- screenshots (looked at by a person)

TEST(Screenshots, WindowLightAndDarkToastDetailAndFallback) {
  resetItems();
  ASSERT_TRUE(gWorld->owned.send.shareText("今晚七点在门口见").ok());
  const std::string img = recvDir() + "/image/IMG_2024.png";
  writePNG(img, 640, 480);
  gWorld->owned.records.setLastReceived(img, "IMG_2024.png", "image", "");
  S().showSequence();
  ASSERT_TRUE(pump(pageReady));
  QWebEnginePage* page = S().webView->page();
  ASSERT_TRUE(pump([&] { return js(page, "document.body.innerText.includes('IMG_2024')").toBool(); }));
  QRect win = S().win->geometry();
  // The page's own theme button, as the user switches.
  ASSERT_NE(js(page, "document.documentElement.getAttribute('data-theme')").toString(), QString("dark"));
  QImage light = screenshot(win, "window-light.png");
  js(page, "document.getElementById('themeBtn').click()");
  EXPECT_EQ(js(page, "document.documentElement.getAttribute('data-theme')").toString(), QString("dark"));
  // Each switch is written to the program's file as well.
  EXPECT_TRUE(pump([] { return pageTheme() == "dark"; }));
  screenshot(win, "window-dark.png", &light);
  js(page, "document.getElementById('themeBtn').click()");
  EXPECT_TRUE(pump([] { return pageTheme() == "light"; }));

  veltoShowToast("收到图片", "IMG_2024.png");
  // Shown, at its own size.
  ASSERT_TRUE(pump([] {
    auto* t = S().notices.currentToast();
    return t && t->isVisible() && t->width() < 600 && t->height() < 300;
  }));
  // The card as it draws itself (a grab of the screen at its place came back
  // with another part of the screen here, after the window's theme had been
  // switched twice; the toast tests grab it from the screen).
  QImage toast = S().notices.currentToast()->grab().toImage();
  EXPECT_TRUE(toast.save(QString::fromStdString(artifactsDir() + "/toast.png"), "PNG"));
  // The card's badge is drawn in its red.
  EXPECT_EQ(QColor(toast.pixel(20, 45)).name(), QColor::fromRgbF(0.769, 0.227, 0.169).name());

  veltoShowDetail();
  DetailPanel* d = nullptr;
  ASSERT_TRUE(pump([&] { return (d = S().notices.detail()) && d->isVisible(); }));
  ASSERT_TRUE(pump([&] { return js(d->view()->page(), "document.body.innerText.includes('IMG_2024')").toBool(); }));
  if (S().notices.currentToast()) S().notices.currentToast()->close();
  screenshot(d->geometry(), "detail.png");
  d->close();

  // The fallback window, as it shows while no web view covers it.
  S().webView->hide();
  S().native->show();
  ASSERT_TRUE(settle([] { S().native->reload(); }));
  QImage fallback = screenshot(win, "fallback.png");
  EXPECT_EQ(QColor(fallback.pixel(3, win.height() / 2)).name(), QColor(245, 243, 240).name());
  EXPECT_TRUE(S().attachWebUI());
  EXPECT_FALSE(S().native->isVisible());
  resetItems();
}

// ---- quitting (last: it ends the application's loop)

// "退出" (and SIGTERM, which asks the same) ends the loop with the window
// open, without asking the window to close: the window answers a close by
// hiding itself and refusing it, which can hold the quit back for good.
TEST(Quit, EndsTheLoopWithoutClosingTheWindow) {
  S().win->show();
  ASSERT_TRUE(pump([] { return S().win->isVisible(); }));
  QTimer::singleShot(0, [] { S().quitProgram(); });
  // Ends the loop where the quit was dropped.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(S().win->isVisible()) << "the quit went through the window's close";
}

}  // namespace
}  // namespace vs::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vs::shell::prepareWebEngineEnvironment();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  vs::shell::quietWebEngineLog();
  vs::shell::setUpApplication();
  ::testing::AddGlobalTestEnvironment(new vs::shell::ShellEnvironment);
  int status = RUN_ALL_TESTS();
  // As the program does: the serving threads and the web engine are not
  // taken down one by one.
  std::fflush(stdout);
  _exit(status);
}
