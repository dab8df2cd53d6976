// runUI and the shell's record: the main window with its web view, the
// listener that turns the program's signals into UI work, the hooks through
// which the lower layers reach the desktop, and the way items dropped or
// chosen in the toolkit are sent.
#include "shell/shell.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebEngineHttpRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdio>
#include <cstdlib>

#include "core/bytestream.h"
#include "core/config.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "shell/shell_internal.h"
#include "webui/ui_api.h"

namespace vs::shell {

namespace {

// Read by the threads that show toasts and panels; those post to the shell
// under gPostMu, which the shell's destructor takes once it has cleared the
// pointer, so that no post reaches a shell on its way out.
std::atomic<Shell*> gMainUI{nullptr};
std::mutex gPostMu;

// A toolkit device read as the program's byte stream.
class DeviceStream final : public ByteStream {
 public:
  explicit DeviceStream(QIODevice& dev) : dev_(dev) {}
  long long read(char* buf, std::size_t n) override {
    qint64 r = dev_.read(buf, static_cast<qint64>(n));
    if (r < 0) err_ = dev_.errorString().toStdString();
    return r;
  }
  std::string error() const override { return err_; }

 private:
  QIODevice& dev_;
  std::string err_;
};

QIcon appIcon() {
  QPixmap pm;
  auto bytes = iconBytes();
  pm.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()), "PNG");
  return QIcon(pm);
}

}  // namespace

Shell* mainUI() { return gMainUI; }

void postToMainUI(std::function<void(Shell&)> fn) {
  std::lock_guard lk(gPostMu);
  if (Shell* s = gMainUI) s->post([s, fn = std::move(fn)] { fn(*s); });
}

void ShellDesktop::toast(const std::string& title, const std::string& text) {
  veltoShowToast(title.c_str(), text.c_str());
}

void ShellDesktop::arrivalToast(const std::string& title, const std::string& text) {
  veltoShowArrivalToast(title.c_str(), text.c_str());
}

void ShellDesktop::pageShown(bool dark) {
  postToMainUI([dark](Shell& s) { s.pageDrawn(dark); });
}

void ShellDesktop::copyToClipboard(const std::string& text) {
  // Set on the UI thread; the caller waits until it is there, unless the
  // loop ended first (the program is going): then nothing sets it. A caller
  // on the UI thread sets it at once (a post would wait for itself).
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    return;
  }
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  postToMainUI([text, ran](Shell&) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    ran->set_value();
  });
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (ending) return;
  }
}

void ShellDesktop::showDetail() { veltoShowDetail(); }
void ShellDesktop::showWindow() {
  postToMainUI([](Shell& s) { s.requestShow(); });
}
void ShellDesktop::refresh() {
  std::lock_guard lk(gPostMu);
  if (Shell* s = gMainUI) s->requestReload();
}
void ShellDesktop::quit() {
  postToMainUI([](Shell& s) { s.quitProgram(); });
}
bool ShellDesktop::hasWindow() { return mainUI() != nullptr; }
void ShellDesktop::pickFolder(std::function<void(const std::string&)> done) {
  postToMainUI([done = std::move(done)](Shell& s) { s.pickFolder(done); });
}
void ShellDesktop::pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) {
  postToMainUI([imagesOnly, done = std::move(done)](Shell&) { done(pickNativeFiles(imagesOnly).first); });
}

void prepareWebEngineEnvironment() {
  // The window shows one light page: Qt Quick's software renderer draws the
  // web view without loading a GL driver (tens of MiB less per process and a
  // faster first paint); a user's own choice of backend stays.
  ::setenv("QT_QUICK_BACKEND", "software", 0);
  std::string flags;
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = old;
  const std::string given = flags;
  auto add = [&flags](const char* flag) {
    if (flags.find(flag) != std::string::npos) return;
    if (!flags.empty()) flags += ' ';
    flags += flag;
  };
  // The web engine's own log (Chromium's lines on stderr, the toolkit's
  // dump of the engine's set-up, the page's console) stays out of the
  // program's output, unless the user asked for a log of it.
  if (given.find("--enable-logging") == std::string::npos && given.find("--log-level") == std::string::npos) {
    add("--disable-logging");
    add("--log-level=3");
  }
  if (::geteuid() == 0) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    add("--no-sandbox");
  }
  if (flags != given) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

