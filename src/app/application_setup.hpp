#pragma once

#include <QString>
#include <QStringList>

class QApplication;
class QTranslator;

namespace orvelvpn::app {

// What the application needs before the window is built: one style everywhere, a stand-in
// for "Segoe UI" where it is missing, the window's dark palette for every window, and Qt's
// own texts (context menus, box buttons) in Russian. Called once, right after the QApplication is made.
void setup_application(QApplication& application);

// Faces of Segoe UI's width class, tried in this order where Segoe UI is not installed.
inline const QStringList SEGOE_UI_FALLBACKS = {"Liberation Sans", "Noto Sans"};

namespace detail {

// Where qtbase_ru.qm is looked for: the program's directory (and its translations folder,
// where windeployqt puts it), then Qt's translations path.
QStringList _translation_dirs();

// Loads qtbase_ru.qm from the first of dirs that has a loadable one; returns that directory,
// or an empty text when none has.
QString _load_qt_translation(QTranslator& translator, const QStringList& dirs);

}  // namespace detail

}  // namespace orvelvpn::app
