// The window as it is drawn: the pictures and geometry of the offscreen platform, checked
// where layout faults would show (a cut error line, a plain country list, a crowded link
// row, a light box) and Qt's own texts in Russian.
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTranslator>
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/application_setup.hpp"
#include "app/window_internal.hpp"
#include "profile/data_files.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using app::DialogKind;

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// The window's longest error-line message: a connection whose three probes all failed.
const std::string LONGEST_MESSAGE =
    "Не удалось подключиться: TUN-подключение не поднялось. Системный proxy не включался. Причина: health "
    "check: прошло меньше 2 из 3 проверок; https://api.ipify.org/: Превышено время ожидания ответа от "
    "api.ipify.org; https://telegram.org/: Нет соединения с сервером telegram.org (Connection refused); "
    "https://www.youtube.com/generate_204: Не удалось найти сервер www.youtube.com: имя не разрешается";

// Rows of img inside area that hold a pixel of colour (anti-aliased text comes close).
int ink_rows(const QImage& img, const QRect& area, const QColor& colour) {
  int rows = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) <
          40) {
        ++rows;
        break;
      }
    }
  }
  return rows;
}

int count_pixels(const QImage& img, const QRect& area, const std::function<bool(QColor)>& match) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += match(img.pixelColor(x, y)) ? 1 : 0;
  return n;
}

QImage grab(QWidget* widget) {
  QApplication::processEvents();
  return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QLabel* label_with_text(QWidget* parent, const char* text) {
  for (auto* label : parent->findChildren<QLabel*>())
    if (label->text() == QString::fromUtf8(text)) return label;
  return nullptr;
}

class WindowLookTest : public WindowTest {
 protected:
  app::OrvelVPNApp& main_screen() {
    profile::save_profile(sample_profile());
    auto& w = start();
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    return w;
  }
};

// The picture the build renders, put beside the program as the package ships it: the header
// shows it at its own size at the left, before the title, and it is the window's icon.
TEST_F(WindowLookTest, HeaderShowsTheProgramsPictureBeforeTheTitle) {
  const std::string shipped = ORVELVPN_AVATAR_PNG;
  if (shipped.empty()) GTEST_SKIP() << "built without the picture";
  const QImage picture(QString::fromStdString(shipped));
  ASSERT_FALSE(picture.isNull()) << shipped;
  EXPECT_EQ(picture.size(), QSize(48, 48));
  std::filesystem::copy_file(shipped, base_dir.path() / "avatar.png");

  auto& w = start();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const QImage shot = grab(&w);
  auto* label = child<QLabel>(w, "avatar_label");
  const QRect place(label->mapTo(&w, QPoint(0, 0)), label->size());
  EXPECT_EQ(place.size(), picture.size());
  EXPECT_EQ(place.left(), 24);
  EXPECT_GE(place.top(), 18);
  const QRect title(child<QWidget>(w, "title_box")->mapTo(&w, QPoint(0, 0)),
                    child<QWidget>(w, "title_box")->size());
  EXPECT_EQ(title.left(), place.right() + 1 + 12);
  // Side by side, the picture no higher than the two lines beside it.
  EXPECT_LE(place.top(), title.top() + title.height() / 2);
  EXPECT_GE(place.bottom(), title.top() + title.height() / 2);

  // What shows is the picture on the window's background, pixel for pixel.
  QImage expected(picture.size(), QImage::Format_RGB32);
  expected.fill(QColor("#101418"));
  QPainter(&expected).drawImage(0, 0, picture);
  // Pixels of `image` that differ from `reference` placed at `at` (beyond rounding).
  const auto differing = [](const QImage& reference, const QImage& image, QPoint at) {
    int n = 0;
    for (int y = 0; y < reference.height(); ++y)
      for (int x = 0; x < reference.width(); ++x) {
        const QColor a = reference.pixelColor(x, y);
        const QColor b = image.pixelColor(at.x() + x, at.y() + y);
        n += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) +
                 std::abs(a.alpha() - b.alpha()) >
             6;
      }
    return n;
  };
  EXPECT_EQ(differing(expected, shot, place.topLeft()), 0);

  ASSERT_FALSE(w.windowIcon().isNull());
  const QImage icon = w.windowIcon().pixmap(48).toImage();
  ASSERT_EQ(icon.size(), picture.size());
  EXPECT_EQ(differing(picture, icon, QPoint(0, 0)), 0);
}

