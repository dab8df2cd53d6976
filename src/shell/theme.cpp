// The program's look for everything the toolkit draws: one colour table and
// one size table, the same in light and dark, put into the palette and one
// application stylesheet.
#include <QApplication>
#include <QFont>
#include <QPalette>

#include <map>

#include "core/config.h"
#include "shell/shell_internal.h"

namespace vs::shell {
namespace {

// Two fixed tables answer lookups by name, both for callers of veltoThemeColor and veltoThemeSize
// and for applyVeltoTheme, which goes through those same two functions. applyVeltoTheme takes the
// application's current palette and font, overwrites chosen parts, and then sets a stylesheet
// filled from the same values, so one changed table entry reaches both the palette and the sheet.
// The functions for the page at the end stand apart: they choose a page background and read or
// write the stored theme, and never touch the tables.
const std::map<std::string, QColor>& colours() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into it stay valid between calls.
  static const std::map<std::string, QColor> m = {
      {"background", QColor(245, 243, 240, 255)},
      {"button", QColor(255, 255, 255, 255)},
      {"inputBackground", QColor(255, 255, 255, 255)},
      {"overlayBackground", QColor(255, 255, 255, 255)},
      {"foreground", QColor(28, 25, 23, 255)},
      {"disabled", QColor(120, 113, 108, 255)},
      {"placeholder", QColor(120, 113, 108, 255)},
      {"shadow", QColor(231, 229, 228, 255)},
      {"separator", QColor(231, 229, 228, 255)},
      {"disabledButton", QColor(231, 229, 228, 255)},
      {"primary", QColor(220, 107, 90, 255)},
      {"hyperlink", QColor(220, 107, 90, 255)},
      {"hover", QColor(220, 107, 90, 34)},
      {"focus", QColor(220, 107, 90, 64)},
      {"selection", QColor(220, 107, 90, 64)},
      {"error", QColor(220, 38, 38, 255)},
      {"headerBackground", QColor(28, 25, 23, 15)},
  };
  return m;
}

// Plain numbers without a unit: the stylesheet adds "px" after each one, and the application font
// takes "text" as a pixel size.
const std::map<std::string, int>& sizes() {
  static const std::map<std::string, int> m = {
      {"text", 14}, {"padding", 12}, {"helperText", 12}, {"headingText", 17}, {"innerPadding", 10}, {"subHeadingText", 15},
  };
  return m;
}

// Alpha is written as 0 to 255, which Qt stylesheets accept, not as the 0 to 1 fraction of web
// CSS: "hover" becomes rgba(220,107,90,34).
QString css(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// A translucent colour as it shows over the window's background (palette
// roles that Qt paints without blending).
QColor over(const QColor& c, const QColor& base) {
  // Each channel is a weighted mean, and the result is opaque. "selection" (220,107,90, alpha 64)
  // over "background" (245,243,240) has a = 64/255, about 0.251, so red is 220 * 0.251 + 245 *
  // 0.749, about 239, and the whole colour is about (239,209,202).
  double a = c.alphaF();
  return QColor::fromRgbF(c.redF() * a + base.redF() * (1 - a), c.greenF() * a + base.greenF() * (1 - a),
                          c.blueF() * a + base.blueF() * (1 - a));
}

}  // namespace

// The name must match a key exactly, case included; an unknown one gives an empty optional, not a
// default colour.
std::optional<QColor> veltoThemeColor(const std::string& name) {
  auto it = colours().find(name);
  if (it == colours().end()) return std::nullopt;
  return it->second;
}

std::optional<int> veltoThemeSize(const std::string& name) {
  auto it = sizes().find(name);
  if (it == sizes().end()) return std::nullopt;
  return it->second;
}

// Each arg() call in the stylesheet fills every occurrence of the lowest marker still open, so the
// order of the calls is what ties values to numbers: the tenth call, "primary", fills all the %10
// places. A new value belongs at the end with the next number; one put in the middle shifts all
// that follow. Filled values hold no percent sign, so none can be mistaken for a marker.
void applyVeltoTheme(QApplication& app) {
  // The optional is dereferenced unchecked, here and in the size lookup below, so every name used
  // in this function must be a key of its table. Renaming a key means changing it here too.
  auto c = [](const char* n) { return *veltoThemeColor(n); };
  auto s = [](const char* n) { return *veltoThemeSize(n); };
  const QColor bg = c("background");

  // Starting from the current palette keeps the colours of roles that aren't set below.
  QPalette p = app.palette();
  // Both groups get the same colours, so a window looks no different when it loses the focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, bg);
    p.setColor(group, QPalette::WindowText, c("foreground"));
    p.setColor(group, QPalette::Base, c("inputBackground"));
    p.setColor(group, QPalette::AlternateBase, bg);
    p.setColor(group, QPalette::Text, c("foreground"));
    p.setColor(group, QPalette::Button, c("button"));
    p.setColor(group, QPalette::ButtonText, c("foreground"));
    p.setColor(group, QPalette::ToolTipBase, c("overlayBackground"));
    p.setColor(group, QPalette::ToolTipText, c("foreground"));
    p.setColor(group, QPalette::PlaceholderText, c("placeholder"));
    p.setColor(group, QPalette::Highlight, over(c("selection"), bg));
    p.setColor(group, QPalette::HighlightedText, c("foreground"));
    p.setColor(group, QPalette::Link, c("hyperlink"));
    p.setColor(group, QPalette::LinkVisited, c("hyperlink"));
    p.setColor(group, QPalette::Mid, c("separator"));
    p.setColor(group, QPalette::Shadow, c("shadow"));
  }
  // The loop above leaves the Disabled group alone, so it is set here; its other roles, such as
  // Highlight, keep what the palette already had.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c("disabled"));
  }
  p.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
  p.setColor(QPalette::Disabled, QPalette::Window, bg);
  p.setColor(QPalette::Disabled, QPalette::Base, c("disabledButton"));
  app.setPalette(p);

  // Changing a copy of the current font keeps its family and weight; only the size is replaced.
  QFont f = app.font();
  f.setPixelSize(s("text"));
  app.setFont(f);

  // Importance and size variants are chosen by dynamic properties:
  // importance="high", role="heading" | "subheading" | "helper", empty="1".
  app.setStyleSheet(QString(R"(
QWidget { font-size: %1px; }
QPushButton { background: %2; color: %3; border: 1px solid %4; border-radius: 6px; padding: 5px %5px; }
QPushButton:hover { background: %6; }
QPushButton:focus { border-color: %7; }
QPushButton:disabled { background: %8; color: %9; }
QPushButton[importance="high"] { background: %10; color: white; border-color: %10; }
QPushButton[importance="high"]:hover { background: %10; border-color: %3; }
QLabel[role="heading"] { font-size: %11px; font-weight: bold; }
QLabel[role="subheading"] { font-size: %12px; font-weight: bold; }
QLabel[role="helper"], QLabel[empty="1"] { font-size: %13px; color: %9; }
QLabel[role="error"] { color: %14; }
QListWidget { background: %15; border: 1px solid %4; border-radius: 6px; padding: 4px; }
QListWidget::item { padding: 4px %16px; }
QListWidget::item:hover { background: %6; }
QListWidget::item:selected { background: %17; color: %3; }
QLineEdit, QPlainTextEdit, QTextEdit { background: %15; border: 1px solid %4; border-radius: 6px; padding: 4px; selection-background-color: %17; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: %10; }
QToolButton#settingsHeader { background: %18; border: none; border-radius: 6px; padding: 6px %16px; font-weight: bold; text-align: left; }
QFrame[separator="1"] { background: %4; max-height: 1px; min-height: 1px; border: none; }
QSplitter::handle { background: %4; }
QCheckBox::indicator:checked { background: %10; border: 1px solid %10; border-radius: 3px; }
QCheckBox::indicator:unchecked { background: %15; border: 1px solid %9; border-radius: 3px; }
QMenu { background: %19; border: 1px solid %4; }
QMenu::item:selected { background: %17; color: %3; }
)")
                         .arg(s("text"))
                         .arg(css(c("button")))
                         .arg(css(c("foreground")))
                         .arg(css(c("separator")))
                         .arg(s("padding"))
                         .arg(css(over(c("hover"), c("button"))))
                         .arg(css(c("focus")))
                         .arg(css(c("disabledButton")))
                         .arg(css(c("disabled")))
                         .arg(css(c("primary")))
                         .arg(s("headingText"))
                         .arg(s("subHeadingText"))
                         .arg(s("helperText"))
                         .arg(css(c("error")))
                         .arg(css(c("inputBackground")))
                         .arg(s("innerPadding"))
                         .arg(css(over(c("selection"), c("inputBackground"))))
                         .arg(css(c("headerBackground")))
                         .arg(css(c("overlayBackground"))));
}

// These are the page's own colours: the light one is (250,248,245), not the table's "background"
// of (245,243,240).
QColor pageBackground(bool dark) { return dark ? QColor(0x15, 0x14, 0x12) : QColor(0xfa, 0xf8, 0xf5); }

// The page's theme lives in the configuration ("theme"), which the page on
// this computer writes at once when it is switched.
bool rememberedDarkTheme() { return pageTheme() == "dark"; }

// The two words must stay in step with rememberedDarkTheme, which compares with "dark" exactly and
// takes any other stored text as light.
void rememberDarkTheme(bool dark) {
  // A theme not remembered only costs the next start its first colours.
  (void)setPageTheme(dark ? "dark" : "light");
}

}  // namespace vs::shell
