#pragma once

// The window's colours, in one place: the style sheets, the painted widgets and the palette
// the message boxes take all read them from here.
#include <utility>

namespace orvelvpn::app::palette {

inline constexpr const char* WINDOW_BG = "#101418";
inline constexpr const char* CARD_BG = "#151b22";
inline constexpr const char* FIELD_BG = "#171d23";
inline constexpr const char* BUTTON_BG = "#222a33";
inline constexpr const char* PRIMARY_BG = "#2f81f7";
// Link buttons, the placeholder and the connection-mode button while no tunnel is up.
inline constexpr const char* LINK = "#8fa7c2";
// The update offer, links of the palette and the connection-mode button while connected.
inline constexpr const char* ACCENT = "#58a6ff";
inline constexpr const char* TEXT = "#d7dde5";
inline constexpr const char* BRIGHT_TEXT = "#ffffff";
inline constexpr const char* CAPTION = "#9aa7b4";
inline constexpr const char* DISABLED_TEXT = "#6b7785";
inline constexpr const char* CONNECTED = "#3fb950";
inline constexpr const char* ERROR_TEXT = "#ffb4ab";
// The card's border, and the palette's Mid.
inline constexpr const char* BORDER = "#26313d";
inline constexpr const char* LIGHT = "#3a4654";
inline constexpr const char* MIDLIGHT = "#2c3743";
inline constexpr const char* DARK = "#0b0e11";
inline constexpr const char* SHADOW = "#000000";

// By name, as the window's style sheet writes them (@NAME@).
inline constexpr std::pair<const char*, const char*> NAMED_COLOURS[] = {
    {"WINDOW_BG", WINDOW_BG},
    {"CARD_BG", CARD_BG},
    {"FIELD_BG", FIELD_BG},
    {"BUTTON_BG", BUTTON_BG},
    {"PRIMARY_BG", PRIMARY_BG},
    {"LINK", LINK},
    {"ACCENT", ACCENT},
    {"TEXT", TEXT},
    {"BRIGHT_TEXT", BRIGHT_TEXT},
    {"CAPTION", CAPTION},
    {"DISABLED_TEXT", DISABLED_TEXT},
    {"CONNECTED", CONNECTED},
    {"ERROR_TEXT", ERROR_TEXT},
    {"BORDER", BORDER},
    {"LIGHT", LIGHT},
    {"MIDLIGHT", MIDLIGHT},
    {"DARK", DARK},
    {"SHADOW", SHADOW},
};

}  // namespace orvelvpn::app::palette
