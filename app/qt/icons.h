// The tool bar's button pictures and the program icon, drawn at start-up.
#pragma once

#include <QIcon>
#include <QSize>

namespace korvane {

// Tool bar buttons are 16 x 15 pixels.
inline constexpr QSize kToolButtonSize{16, 15};

// The picture of a tool bar command (Reset All, the three Saves, About
// Program); an empty icon for any other command.
QIcon tool_bar_icon(int command);

// The program icon (icon 128): a picture pane with a box and a located feature.
QIcon program_icon();

}  // namespace korvane
