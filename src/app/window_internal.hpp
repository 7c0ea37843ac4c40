#pragma once

#include <QImage>
#include <QPalette>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"

class QKeyEvent;
class QMessageBox;
class QPushButton;
class QWidget;

namespace orvelvpn::app {

namespace detail {

// avatar.png in the base directory, else assets/avatar.png below it. The first that
// exists wins; when it cannot be loaded there is no picture.
std::optional<QImage> _load_avatar(const std::filesystem::path& base_dir);

// The Windows virtual-key code of a key press (0 when there is none). Events without a native
// code (off Windows, or sent by a program) map Qt's key to the code of the same physical key,
// Latin and Russian layouts alike.
int _virtual_key_code(const QKeyEvent& event);

// True when url's scheme is http or https, in any letter case.
bool _is_http_url(const std::string& url);

// Style sheet of a flat button.
std::string _button_style(const std::string& background, const std::string& colour,
                          const std::string& pressed_background, int size, bool bold, int pad_x, int pad_y);

// Recolours the text of a button made by _button, keeping its other looks.
void _set_button_colours(QPushButton* button, const std::string& background, const std::string& colour,
                         const std::string& pressed_background);

// The font declaration every style sheet of the window starts with.
std::string _font_css(int size, bool bold = false);

// The box Dialogs shows, built but not yet shown: over parent (the main window), with its
// palette.
std::unique_ptr<QMessageBox> _message_box(QWidget* parent, DialogKind kind, const std::string& title,
                                          const std::string& text);

// The window's dark palette, which its message boxes take too.
QPalette _dark_palette();

}  // namespace detail
}  // namespace orvelvpn::app