void quietWebEngineLog() {
  // The toolkit reads QT_LOGGING_RULES when its logging first starts, which
  // may be before the program runs: the rules are set here instead, unless
  // the user gave rules of their own.
  if (!qEnvironmentVariableIsEmpty("QT_LOGGING_RULES")) return;
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false\ndefault.info=false\njs=false"));
}

Shell::Shell(QApplication& app, WebServices& services, ShellOptions options)
    : a(&app), tray(*this), notices(*this), services_(services), options_(std::move(options)) {
  // runUI's steps 2 to 6: theme, icon, the main window and the tree in it.
  applyVeltoTheme(app);
  QApplication::setWindowIcon(appIcon());
  profile = makeProfile(this);
  syncPageTheme();

  win = new MainWindow(*this);
  win->setWindowTitle(QString::fromUtf8("维托速递"));
  win->setWindowIcon(appIcon());
  win->resize(1080, 820);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect avail = screen->availableGeometry();
    win->move(avail.center() - QPoint(1080 / 2, 820 / 2));
  }
  gMainUI = this;

  native = new FallbackView(*this);
  native->setParent(win->host());
  native->setGeometry(win->host()->rect());
  // Drawn in the toolkit's light theme whatever the page's; shown only when
  // the page cannot be.
  native->setPalette(QApplication::palette());
  native->setAutoFillBackground(true);
  native->hide();
  native->reload();
  // Until the page has drawn, the window shows the page's background, in
  // the page's last theme.
  dark_ = rememberedDarkTheme();
  cover_ = new QWidget(win->host());
  cover_->setAutoFillBackground(true);
  cover_->setGeometry(win->host()->rect());
  applyWindowTheme();

  // What the program asks of the desktop now comes here.
  desktop_ = std::make_shared<ShellDesktop>();
  services_.desktop.attach(desktop_);
}

Shell::~Shell() {
  // The loop has ended: the program's calls go to the headless desktop, a
  // clipboard copy waiting for the loop gives up, and toasts asked for from
  // now on find no shell.
  services_.desktop.detach(desktop_.get());
  desktop_->ending = true;
  Shell* self = this;
  gMainUI.compare_exchange_strong(self, nullptr);
  { std::lock_guard lk(gPostMu); }
  work_.close();
  delete win;
}

void Shell::requestReload() {
  // A reload still waiting to run takes the next change with it.
  if (refreshPosted_.exchange(true)) return;
  post([this] {
    refreshPosted_ = false;
    syncPageTheme();
    native->reload();
  });
}

void Shell::syncPageTheme() {
  std::string theme = pageTheme();
  if (theme.empty() || theme == scriptTheme_) return;
  scriptTheme_ = theme;
  QWebEngineScriptCollection* scripts = profile->scripts();
  for (const QWebEngineScript& old : scripts->find(QStringLiteral("velto-theme"))) scripts->remove(old);
  QWebEngineScript s;
  s.setName(QStringLiteral("velto-theme"));
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  s.setSourceCode(QStringLiteral("try { localStorage.setItem('velto_theme', '%1'); } catch (e) { /* no storage */ }")
                      .arg(QString::fromStdString(theme)));
  scripts->insert(s);
}

void Shell::requestShow() {
  if (showPosted_.exchange(true)) return;
  post([this] {
    showPosted_ = false;
    showSequence();
  });
}

void Shell::pickFolder(std::function<void(const std::string&)> done) {
  QFileDialog* dlg = newFolderPicker(win, QString::fromUtf8("选择接收目录")).release();
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QFileDialog::finished, dlg, [dlg, done = std::move(done)](int result) {
    QStringList chosen = dlg->selectedFiles();
    done(result == QDialog::Accepted && !chosen.isEmpty() ? chosen.first().toStdString() : std::string());
  });
  win->show();
  win->raise();
  // Over its window, where no window manager keeps a dialog above it.
  dlg->open();
  dlg->raise();
  dlg->activateWindow();
}

