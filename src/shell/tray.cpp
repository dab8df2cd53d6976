// The tray: the way back to a hidden window, the receive folder, the update
// check, launch at login and quitting.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "core/config.h"
#include "core/identity.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "shell/shell_internal.h"

namespace vs::shell {

namespace {

// The tray icon: the application icon at 32 by 32, in colour.
QIcon trayIcon() {
  QPixmap pm;
  auto bytes = iconBytes();
  pm.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()), "PNG");
  return QIcon(pm.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

Tray::~Tray() {
  delete icon_;
  delete menu_;
}

void Tray::setupTray() {
  // The icon is made even while no tray host runs: the toolkit adds it as
  // soon as one appears.
  icon_ = new QSystemTrayIcon(trayIcon());
  icon_->setToolTip(QString::fromUtf8("维托速递"));
  QObject::connect(icon_, &QSystemTrayIcon::activated, icon_, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) shell_.win->show();
  });
  rebuildTray();
  icon_->show();
}

void Tray::rebuildTray() {
  if (!icon_) return;
  auto* m = new QMenu(QString::fromUtf8("维托速递"));
  QObject::connect(m->addAction(QString::fromUtf8("打开主窗口")), &QAction::triggered, m,
                   [this] { shell_.openWindowSequence(); });
  QObject::connect(m->addAction(QString::fromUtf8("打开接收文件夹")), &QAction::triggered, m,
                   [] { openFolder(recvDir()); });
  m->addSeparator();
  QObject::connect(m->addAction(QString::fromUtf8("检查更新")), &QAction::triggered, m,
                   [this] { shell_.checkForUpdate(); });
  trayAuto = m->addAction(QString::fromUtf8("开机自启动"));
  trayAuto->setCheckable(true);
  trayAuto->setChecked(platform::autoStartEnabled());
  // The menu is replaced inside this action's handler: leave it to finish.
  QObject::connect(trayAuto, &QAction::triggered, m, [this] { shell_.post([this] { toggleAutoStart(); }); });
  m->addSeparator();
  QObject::connect(m->addAction(QString::fromUtf8("退出")), &QAction::triggered, m, [this] { shell_.quitProgram(); });
  icon_->setContextMenu(m);
  if (menu_) menu_->deleteLater();
  menu_ = m;
}

void Tray::toggleAutoStart() {
  bool was = platform::autoStartEnabled();
  Error err = platform::setAutoStart(!was);
  if (err) {
    setUIHint("设置自启动失败: " + err.message());
    notify("维托速递", "设置自启动失败: " + err.message());
    // The old menu stays, showing the state that is still in force.
    if (trayAuto) trayAuto->setChecked(was);
    return;
  }
  const char* text = was ? "已关闭开机自启动" : "已开启开机自启动";
  notify("维托速递", text);
  setUIHint(text);
  shell_.post([this, was] {
    shell_.native->syncAutoCheck(!was);
    rebuildTray();
    shell_.native->reloadStatus();
  });
}

}  // namespace vs::shell