TEST_F(WindowLookTest, ErrorLineShowsEveryMessageInFullWrappedAt450) {
  auto& w = main_screen();
  const QColor error_colour("#ffb4ab");
  // Also below the update bar, the tallest the screen gets.
  for (const bool bar : {false, true}) {
    child<QFrame>(w, "update_frame")->setVisible(bar);
    WindowTestAccess::error_var(w).set("");
    QApplication::processEvents();
    const QRect card = child<QFrame>(w, "status_card")->geometry();
    for (const std::string& message : {
             std::string("Процесс VPN завершился, код 137"),
             std::string("Подписка истекла. Откройте личный кабинет и продлите доступ."),
             std::string("Не удалось подключиться: Для страны «Россия» пока нет доступных туннелей. Обновите "
                         "доступ."),
             LONGEST_MESSAGE,
         }) {
      SCOPED_TRACE(message + (bar ? " (update bar)" : ""));
      // Set by a posted task, as the workflows do; by the next frame the rest of the screen
      // has made room, rather than squeezing the status card.
      w.poster()->post([&] { WindowTestAccess::error_var(w).set(message); });
      const QImage shot = grab(&w);
      EXPECT_EQ(child<QFrame>(w, "status_card")->geometry(), card);
      const QRect line(child<QLabel>(w, "error_label")->mapTo(&w, QPoint(0, 0)),
                       child<QLabel>(w, "error_label")->size());
      EXPECT_LE(line.width(), 450);
      EXPECT_TRUE(QRect(0, 0, w.width(), w.height()).contains(line)) << "the line leaves the window";

      // The same text drawn on its own, wrapped at 450 pixels: every row of ink it has must
      // show in the window too, so nothing is cut at the top, the bottom or the right.
      QImage reference(450, 1000, QImage::Format_RGB32);
      reference.fill(QColor("#101418"));
      {
        QPainter painter(&reference);
        painter.setFont(child<QLabel>(w, "error_label")->font());
        painter.setPen(error_colour);
        painter.drawText(QRect(0, 0, 450, 1000), Qt::TextWordWrap, QString::fromStdString(message));
      }
      const int expected = ink_rows(reference, reference.rect(), error_colour);
      EXPECT_GT(expected, 5);
      EXPECT_EQ(ink_rows(shot, line, error_colour), expected);
      EXPECT_EQ(ink_rows(shot, QRect(0, line.bottom() + 1, w.width(), w.height() - line.bottom() - 1),
                         error_colour),
                0);
    }
  }
  // The longest wraps into several lines; a short one stays as wide as its text.
  WindowTestAccess::error_var(w).set(LONGEST_MESSAGE);
  QApplication::processEvents();
  EXPECT_GE(child<QLabel>(w, "error_label")->height(),
            4 * QFontMetrics(child<QLabel>(w, "error_label")->font()).height());
  WindowTestAccess::error_var(w).set("Процесс VPN завершился, код 137");
  QApplication::processEvents();
  EXPECT_LT(child<QLabel>(w, "error_label")->width(), 300);

  // A word wider than the line is broken, not cut.
  WindowTestAccess::error_var(w).set("Неподдерживаемый адрес: https://" + std::string(120, 'a') +
                                     ".example/");
  QApplication::processEvents();
  EXPECT_LE(child<QLabel>(w, "error_label")->width(), 450);
  EXPECT_GE(child<QLabel>(w, "error_label")->height(),
            2 * QFontMetrics(child<QLabel>(w, "error_label")->font()).height());
}

TEST_F(WindowLookTest, CountryListOpensBelowItsBoxAndHighlightsInThePrimaryColour) {
  auto& w = main_screen();
  QLabel* caption = label_with_text(child<QFrame>(w, "country_row"), "Страна:");
  ASSERT_TRUE(caption);
  child<QComboBox>(w, "server_menu")->showPopup();
  QAbstractItemView* view = child<QComboBox>(w, "server_menu")->view();
  QWidget* popup = view->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  EXPECT_GE(popup->geometry().top(),
            child<QComboBox>(w, "server_menu")
                    ->mapToGlobal(QPoint(0, child<QComboBox>(w, "server_menu")->height()))
                    .y() -
                1);
  EXPECT_GT(popup->geometry().top(), caption->mapToGlobal(QPoint(0, caption->height())).y());

  const QColor primary("#2f81f7"), field("#171d23");
  const auto row_rect = [&](int row) {
    return QRect(view->viewport()->mapTo(popup, view->visualRect(view->model()->index(row, 0)).topLeft()),
                 view->visualRect(view->model()->index(row, 0)).size());
  };
  // The highlighted row: primary background with white text, the others the field colour.
  const auto expect_lit = [&](int lit) {
    const QImage shot = grab(popup);
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      const QRect r = row_rect(row);
      EXPECT_EQ(shot.pixelColor(r.left() + 3, r.top() + 3), row == lit ? primary : field);
      EXPECT_GT(count_pixels(shot, r, [](QColor c) { return c.lightness() > 230; }), 10);
    }
    // No light band anywhere: every pixel outside the text is one of the two colours.
    for (const QRect band : {QRect(0, 0, shot.width(), 6), QRect(0, shot.height() - 6, shot.width(), 6)})
      EXPECT_EQ(count_pixels(shot, band, [&](QColor c) { return c != primary && c != field; }), 0);
  };
  ASSERT_EQ(view->model()->rowCount(), 3);
  expect_lit(0);  // the chosen country, as the list opens

  QTest::mouseMove(view->viewport(), view->visualRect(view->model()->index(1, 0)).center());
  expect_lit(1);
  QTest::keyClick(view, Qt::Key_Down);
  expect_lit(2);
  child<QComboBox>(w, "server_menu")->hidePopup();
}

