// The control panel's form (panel 103), in dialog units.
#pragma once

#include <span>

namespace korvane {

// The form picks one widget per kind. Edit and DigitsEdit both become line edits, but DigitsEdit
// adds a validator for [0-9]*, which also accepts an empty field, so its readers must still handle
// no number. CheckBox and Button are the kinds whose clicks are sent on as commands.
enum class ControlKind { GroupBox, Label, Edit, DigitsEdit, CheckBox, Button, Progress };

struct ControlSpec {
  // Ids of 0 or more are the form's lookup keys and the command numbers clicks send, so each must
  // be unique: a repeat would replace the earlier widget in the map. A control with -1 cannot be
  // reached by id.
  int id;  // -1 for group boxes and labels
  ControlKind kind;
  // Read as UTF-8. Labels drop a lone "&", while buttons, check boxes and group boxes leave it to
  // Qt, which underlines the next letter as a shortcut. Edits and progress bars ignore the
  // caption.
  const char* caption;  // "&&" shows a single ampersand
  // Measured from the form's top-left corner, not from the enclosing group box.
  int x, y, width, height;
};

// Both sizes include a 7-unit margin: across, 7 + 185 + 7 = 199; down, the last group box ends at
// 453 + 103 = 556, and 7 more gives 563. The form is fixed at this size, so a control placed
// beyond it is cut off.
inline constexpr int kPanelWidthDlu = 199;
inline constexpr int kPanelHeightDlu = 563;
// Dialog units are worked out from the form's font, so another face or size rescales the whole
// layout.
inline constexpr const char* kPanelFont = "MS Sans Serif";
inline constexpr int kPanelFontPoints = 8;

// Order matters: widgets are created in this sequence, which sets Qt's default Tab order and
// stacks later siblings on top. Each group box therefore comes before the controls inside it.
inline constexpr ControlSpec kPanelControls[] = {
    {-1, ControlKind::GroupBox, "Shape Context Controls", 7, 7, 185, 108},
    {-1, ControlKind::Label, "# of sampled pixels :", 28, 19, 67, 8},
    {1002, ControlKind::DigitsEdit, "", 28, 28, 73, 14},
    {-1, ControlKind::Label, "# of angular bins :", 28, 48, 67, 8},
    {1003, ControlKind::DigitsEdit, "", 28, 57, 73, 14},
    {-1, ControlKind::Label, "# of radial bins :", 28, 77, 52, 8},
    {1004, ControlKind::DigitsEdit, "", 28, 86, 73, 14},
    {-1, ControlKind::GroupBox, "Template View Controls", 7, 118, 185, 163},
    {1005, ControlKind::CheckBox, "Apply Hysteresis", 28, 134, 67, 10},
    {1006, ControlKind::CheckBox, "Apply Thinning", 106, 134, 63, 10},
    {-1, ControlKind::Label, "Sigma :", 28, 152, 64, 8},
    {1009, ControlKind::Edit, "", 28, 160, 64, 14},
    {-1, ControlKind::Label, "Threshold :", 106, 152, 64, 8},
    {1010, ControlKind::DigitsEdit, "", 106, 160, 64, 14},
    {1011, ControlKind::CheckBox, "Show Image", 28, 184, 55, 10},
    {1012, ControlKind::CheckBox, "Show Edges", 28, 197, 56, 10},
    {1013, ControlKind::CheckBox, "Show Sampled Pixels", 28, 210, 83, 10},
    {1000, ControlKind::Button, "Load", 28, 229, 33, 14},
    {1019, ControlKind::Button, "Clear", 71, 229, 31, 14},
    {1024, ControlKind::Button, "Erase Boxes", 112, 229, 57, 14},
    {1020, ControlKind::Button, "Edge Detect && Sample", 28, 253, 93, 14},
    {-1, ControlKind::GroupBox, "Test View Controls", 7, 284, 185, 165},
    {1007, ControlKind::CheckBox, "Apply Hysteresis", 28, 302, 67, 10},
    {1008, ControlKind::CheckBox, "Apply Thinning", 106, 302, 63, 10},
    {-1, ControlKind::Label, "Sigma :", 28, 319, 64, 8},
    {1014, ControlKind::Edit, "", 28, 328, 64, 14},
    {-1, ControlKind::Label, "Threshold :", 106, 319, 64, 8},
    {1015, ControlKind::DigitsEdit, "", 106, 328, 64, 14},
    {1016, ControlKind::CheckBox, "Show Image", 28, 351, 55, 10},
    {1017, ControlKind::CheckBox, "Show Edges", 28, 365, 56, 10},
    {1018, ControlKind::CheckBox, "Show Sampled Pixels", 28, 379, 83, 10},
    {1001, ControlKind::Button, "Load", 28, 396, 33, 14},
    {1021, ControlKind::Button, "Clear", 71, 396, 31, 14},
    {1022, ControlKind::Button, "Edge Detect && Sample", 28, 420, 93, 14},
    {-1, ControlKind::GroupBox, "Map View Controls", 7, 453, 185, 103},
    {1027, ControlKind::CheckBox, "Group Points", 28, 469, 57, 10},
    {1030, ControlKind::CheckBox, "Robust Mapping", 99, 469, 71, 10},
    {1023, ControlKind::Button, "Map", 28, 487, 25, 14},
    {1026, ControlKind::Button, "Clear", 62, 487, 28, 14},
    {1025, ControlKind::Button, "Locate Feature(s)", 99, 487, 71, 14},
    {1029, ControlKind::Button, "Reduce Outliers && Update", 28, 509, 104, 14},
    {1028, ControlKind::Progress, "", 28, 535, 143, 7},
    // Beside Reduce Outliers & Update, right-aligned with the progress bar
    // below it: stops the work the bar shows.
    {1031, ControlKind::Button, "Cancel", 140, 509, 31, 14},
};

inline std::span<const ControlSpec> panel_controls() { return kPanelControls; }

}  // namespace korvane