void Shell::start() {
  tray.setupTray();
  startStatusTicker();
  // Two attach attempts; a show request tries again after that.
  QTimer::singleShot(100, this, [this] {
    if (!attachWebUI()) QTimer::singleShot(500, this, [this] { attachWebUI(); });
  });
  if (options_.startHidden && QSystemTrayIcon::isSystemTrayAvailable()) {
    // Into the tray: the native window exists (the page is attached and
    // loads meanwhile), but it is not mapped until the tray or a show
    // request brings it.
    win->winId();
    return;
  }
  win->show();
}

void Shell::startStatusTicker() {
  // The status line follows the clock and the launch agent.
  auto* ticker = new QTimer(this);
  ticker->setInterval(5000);
  connect(ticker, &QTimer::timeout, this, [this] { native->reloadStatus(); });
  ticker->start();
}

void Shell::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

QUrl Shell::url(const char* path) const { return QUrl(QString::fromStdString(options_.baseURL + path)); }

bool Shell::attachWebUI() {
  if (!win->windowHandle()) {
    showFallback();
    return false;
  }
  ContentHost* host = win->host();
  if (!webView) {
    webView = new QWebEngineView(host);
    webView->setPage(new WebPage(profile, webView));
    webView->page()->setBackgroundColor(pageBackground(dark_));
    connect(webView, &QWebEngineView::loadFinished, this, [this](bool ok) { pageLoaded(ok); });
    webView->setGeometry(host->rect());
    // Shown (so the page draws) beneath the cover until it has drawn.
    webView->show();
    cover_->raise();
    loadPage();
    return true;
  }
  webView->setGeometry(host->rect());
  if (webShown_) {
    showWeb();
  } else if (loadFailed_) {
    // The fallback stands in meanwhile; the page is asked for again.
    loadPage();
  }
  return true;
}

void Shell::loadPage() {
  loadFailed_ = false;
  const int load = ++loads_;
  QUrl u = url("/ui");
  u.setQuery(QStringLiteral("theme=") + (dark_ ? "dark" : "light"));
  QWebEngineHttpRequest req(u);
  req.setHeader("Cache-Control", "no-cache");
  webView->load(req);
  // A page that neither draws nor fails within the request's time: the
  // fallback view stands in.
  QTimer::singleShot(20000, this, [this, load] {
    if (load == loads_ && !webShown_) showFallback();
  });
}

void Shell::pageLoaded(bool ok) {
  if (!ok) {
    loadFailed_ = true;
    if (!webShown_) showFallback();
    return;
  }
  // The page says when it has drawn; one that cannot say (its report was
  // refused) is shown once it must have: it shows itself within 3 s.
  const int load = loads_;
  QTimer::singleShot(3500, this, [this, load] {
    if (load == loads_ && !webShown_ && !loadFailed_) showWeb();
  });
}

void Shell::pageDrawn(bool dark) {
  if (dark != dark_) {
    dark_ = dark;
    applyWindowTheme();
    notices.themeChanged();
    work_.run([dark] { rememberDarkTheme(dark); });
  }
  if (webView && !webShown_) showWeb();
}

void Shell::showWeb() {
  webShown_ = true;
  loadFailed_ = false;
  ContentHost* host = win->host();
  webView->setGeometry(host->rect());
  for (QObject* o : host->children()) {
    if (auto* w = qobject_cast<QWidget*>(o); w && w != webView) w->hide();
  }
  webView->show();
  webView->raise();
}

void Shell::showFallback() {
  native->setGeometry(win->host()->rect());
  native->show();
  native->raise();
  cover_->hide();
}