TEST_F(WindowLookTest, CheckBoxTextTurnsWhiteWhilePressed) {
  auto& w = main_screen();
  QCheckBox* check = child<QCheckBox>(w, "auto_connect_check");
  ASSERT_FALSE(check->isChecked());
  const QRect text(check->height() + 2, 0, check->width() - check->height() - 2, check->height());
  // White, or all but: a renderer without hinting (FreeType on Windows) leaves few pixels of
  // a thin stroke at full white. The text's usual colour stays far below.
  const auto white = [](QColor c) { return c.lightness() > 240; };
  EXPECT_EQ(count_pixels(grab(check), text, white), 0);
  QTest::mousePress(check, Qt::LeftButton);
  EXPECT_GT(count_pixels(grab(check), text, white), 10);
  QTest::mouseRelease(check, Qt::LeftButton);
  EXPECT_EQ(count_pixels(grab(check), text, white), 0);
}

// The link row keeps its 18 pixels between "Диагностика" and "Сбросить конфигурацию", with
// the program's font and with a wider one (DejaVu Sans, the old fallback, gave 2).
TEST_F(WindowLookTest, LinkRowKeepsItsGapWhateverTheFont) {
  auto& w = main_screen();
  const auto gap = [&] {
    QApplication::processEvents();
    return child<QPushButton>(w, "reset_button")->geometry().left() -
           child<QPushButton>(w, "diagnostics_button")->geometry().right() - 1;
  };
  EXPECT_GE(gap(), 18);
  EXPECT_LE(child<QPushButton>(w, "reset_button")->geometry().right(),
            child<QWidget>(w, "actions")->width() - 1)
      << "the row does not fit";

  for (QPushButton* b : {child<QPushButton>(w, "cabinet_button"), child<QPushButton>(w, "site_button"),
                         child<QPushButton>(w, "exit_button"), child<QPushButton>(w, "diagnostics_button"),
                         child<QPushButton>(w, "reset_button")})
    b->setStyleSheet(b->styleSheet().replace("Segoe UI", "DejaVu Sans"));
  EXPECT_GE(gap(), 18);
}

TEST_F(WindowLookTest, SegoeUiOrAFaceOfItsWidthClass) {
  auto& w = main_screen();
  const QString family = QFontInfo(child<QPushButton>(w, "reset_button")->font()).family();
  const QStringList installed = QFontDatabase::families();
  if (installed.contains("Segoe UI")) {
    EXPECT_EQ(family, "Segoe UI");
  } else if (std::none_of(app::SEGOE_UI_FALLBACKS.begin(), app::SEGOE_UI_FALLBACKS.end(),
                          [&](const QString& face) { return installed.contains(face); })) {
    // scripts/install-deps installs Liberation Sans here; a Windows without Segoe UI has none.
    if (WINDOWS) GTEST_SKIP() << "neither Segoe UI nor a stand-in is installed";
    FAIL() << "Liberation Sans not installed: scripts/install-deps installs it";
  } else {
    EXPECT_TRUE(app::SEGOE_UI_FALLBACKS.contains(family)) << family.toStdString();
  }
}

