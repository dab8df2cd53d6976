// The shell's parts, as the shell itself and its tests see them. Everything
// here lives on the UI thread unless a comment says otherwise.
#pragma once
#include <QColor>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "platform/desktop.h"
#include "shell/shell.h"
#include "store/share.h"
#include "webui/services.h"

class QAction;
class QApplication;
class QCheckBox;
class QListWidget;
class QMenu;
class QSplitter;
class QSystemTrayIcon;
class QToolButton;
class QVBoxLayout;
class QWebEngineProfile;
class QWebEngineView;

namespace vs::shell {

class Shell;
class ShellDesktop;

// ---- theme

// The program's colours by name (the same in light and dark); nothing for a
// name the default theme answers.
std::optional<QColor> veltoThemeColor(const std::string& name);
// The program's sizes by name, in pixels; nothing for other names.
std::optional<int> veltoThemeSize(const std::string& name);
// Palette, font and stylesheet of every widget and dialog the toolkit draws.
void applyVeltoTheme(QApplication& app);
// The main page's background in its light or dark theme: the window shows
// it until the page has drawn.
QColor pageBackground(bool dark);
// The page's last theme as the window remembers it for the next start
// (beside the page's own storage), and remembering it. Nothing remembered
// reads as light, the page's own default.
bool rememberedDarkTheme();
void rememberDarkTheme(bool dark);

// ---- main window

// The window's content: the native widget tree and, once attached, the web
// view over it, each covering the whole area.
class ContentHost : public QWidget {
 public:
  explicit ContentHost(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* e) override;
};

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(Shell& shell);
  ContentHost* host() const { return host_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  Shell& shell_;
  ContentHost* host_;
};

// The page inside both web views: the dialogs a browser would show.
class WebPage : public QWebEnginePage {
 public:
  WebPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList& mimeTypes) override;
  void javaScriptAlert(const QUrl& origin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& msg) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& defaultValue, QString* result) override;
};

// The web views' profile: local storage kept between runs, downloads saved
// into the Downloads folder with a hint.
QWebEngineProfile* makeProfile(QObject* parent);

// Where a download of the page is saved: `name` in `dir`, with " (n)" before
// the extension while that name is taken.
QString freeDownloadPath(const QString& dir, const QString& name);

// ---- native fallback window

// Everything the fallback view draws, gathered off the UI thread: the disk
// is read here, the widgets are filled from it on the UI thread.
struct FallbackSnapshot {
  // The listings and the last item too; otherwise the status line alone.
  bool full = false;
  Listing recv;
  Listing shared;
  std::string recvDir;
  std::string shareDir;
  LastRecvInfo last;
  // A text item's text, trimmed: the record's body, or its file's content
  // when the record carries none.
  std::string latestText;
  // An image item whose header the window decodes: its picture scaled to
  // the preview (a QImage: a QPixmap is made only on the UI thread).
  bool latestPreview = false;
  QImage latestImage;
  // The status line and the settings.
  std::string meta;
  std::string url;
  std::string dir;
  bool autoStart = false;
  std::string hint;
};

// Gathers the snapshot (any thread but the UI thread: it reads the disk).
FallbackSnapshot gatherFallbackSnapshot(WebServices& services, bool full);

class FallbackView : public QWidget {
 public:
  explicit FallbackView(Shell& shell);
  // Waits for the reads still running; their results are dropped.
  ~FallbackView() override;

  // Ask for the whole view (listings, last item, status) or the status line
  // alone to be read again, and return at once: the reads run on a worker
  // and their result is drawn on the UI thread. Requests made while a read
  // runs are served by one more read once it is drawn.
  void reload();
  void reloadStatus();
  // Sets the check box without running its change action.
  void syncAutoCheck(bool on);
  bool settingsExpanded() const;
  // How many snapshots have been drawn, and whether nothing is read or
  // waiting to be (tests wait on these).
  int snapshotsApplied() const { return applied_; }
  bool idle() const { return !gathering_ && !wanted_ && copying_ == 0; }

