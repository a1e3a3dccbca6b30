#include "app/qt/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QWindow>

#include "app/document.h"
#include "app/qt/control_pane.h"
#include "app/qt/icons.h"
#include "app/qt/picture_pane.h"
#include "app/resource.h"
#include "app/views.h"

namespace korvane {

FixedSplitterHandle::FixedSplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent) {
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover, false);
}

void FixedSplitterHandle::mousePressEvent(QMouseEvent* event) { event->ignore(); }
void FixedSplitterHandle::mouseMoveEvent(QMouseEvent* event) { event->ignore(); }
void FixedSplitterHandle::mouseReleaseEvent(QMouseEvent* event) { event->ignore(); }
void FixedSplitterHandle::mouseDoubleClickEvent(QMouseEvent* event) { event->ignore(); }

bool FixedSplitterHandle::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
      return true;  // no hover highlight either
    default:
      return QSplitterHandle::event(event);
  }
}

CSplitOverride::CSplitOverride(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {}

QSplitterHandle* CSplitOverride::createHandle() { return new FixedSplitterHandle(orientation(), this); }

namespace {

struct CommandText {
  int command;
  const char* menu_text;
  const char* prompt;
  const char* tool_tip;
};

// Menu text, status-bar prompt and tool tip of every menu and tool-bar command.
constexpr CommandText kCommandTexts[] = {
    {ID_FILE_NEW, "Reset All", "Reset All", "Reset All"},
    {ID_SAVE_TEMPLATE_IMAGE, "Save Template Image", "Save Template Image", "Save Template Image"},
    {ID_SAVE_TEST_IMAGE, "Save Test Image", "Save Test Image", "Save Test Image"},
    {ID_SAVE_FEATURE_IMAGE, "Save Feature Located Image", "Save Feature Located Image",
     "Save Feature Located Image"},
    {ID_APP_ABOUT, "About Program ...", "Display program information, version number and copyright",
     "About Program"},
    {ID_APP_EXIT, "Exit", "Quit the application; prompts to save documents", "Exit"},
    {ID_VIEW_TOOLBAR, "Toolbar", "Show or hide the toolbar", "Toggle ToolBar"},
    {ID_VIEW_STATUS_BAR, "Status Bar", "Show or hide the status bar", "Toggle StatusBar"},
    {ID_NEXT_PANE, "Next Pane", "Switch to the next window pane", "Next Pane"},
    {ID_PREV_PANE, "Previous Pane", "Switch back to the previous window pane", "Previous Pane"},
};

// Tool bar 128, left to right, without separators.
constexpr int kToolBarCommands[] = {ID_FILE_NEW, ID_SAVE_TEMPLATE_IMAGE, ID_SAVE_TEST_IMAGE,
                                    ID_SAVE_FEATURE_IMAGE, ID_APP_ABOUT};

}  // namespace

CMainFrame::CMainFrame(CKorvaneDoc& document, Prompt& prompt, std::function<bool(int)> application_command)
    : document_(document), prompt_(prompt), application_command_(std::move(application_command)) {
  setWindowIcon(program_icon());
  setContextMenuPolicy(Qt::NoContextMenu);
  create_panes();
  create_actions();
  create_menu();
  create_tool_bar();
  create_status_bar();
  create_accelerators();
  active_pane_ = control_pane_;
  // While a command's work runs, Reset All and the Saves wait for it (and
  // Esc cancels it, in eventFilter).
  connect(&control_pane_->form(), &PanelForm::work_started, this, [this] { update_command_ui(); });
  connect(&control_pane_->form(), &PanelForm::work_finished, this, [this] { update_command_ui(); });
  // The panel's status text takes the idle message's place, so a prompt
  // hides it only while the prompt is shown.
  connect(&control_pane_->form(), &PanelForm::status_text_changed, this, [this](const QString& text) {
    ready_message_->setText(text.isEmpty() ? QStringLiteral("Ready") : text);
  });
  update_command_ui();
  update_title();
  qApp->installEventFilter(this);
}

CMainFrame::~CMainFrame() { qApp->removeEventFilter(this); }

void CMainFrame::create_panes() {
  outer_splitter_ = new CSplitOverride(Qt::Horizontal, this);
  outer_splitter_->setObjectName(QStringLiteral("outerSplitter"));
  control_pane_ = new ControlPane(document_, prompt_, outer_splitter_);

  right_splitter_ = new QSplitter(Qt::Vertical, outer_splitter_);
  right_splitter_->setObjectName(QStringLiteral("rightSplitter"));
  top_splitter_ = new QSplitter(Qt::Horizontal, right_splitter_);
  top_splitter_->setObjectName(QStringLiteral("topSplitter"));

  template_pane_ = new PicturePane(prompt_, top_splitter_);
  template_pane_->set_view(std::make_unique<CLeftImageView>(document_, template_pane_->host()));
  test_pane_ = new PicturePane(prompt_, top_splitter_);
  test_pane_->set_view(std::make_unique<CRightImageView>(document_, test_pane_->host()));
  feature_pane_ = new PicturePane(prompt_, right_splitter_);
  feature_pane_->set_view(std::make_unique<CFeatureView>(document_, feature_pane_->host()));

  control_pane_->setObjectName(QStringLiteral("controlPane"));
  template_pane_->setObjectName(QStringLiteral("templatePane"));
  test_pane_->setObjectName(QStringLiteral("testPane"));
  feature_pane_->setObjectName(QStringLiteral("featurePane"));
  panes_ = {control_pane_, template_pane_, test_pane_, feature_pane_};

  // The first column or row keeps its size; the last takes the rest.
  constexpr int kRest = 1 << 20;
  for (QSplitter* splitter : {static_cast<QSplitter*>(outer_splitter_), right_splitter_, top_splitter_}) {
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(true);
  }
  outer_splitter_->setSizes({kControlColumnWidth, kRest});
  right_splitter_->setSizes({450, kRest});
  top_splitter_->setSizes({550, kRest});
  setCentralWidget(outer_splitter_);
}

void CMainFrame::create_actions() {
  for (const CommandText& text : kCommandTexts) {
    auto* action = new QAction(QString::fromUtf8(text.menu_text), this);
    action->setStatusTip(QString::fromUtf8(text.prompt));
    action->setToolTip(QString::fromUtf8(text.tool_tip));
    action->setIcon(tool_bar_icon(text.command));
    action->setIconVisibleInMenu(false);
    const int command = text.command;
    connect(action, &QAction::triggered, this, [this, command] { route_command(command); });
    actions_[command] = action;
  }
  for (int command : {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR}) {
    actions_[command]->setCheckable(true);
    actions_[command]->setChecked(true);
  }
}

void CMainFrame::create_menu() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(actions_[ID_FILE_NEW]);
  file->addSeparator();
  file->addAction(actions_[ID_APP_EXIT]);
  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  view->addAction(actions_[ID_VIEW_TOOLBAR]);
  view->addAction(actions_[ID_VIEW_STATUS_BAR]);
  view->addSeparator();
  view->addAction(actions_[ID_NEXT_PANE]);
  view->addAction(actions_[ID_PREV_PANE]);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(actions_[ID_APP_ABOUT]);
}

