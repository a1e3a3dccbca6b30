// The control panel's window: the panel's form (panel 103) laid out from
// app/panel_layout.h inside a scrolling pane, and the CControlView that
// handles its clicks.
#pragma once

#include <QScrollArea>
#include <QWidget>

#include <map>
#include <memory>

#include "app/platform.h"
#include "app/qt/dialog_units.h"

namespace korvane {

class CControlView;
class CKorvaneDoc;
class Prompt;

// The form: every control of the panel at its place, reachable by id. Button
// clicks and check-box clicks (after the box has toggled itself) go to the
// panel's CControlView::OnCommand.
class PanelForm : public QWidget, public FormHost {
  Q_OBJECT

 public:
  // The form is laid out in dialog units of its font, narrowed across where
  // the font's units would make it wider than max_width pixels.
  PanelForm(Prompt& prompt, int max_width, QWidget* parent = nullptr);

  void set_view(CControlView* view) { view_ = view; }
  // The control with the given id, or null.
  QWidget* control(int id) const;
  const DialogUnits& units() const { return units_; }

  // FormHost
  std::string text(int id) const override;
  void set_text(int id, const std::string& text) override;
  bool checked(int id) const override;
  void set_checked(int id, bool checked) override;
  bool enabled(int id) const override;
  void set_enabled(int id, bool enabled) override;
  void set_progress(int id, int position) override;
  int progress(int id) const override;
  void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;
  std::optional<std::string> open_file_dialog(const std::string& filter) override;
  std::optional<std::string> save_file_dialog(const std::string& filter) override;

 private:
  void command(int id);

  Prompt& prompt_;
  DialogUnits units_;
  std::map<int, QWidget*> controls_;
  CControlView* view_ = nullptr;
};

// The width of the main window's control panel column, in pixels.
inline constexpr int kControlColumnWidth = 300;

// The pane on the left of the main window. The form keeps its size; it is
// laid out to fit the column's width beside a vertical scroll bar, so the
// pane scrolls only vertically, when it is lower than the form. Tab and
// Shift+Tab cycle through the form's controls and never leave the pane.
class ControlPane : public QScrollArea {
  Q_OBJECT

 public:
  ControlPane(CKorvaneDoc& document, Prompt& prompt, QWidget* parent = nullptr);
  ~ControlPane() override;

  PanelForm& form() const { return *form_; }
  CControlView& view() const { return *view_; }

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  // The width the form may take in a column of kControlColumnWidth pixels
  // with the vertical scroll bar shown.
  int form_width_in_column() const;

  class Host : public PaneHost {
   public:
    explicit Host(ControlPane& pane) : pane_(pane) {}
    void repaint() override;
    void set_scroll_size(int32_t width, int32_t height) override;
    ImagePoint scroll_position() const override;
    void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;

   private:
    ControlPane& pane_;
  };

  Host host_{*this};
  PanelForm* form_;
  std::unique_ptr<CControlView> view_;
};

// A caption as a static label shows it: "&&" becomes "&", and a single "&"
// (which would mark a mnemonic) is dropped.
QString label_text(const char* caption);

}  // namespace korvane