void Shell::applyWindowTheme() {
  const QColor bg = pageBackground(dark_);
  for (QWidget* w : {static_cast<QWidget*>(win), static_cast<QWidget*>(win->host()), cover_}) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, bg);
    w->setPalette(p);
  }
  win->host()->setAutoFillBackground(true);
  if (webView) webView->page()->setBackgroundColor(bg);
}

void Shell::showReceivedList() {
  showSequence();
  if (webView && webShown_) {
    webView->page()->runJavaScript(
        QStringLiteral("document.getElementById('inbox') && document.getElementById('inbox').scrollIntoView()"));
  }
}

void Shell::showSequence() {
  native->reload();
  if (win->isMinimized()) win->showNormal();
  win->show();
  attachWebUI();
  win->raise();
  win->activateWindow();
}

void Shell::openWindowSequence() {
  if (win->isMinimized()) win->showNormal();
  win->show();
  win->raise();
  win->activateWindow();
}

void Shell::windowCloseRequested() {
  if (Error err = setSettingsOpen(native->settingsExpanded())) setUIHint("设置未能保存: " + err.message());
  win->hide();
  // Without a tray the user has no icon to come back through: say once how
  // the window returns.
  if (!QSystemTrayIcon::isSystemTrayAvailable() && !trayNoticeGiven) {
    trayNoticeGiven = true;
    notify("窗口已隐藏", "再次启动维托速递或从应用菜单打开即可重新显示");
  }
}

void Shell::handleDrop(const QList<QUrl>& urls) {
  // Sent one after the other on a worker: opening a file and pushing it to
  // a peer can take as long as the disk and the far side do, and the window
  // keeps drawing meanwhile.
  work_.run([this, urls] {
    for (const QUrl& u : urls) {
      Error err = shareFromURI(u);
      if (err) setUIHint("发给手机失败: " + err.message());
    }
    post([this] { native->reload(); });
  });
}

Error Shell::shareFromURI(const QUrl& uri) {
  if (uri.isEmpty()) return Error("没有选择文件");
  if (uri.isLocalFile()) {
    QString path = uri.toLocalFile();
    return services_.send.dispatchFile(path.toStdString(), QFileInfo(path).fileName().toStdString());
  }
  // Other schemes come through the toolkit's resource system (qrc:).
  QFile f(uri.scheme() == "qrc" ? ":" + uri.path() : uri.toString());
  if (!f.open(QIODevice::ReadOnly)) return Error(f.errorString().toStdString());
  DeviceStream in(f);
  Error err = services_.send.dispatchStream(uri.fileName().toStdString(), in, -1);
  f.close();
  return err;
}

void Shell::checkForUpdate() {
  // The same check the page's route starts, when there is an updater; it
  // runs on the updater's own task and returns at once.
  if (services_.updates.checkAndUpdate) services_.updates.checkAndUpdate();
}

void Shell::quitProgram() {
  if (options_.beforeQuit) options_.beforeQuit();
  // runUI returns and the program shuts down through its destructors.
  // exit(), not quit(): quit() first asks every window to close, and the
  // main window answers a close by hiding itself and refusing it, so the
  // request would be dropped (and a window without a tray would say how it
  // comes back).
  QCoreApplication::exit(0);
}

void setUpApplication() {
  // The window's X11 class is the application name ("VeltoSend", the
  // launcher's StartupWMClass); the desktop file name ties the window to the
  // launcher where the compositor asks for it.
  QApplication::setApplicationName("VeltoSend");
  QGuiApplication::setDesktopFileName("com.velto.send.app");
  // The window's close only hides it; the tray's "退出" ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  installQtTranslations();
}

int runUI(int& argc, char** argv, WebServices& services, const ShellOptions& options) {
  prepareWebEngineEnvironment();
  // Start-up chose the shell because DISPLAY is set; the toast's and the
  // panel's places need X (a Wayland compositor places windows itself).
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  quietWebEngineLog();
  setUpApplication();
  Shell shell(app, services, options);
  shell.start();
  return app.exec();
}

void showStartWarning(int& argc, char** argv, const std::string& title, const std::string& text) {
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  QApplication app(argc, argv);
  setUpApplication();
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace vs::shell