void CMainFrame::create_tool_bar() {
  tool_bar_ = new QToolBar(this);
  tool_bar_->setObjectName(QStringLiteral("toolBar128"));
  tool_bar_->setMovable(true);
  tool_bar_->setFloatable(true);
  tool_bar_->setAllowedAreas(Qt::AllToolBarAreas);
  tool_bar_->setIconSize(kToolButtonSize);
  tool_bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  for (int command : kToolBarCommands) tool_bar_->addAction(actions_[command]);
  addToolBar(Qt::TopToolBarArea, tool_bar_);
  connect(tool_bar_, &QToolBar::visibilityChanged, this, [this](bool) {
    actions_[ID_VIEW_TOOLBAR]->setChecked(!tool_bar_->isHidden());
  });
}

void CMainFrame::create_status_bar() {
  status_bar_ = new QStatusBar(this);
  setStatusBar(status_bar_);
  // The idle message: hidden while a prompt is shown, back when it goes.
  ready_message_ = new QLabel(QStringLiteral("Ready"), status_bar_);
  ready_message_->setObjectName(QStringLiteral("readyMessage"));
  status_bar_->addWidget(ready_message_, 1);
  // The key indicators. Qt gives no portable way to read the Caps, Num and
  // Scroll Lock states, so they are always shown greyed.
  const char* names[] = {"CAP", "NUM", "SCRL"};
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(QString::fromLatin1(names[i]), status_bar_);
    label->setObjectName(QStringLiteral("indicator%1").arg(QString::fromLatin1(names[i])));
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 12);
    label->setEnabled(false);
    status_bar_->addPermanentWidget(label);
    indicators_[i] = label;
  }
}

// The keys are bound to the commands' actions, so that the menus show them
// beside their items; each key has this one binding only. The actions are
// also the window's own, which keeps the keys working wherever the focus is
// in the window, whether or not the menus are shown.
void CMainFrame::create_accelerators() {
  struct Key {
    QKeySequence keys;
    int command;
  };
  const Key keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_N), ID_FILE_NEW},
      {QKeySequence(Qt::Key_F6), ID_NEXT_PANE},
      {QKeySequence(Qt::SHIFT | Qt::Key_F6), ID_PREV_PANE},
  };
  for (const Key& key : keys) {
    QAction* command = actions_[key.command];
    command->setShortcut(key.keys);
    command->setShortcutContext(Qt::WindowShortcut);
    addAction(command);
  }
}