  // Actions of the buttons.
  void pickShareFiles();
  void sendShareText();
  void deleteSelectedShared();
  void copySelectedText();
  void pickRecvDir();
  void checkForUpdate();
  std::optional<std::string> selectedSharedPath() const;
  std::optional<std::string> selectedRecvPath() const;

  // The widgets of the record, reachable for the shell and its tests.
  QLabel* meta = nullptr;
  QLabel* addr = nullptr;
  QLabel* hint = nullptr;
  QLabel* dirLabel = nullptr;
  QWidget* latestBox = nullptr;
  QCheckBox* autoCheck = nullptr;
  QToolButton* settingsHeader = nullptr;
  QWidget* settingsBody = nullptr;
  QSplitter* split = nullptr;
  QListWidget* recvList = nullptr;
  QListWidget* sharedList = nullptr;
  QLabel* shareEmpty = nullptr;
  QLabel* recvEmpty = nullptr;
  bool syncing = false;
  Listing recv;
  Listing shared;
  int recvSel = -1;
  int sharedSel = -1;

 private:
  // The parts of the window, each with its actions.
  void buildHeader(QVBoxLayout* root);
  void buildAddressRow(QVBoxLayout* root);
  void buildLatestBox(QVBoxLayout* root);
  QWidget* buildSharePart();
  QWidget* buildReceivedPart();
  void buildSettings(QVBoxLayout* root);
  void autoCheckChanged(bool on);
  void fillList(QListWidget* list, const Listing& rows, bool received, const FallbackSnapshot& s);
  // Starts a read of what was asked for; gathered() draws its result.
  void request(bool full);
  void startGather();
  void gathered(const FallbackSnapshot& s);
  // Widget work only.
  void apply(const FallbackSnapshot& s);
  void applyListings(const FallbackSnapshot& s);
  void refreshLatest(const FallbackSnapshot& s);
  QWidget* buildLatestPreview(const FallbackSnapshot& s);
  QWidget* buildLatestText(const std::string& path, const std::string& text);
  QWidget* latestThumb(const FallbackSnapshot& s);
  void copied(const std::optional<std::string>& content, const std::string& error);
  void showError(const QString& text);

  Shell& shell_;
  QVBoxLayout* latestLayout_ = nullptr;
  // UI thread only.
  bool gathering_ = false;  // a read runs
  bool wanted_ = false;     // asked for since that read started
  bool wantFull_ = false;   // ... and the whole view, not the status alone
  int copying_ = 0;         // copies of a text whose file is being read
  int applied_ = 0;
  // The reads; closed by the destructor, before the widgets go.
  TaskGroup work_;
};

// Whether the image's header decodes with the decoders the window carries
// (PNG, JPEG, GIF, BMP, TIFF, ICO): WebP and HEIC get the placeholder.
bool canPreviewImage(const std::string& path);

// A widget that renders its content and runs an action when clicked.
class TapArea : public QWidget {
 public:
  TapArea(QWidget* content, std::function<void()> onTap, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onTap_;
};

// ---- toasts and the detail panel

// What a toast leads to when clicked: nothing more (a notice, which the
// click only puts away), the detail panel (one item arrived) or the received
// list in the window (several arrived within one toast's time).
enum class ToastLead { Nothing, Detail, ReceivedList };

class ToastWindow : public QWidget {
 public:
  ToastWindow(const QString& title, const QString& body, ToastLead lead, bool dark, std::function<void()> onClick);
  QString title() const;
  QString body() const;
  // The invitation to click, when the toast has more to show ("" otherwise).
  QString invitation() const;
  ToastLead lead() const { return lead_; }
  bool dark() const { return dark_; }
  QLabel* bodyLabel() const { return body_; }