// The boxes the program shows: over the window, centred on it, in its dark palette, with
// Russian buttons. Built without exec, which would wait for a click forever.
TEST_F(WindowLookTest, MessageBoxesOpenOverTheWindowInItsPalette) {
  auto& w = main_screen();
  w.move(140, 60);
  QApplication::processEvents();
  struct Case {
    DialogKind kind;
    std::vector<std::string> buttons;
  };
  for (const Case& c : {Case{DialogKind::warning, {"ОК"}}, Case{DialogKind::question, {"Да", "Нет"}}}) {
    auto box = app::detail::_message_box(&w, c.kind, "Orvel VPN", app::RESET_QUESTION);
    EXPECT_EQ(box->parentWidget(), &w);
    EXPECT_EQ(box->windowTitle().toStdString(), "Orvel VPN");
    EXPECT_EQ(box->palette().color(QPalette::Window), QColor("#101418"));
    EXPECT_EQ(box->palette().color(QPalette::WindowText), QColor("#d7dde5"));
    std::vector<std::string> texts;
    for (auto* button : box->buttons()) texts.push_back(button->text().remove('&').toStdString());
    std::sort(texts.begin(), texts.end());
    auto expected = c.buttons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    if (c.kind == DialogKind::question) {
      EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    }

    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    const QPoint centre = box->frameGeometry().center();
    EXPECT_LE(std::abs(centre.x() - w.frameGeometry().center().x()), 2);
    EXPECT_TRUE(w.frameGeometry().contains(box->frameGeometry()));
    const QImage shot = grab(box.get());
    EXPECT_EQ(shot.pixelColor(2, 2), QColor("#101418"));
    box->close();
  }
}

// The first of the program's places that holds qtbase_ru.qm, or an empty text.
QString translation_dir() {
  for (const QString& dir : app::detail::_translation_dirs())
    if (QFile::exists(dir + "/qtbase_ru.qm")) return dir;
  return {};
}

// scripts/install-deps installs the file on Linux; a Windows build ships it beside the program.
#define REQUIRE_TRANSLATION()                                                   \
  if (translation_dir().isEmpty()) {                                            \
    if (WINDOWS) GTEST_SKIP() << "qtbase_ru.qm is not beside the test program"; \
    FAIL() << "qtbase_ru.qm not found: scripts/install-deps installs it";       \
  }

TEST_F(WindowLookTest, QtsOwnTextsAreRussianAndDark) {
  REQUIRE_TRANSLATION();
  auto& w = main_screen();
  std::unique_ptr<QMenu> menu(child<QPlainTextEdit>(w, "link_text")->createStandardContextMenu());
  std::vector<std::string> texts;
  for (auto* action : menu->actions())
    if (!action->isSeparator()) texts.push_back(action->text().remove('&').section('\t', 0, 0).toStdString());
  ASSERT_GE(texts.size(), 6u);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(
        std::any_of(text.begin(), text.end(), [](unsigned char ch) { return std::isalpha(ch) != 0; }));
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Вставить"), texts.end());
  EXPECT_EQ(menu->palette().color(QPalette::Window), QColor("#101418"));  // dark like the window
}

TEST_F(WindowLookTest, TranslationFromTheProgramsDirectoryFirst) {
  REQUIRE_TRANSLATION();
  const QString found = translation_dir();
  TempDir none, own;
  ASSERT_TRUE(
      QFile::copy(found + "/qtbase_ru.qm", QString::fromStdString((own.path() / "qtbase_ru.qm").string())));
  const QString none_dir = QString::fromStdString(none.path().string());
  const QString own_dir = QString::fromStdString(own.path().string());
  QTranslator translator;
  EXPECT_EQ(app::detail::_load_qt_translation(translator, {none_dir, own_dir, found}),
            QDir::cleanPath(own_dir));
  EXPECT_EQ(app::detail::_load_qt_translation(translator, {none_dir, found}), QDir::cleanPath(found));
  EXPECT_EQ(app::detail::_load_qt_translation(translator, {none_dir}), "");
  const QString own_program = QCoreApplication::applicationDirPath();
  EXPECT_EQ(app::detail::_translation_dirs(),
            (QStringList{own_program, own_program + "/translations",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)}));
}

// The one sheet comes from the program's resources, every colour of it named in the palette;
// the message boxes over the window keep the palette's look (MessageBoxesOpenOverTheWindow...).
TEST_F(WindowLookTest, TheWindowsOneStyleSheetComesFromItsResourcesWithEveryColourFilledIn) {
  const QString sheet = app::detail::_window_style_sheet();
  ASSERT_FALSE(sheet.isEmpty());
  EXPECT_FALSE(sheet.contains(QLatin1Char('@'))) << sheet.toStdString();
  EXPECT_TRUE(sheet.contains(QLatin1String("QPushButton#telegram_button[mode=\"up\"] { color: #58a6ff; }")));
  auto& w = start();
  EXPECT_EQ(w.styleSheet(), sheet);
  for (const QWidget* widget : w.findChildren<QWidget*>()) {
    EXPECT_TRUE(widget->styleSheet().isEmpty()) << widget->objectName().toStdString();
  }
}

}  // namespace
}  // namespace orvelvpn::test