QAction* CMainFrame::action(int command) const {
  const auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::update_title() {
  setWindowTitle(QString::fromStdString(document_.title()) + QStringLiteral(" - ") + QString::fromUtf8(kFrameTitle));
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  control_pane_->form().abandon_work();
  QMainWindow::closeEvent(event);
}

QRect normal_geometry(const QRect& work_area) {
  QRect normal(0, 0, work_area.width() * 4 / 5, work_area.height() * 4 / 5);
  normal.moveCenter(work_area.center());
  return normal;
}

void CMainFrame::show_maximized_at_start() {
  const QScreen* shown_on = screen();
  work_area_ = shown_on ? shown_on->availableGeometry() : QRect();
  if (work_area_.isValid()) {
    setGeometry(normal_geometry(work_area_));
    awaiting_first_expose_ = true;
  }
  showMaximized();
}

bool CMainFrame::command_available(int command) const {
  const bool working = control_pane_->form().working();
  switch (command) {
    case ID_SAVE_TEMPLATE_IMAGE:
    case ID_SAVE_TEST_IMAGE:
    case ID_SAVE_FEATURE_IMAGE:
      // These belong to the control panel.
      return active_pane_ == control_pane_ && !working;
    case ID_APP_EXIT:
    case ID_VIEW_TOOLBAR:
    case ID_VIEW_STATUS_BAR:
    case ID_NEXT_PANE:
    case ID_PREV_PANE:
      return true;
    case ID_FILE_NEW:
      return static_cast<bool>(application_command_) && !working;
    case ID_APP_ABOUT:
      return static_cast<bool>(application_command_);
    default:
      return false;
  }
}

bool CMainFrame::route_command(int command) {
  // The active pane first: only the control panel takes commands.
  if (active_pane_ == control_pane_ && control_pane_->view().OnCommand(command)) return true;
  // Then the window.
  switch (command) {
    case ID_APP_EXIT:
      close();
      return true;
    case ID_VIEW_TOOLBAR:
      tool_bar_->setVisible(tool_bar_->isHidden());
      actions_[ID_VIEW_TOOLBAR]->setChecked(!tool_bar_->isHidden());
      return true;
    case ID_VIEW_STATUS_BAR:
      status_bar_->setVisible(status_bar_->isHidden());
      actions_[ID_VIEW_STATUS_BAR]->setChecked(!status_bar_->isHidden());
      return true;
    case ID_NEXT_PANE:
      activate_next_pane(1);
      return true;
    case ID_PREV_PANE:
      activate_next_pane(-1);
      return true;
    default:
      break;
  }
  // Then the application.
  const bool taken = application_command_ && application_command_(command);
  if (taken) update_title();
  return taken;
}

void CMainFrame::set_active_pane(QWidget* pane) {
  if (pane == active_pane_) return;
  active_pane_ = pane;
  update_command_ui();
}

void CMainFrame::update_command_ui() {
  for (const auto& [command, action] : actions_) action->setEnabled(command_available(command));
}

void CMainFrame::activate_next_pane(int step) {
  int index = 0;
  for (int i = 0; i < static_cast<int>(panes_.size()); ++i) {
    if (panes_[i] == active_pane_) index = i;
  }
  const int count = static_cast<int>(panes_.size());
  QWidget* next = panes_[(index + step + count) % count];
  set_active_pane(next);
  next->setFocus(Qt::OtherFocusReason);
}

QWidget* CMainFrame::pane_of(QObject* object) const {
  for (QObject* o = object; o; o = o->parent()) {
    for (QWidget* pane : panes_) {
      if (o == pane) return pane;
    }
    // Dialogs and message boxes owned by a pane are windows of their own:
    // working in them does not activate the pane.
    if (o == this || (o->isWidgetType() && static_cast<QWidget*>(o)->isWindow())) break;
  }
  return nullptr;
}

// A mouse press in a pane, or the focus entering one, makes it the active
// pane. The window's first exposure completes show_maximized_at_start.
// While a command's work runs, Esc anywhere in the window asks it to stop
// (at other times Esc goes on to the pane, for the pending corner).
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
      control_pane_->form().working() && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this) {
    control_pane_->form().cancel_work();
    return true;
  }
  if (type == QEvent::Expose && awaiting_first_expose_ && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    awaiting_first_expose_ = false;
    // A window manager frames and maximises the window before it first
    // shows it; a window still bare and at its normal size has none to do so.
    // The platform window is sized, not the widget, which would drop the
    // maximised state and the normal geometry with it.
    if (isMaximized() && windowHandle()->frameMargins().isNull() && geometry() == normal_geometry(work_area_)) {
      windowHandle()->setGeometry(work_area_);
    }
  }
  if ((type == QEvent::MouseButtonPress || type == QEvent::FocusIn) && watched->isWidgetType()) {
    if (QWidget* pane = pane_of(watched)) set_active_pane(pane);
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace korvane