  // The card grows with its texts: they wrap, up to this height.
  static constexpr int kMinHeight = 90;
  static constexpr int kMaxHeight = 200;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QLabel* title_;
  QLabel* body_;
  QLabel* hint_ = nullptr;
  ToastLead lead_;
  bool dark_;
  std::function<void()> onClick_;
};

class DetailPanel : public QWidget {
 public:
  DetailPanel(QWebEngineProfile* profile, const QUrl& url, bool dark);
  // The page again, past any cache (in the theme given, when it changed).
  void load();
  void setDark(bool dark);
  QWebEngineView* view() const { return view_; }
  // The height the panel took for its content (tests), 0 before.
  int fittedHeight() const { return fitted_; }

 private:
  // Once the page has drawn its item: the height it needs, so the item
  // shows whole, within the screen's available height.
  void fitContent(int attempt);

  QWebEngineView* view_;
  QUrl url_;
  bool dark_;
  int fitted_ = 0;
  int generation_ = 0;
};

// At most one toast on screen and at most one detail panel.
class Notices {
 public:
  explicit Notices(Shell& shell) : shell_(shell) {}
  // A notice, or one item that arrived: several arrivals while the toast of
  // the first is still up make one toast with their count.
  void showToast(const QString& title, const QString& body, bool arrival = false);
  void toastClicked();
  void showDetail();
  // The theme changed: the detail panel follows (a toast goes soon anyway).
  void themeChanged();
  ToastWindow* currentToast() const { return toast_; }
  DetailPanel* detail() const { return detail_; }

  static constexpr int kToastMillis = 5000;

 private:
  Shell& shell_;
  QPointer<ToastWindow> toast_;
  QPointer<DetailPanel> detail_;
  // The arrivals the current toast counts, and their names.
  int arrivals_ = 0;
  QStringList arrivedNames_;
};

// True when an X11 compositing manager runs (translucent windows then show
// as such); false elsewhere.
bool compositorRunning();

// ---- tray

class Tray {
 public:
  explicit Tray(Shell& shell) : shell_(shell) {}
  ~Tray();
  void setupTray();
  void rebuildTray();
  void toggleAutoStart();
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  QAction* trayAuto = nullptr;

 private:
  Shell& shell_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

// ---- pickers

// Paths chosen in a modal file dialog; images only restricts the choice to
// the ten image extensions. The array and its strings are malloc'ed; free
// them with veltoFreePaths.
void veltoPickFiles(int imagesOnly, char*** paths, int* count);
void veltoFreePaths(char** paths, int count);
// The chosen paths (empty when cancelled) and whether a picker ran (always).
std::pair<std::vector<std::string>, bool> pickNativeFiles(bool imagesOnly);
// "*.png *.jpg ..." of the ten image extensions.
QString imageNameFilter();
// Qt's own texts in Chinese (qtbase_zh_CN), where installed; with the
// application object, before any window.
void installQtTranslations();
// The file pickers open where the last files of this run were chosen, else
// in the home folder; the folder picker in the receive folder. Both are the
// toolkit's own dialog (700 by 500) with Chinese buttons.
QString filePickerStartDir();
void rememberPickedFiles(const QStringList& paths);
std::unique_ptr<QFileDialog> newFilePicker(QWidget* parent, const QString& title, QFileDialog::FileMode mode);
std::unique_ptr<QFileDialog> newFolderPicker(QWidget* parent, const QString& title);

// ---- the shell: the uiState of the program

class Shell : public QObject {
 public:
  Shell(QApplication& app, WebServices& services, ShellOptions options);
  ~Shell() override;

  // Tray, listener, attach attempts, close and drop handling, then shows the
  // window (runUI's steps after the window exists).
  void start();

