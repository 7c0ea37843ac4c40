#include "app/application_setup.hpp"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>
#include <iostream>

#include "app/window_internal.hpp"

namespace orvelvpn::app {

void setup_application(QApplication& application) {
  // One style everywhere, so the dark colours look the same on every system.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);

  // Substitutes count only where the family itself is missing, so Windows keeps Segoe UI.
  QFont::insertSubstitutions("Segoe UI", SEGOE_UI_FALLBACKS);
  // Boxes and menus of the toolkit share the window's face.
  QFont font("Segoe UI");
  font.setPointSize(9);
  QApplication::setFont(font);
  // The whole program is dark: menus such as the link box's are windows of their own and
  // would otherwise flash up light.
  QApplication::setPalette(detail::_dark_palette());

  auto* translator = new QTranslator(&application);
  if (detail::_load_qt_translation(*translator, detail::_translation_dirs()).isEmpty()) {
    std::cerr << "qtbase_ru.qm not found: Qt's own texts stay in English" << std::endl;
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
}

QStringList detail::_translation_dirs() {
  const QString own = QCoreApplication::applicationDirPath();
  return {own, own + "/translations", QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QString detail::_load_qt_translation(QTranslator& translator, const QStringList& dirs) {
  for (const QString& dir : dirs) {
    if (!dir.isEmpty() && translator.load("qtbase_ru.qm", dir)) return QDir::cleanPath(dir);
  }
  return {};
}

}  // namespace orvelvpn::app
