// The main window: the fixed four-pane layout, the menu, the tool bar, the
// status bar, the keyboard commands and the routing of commands to the
// active pane, then the window, then the application.
#pragma once

#include <QMainWindow>
#include <QRect>
#include <QSplitter>
#include <QSplitterHandle>

#include <array>
#include <functional>
#include <map>

class QAction;
class QLabel;
class QStatusBar;
class QToolBar;

namespace korvane {

class CKorvaneDoc;
class ControlPane;
class PicturePane;
class Prompt;

// The bar of the outer splitter: the mouse never reaches it, so the cursor
// stays the ordinary arrow over it and it cannot be dragged.
class FixedSplitterHandle : public QSplitterHandle {
  Q_OBJECT

 public:
  FixedSplitterHandle(Qt::Orientation orientation, QSplitter* parent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
};

// The outer splitter, whose bars never move.
class CSplitOverride : public QSplitter {
  Q_OBJECT

 public:
  explicit CSplitOverride(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  QSplitterHandle* createHandle() override;
};

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the panes (attaching their views to the document in the order
  // control panel, template, test, feature) and the bars. Commands that
  // neither the active pane nor the window takes go to application_command.
  CMainFrame(CKorvaneDoc& document, Prompt& prompt, std::function<bool(int)> application_command);
  ~CMainFrame() override;

  // Sends a menu, tool-bar or keyboard command along the routing; false when
  // nobody takes it.
  bool route_command(int command);
  // Whether anybody takes the command now (its menu item and button are
  // enabled exactly then).
  bool command_available(int command) const;

  // The caption: the document's title, " - ", the program's title.
  void update_title();

  // Shows the window maximised on its screen. The normal state, the one a
  // window manager restores, is set first: normal_geometry of the work area.
  // Where nothing maximises the window (a desktop without a window manager),
  // the window takes the whole work area itself once it is shown.
  void show_maximized_at_start();

  // The pane that receives commands first: set by a click or by the focus
  // entering a pane, and by F6 and Shift+F6.
  QWidget* active_pane() const { return active_pane_; }
  void set_active_pane(QWidget* pane);

  ControlPane* control_pane() const { return control_pane_; }
  PicturePane* template_pane() const { return template_pane_; }
  PicturePane* test_pane() const { return test_pane_; }
  PicturePane* feature_pane() const { return feature_pane_; }
  CSplitOverride* outer_splitter() const { return outer_splitter_; }
  QSplitter* right_splitter() const { return right_splitter_; }
  QSplitter* top_splitter() const { return top_splitter_; }
  QToolBar* tool_bar() const { return tool_bar_; }
  QStatusBar* status_bar() const { return status_bar_; }
  // The action of a menu or tool-bar command, or null.
  QAction* action(int command) const;
  // The key indicators CAP, NUM and SCRL.
  QLabel* indicator(int index) const { return indicators_[index]; }


 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A work still running is asked to stop and its results are dropped; the
  // window goes at once, without waiting for the work's thread.
  void closeEvent(QCloseEvent* event) override;

 private:
  void create_panes();
  void create_actions();
  void create_menu();
  void create_tool_bar();
  void create_status_bar();
  void create_accelerators();
  void update_command_ui();
  void activate_next_pane(int step);
  QWidget* pane_of(QObject* object) const;

  CKorvaneDoc& document_;
  Prompt& prompt_;
  std::function<bool(int)> application_command_;

  // Window parts, in the order the window declares them.
  CSplitOverride* outer_splitter_ = nullptr;
  QSplitter* right_splitter_ = nullptr;
  QSplitter* top_splitter_ = nullptr;
  QStatusBar* status_bar_ = nullptr;
  QLabel* ready_message_ = nullptr;  // the status bar's idle message or the panel's status text
  QToolBar* tool_bar_ = nullptr;

  ControlPane* control_pane_ = nullptr;
  PicturePane* template_pane_ = nullptr;
  PicturePane* test_pane_ = nullptr;
  PicturePane* feature_pane_ = nullptr;
  std::array<QWidget*, 4> panes_{};
  QWidget* active_pane_ = nullptr;

  std::map<int, QAction*> actions_;

  std::array<QLabel*, 3> indicators_{};

  // Set by show_maximized_at_start until the window is first exposed.
  bool awaiting_first_expose_ = false;
  QRect work_area_;
};

// The window's normal (restored) geometry on a work area: four fifths of its
// width and height, centred in it.
QRect normal_geometry(const QRect& work_area);

// The program's own title, shown after the document's in the caption.
inline constexpr const char* kFrameTitle = "Korvane / Feature Locate Program";

}  // namespace korvane