  // Attaches the web view (created and loading on the first call); it is
  // shown once the page has drawn, and the fallback view only when the page
  // cannot load.
  bool attachWebUI();
  // The page is on screen, in the dark theme or the light one (UI thread).
  void pageDrawn(bool dark);
  bool dark() const { return dark_; }
  // Whether the web view shows the page (it has drawn), and whether the
  // fallback view stands in for a page that could not load.
  bool webShown() const { return webShown_; }
  // The window with its received list in view (a toast of several arrivals).
  void showReceivedList();
  // A show request (second start, /api/ui/show).
  void showSequence();
  // The tray's "打开主窗口".
  void openWindowSequence();
  void windowCloseRequested();
  void handleDrop(const QList<QUrl>& urls);
  Error shareFromURI(const QUrl& uri);
  void quitProgram();
  void checkForUpdate();

  // Runs fn on the UI thread without waiting; from any thread.
  void post(std::function<void()> fn);
  // The fallback view's reload and the show sequence, posted to the UI
  // thread once however often they are asked for before they run.
  void requestReload();
  // The theme stored in the program's file reaches the page's storage before
  // any page of the profile runs a script of its own (so before it draws);
  // called at start and on every change.
  void syncPageTheme();
  void requestShow();
  // The folder chooser (UI thread); `done` gets the folder or "".
  void pickFolder(std::function<void(const std::string&)> done);

  QUrl url(const char* path) const;
  WebServices& services() { return services_; }

  QApplication* a;
  MainWindow* win = nullptr;
  FallbackView* native = nullptr;
  QWebEngineProfile* profile = nullptr;
  QWebEngineView* webView = nullptr;  // created by the first attachment, kept
  Tray tray;
  Notices notices;
  bool trayNoticeGiven = false;

 private:
  void startStatusTicker();
  // The window's colours and the web page's background in the theme.
  void applyWindowTheme();
  void loadPage();
  void pageLoaded(bool ok);
  void showWeb();
  void showFallback();

  bool dark_ = false;
  bool webShown_ = false;
  bool loadFailed_ = false;
  int loads_ = 0;
  // Covers the web view, in the page's background, until the page has drawn.
  QWidget* cover_ = nullptr;

  WebServices& services_;
  ShellOptions options_;
  std::atomic<bool> refreshPosted_{false};
  std::string scriptTheme_;  // the theme the profile's script sets, "" for none
  std::atomic<bool> showPosted_{false};
  // What the program asks of the desktop, attached to its port while the
  // shell lives.
  std::shared_ptr<ShellDesktop> desktop_;
  // Sends what was dropped on the window, off the UI thread (a push lasts
  // as long as the far side keeps taking bytes); closed by the destructor.
  TaskGroup work_;
};

// The desktop as the shell gives it: every call goes to the UI thread
// through postToMainUI, so one that comes once the shell has gone does
// nothing; open and reveal use the Linux tools as without a shell.
class ShellDesktop final : public platform::HeadlessDesktop {
 public:
  void toast(const std::string& title, const std::string& text) override;
  void arrivalToast(const std::string& title, const std::string& text) override;
  void pageShown(bool dark) override;
  void copyToClipboard(const std::string& text) override;
  void showDetail() override;
  void showWindow() override;
  void refresh() override;
  void quit() override;
  bool hasWindow() override;
  void pickFolder(std::function<void(const std::string&)> done) override;
  void pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) override;

  // Set once the shell's loop has ended.
  std::atomic<bool> ending{false};
};

// The application's id, name and quit behaviour (runUI's step 1, after the
// application object exists).
void setUpApplication();

// The one shell of the process; null until it is built and again once it
// is going (any thread may ask).
Shell* mainUI();

// Runs fn on the UI thread with the shell, if there still is one; any thread.
void postToMainUI(std::function<void(Shell&)> fn);

// The bridge the rest of the program reaches the shell through; any thread.
void veltoShowToast(const char* title, const char* body);
// The toast of an item that arrived (it leads to the item).
void veltoShowArrivalToast(const char* title, const char* body);
void veltoShowDetail();

}  // namespace vs::shell
