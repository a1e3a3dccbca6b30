#include "app/qt/control_pane.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/panel_layout.h"
#include "app/qt/prompt.h"
#include "app/resource.h"
#include "app/views.h"

namespace korvane {

QString label_text(const char* caption) {
  const QString raw = QString::fromUtf8(caption);
  QString shown;
  for (qsizetype i = 0; i < raw.size(); ++i) {
    if (raw[i] == QLatin1Char('&')) {
      if (i + 1 < raw.size() && raw[i + 1] == QLatin1Char('&')) {
        shown += QLatin1Char('&');
        ++i;
      }
      continue;
    }
    shown += raw[i];
  }
  return shown;
}

PanelForm::PanelForm(Prompt& prompt, int max_width, QWidget* parent) : QWidget(parent), prompt_(prompt) {
  setFont(form_font(kPanelFont, kPanelFontPoints));
  // A click on the form itself (not on a control) still makes the panel the
  // active pane.
  setFocusPolicy(Qt::ClickFocus);
  // The fallback faces of the form font run a little wider than the face the
  // layout was made for; the horizontal units are narrowed to keep the form
  // within its column (captions still fit, as labels and check boxes grow to
  // their text below).
  units_ = dialog_units(font()).fit_across(kPanelWidthDlu, max_width);

  for (const ControlSpec& item : panel_controls()) {
    const QString caption = QString::fromUtf8(item.caption);
    QWidget* widget = nullptr;
    switch (item.kind) {
      case ControlKind::GroupBox:
        // Qt's group box takes "&&" for one "&" as the panel's captions do.
        widget = new QGroupBox(caption, this);
        break;
      case ControlKind::Label: {
        auto* label = new QLabel(label_text(item.caption), this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
        widget = label;
        break;
      }
      case ControlKind::Edit:
      case ControlKind::DigitsEdit: {
        auto* edit = new QLineEdit(this);
        if (item.kind == ControlKind::DigitsEdit) {
          edit->setValidator(
              new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        }
        widget = edit;
        break;
      }
      case ControlKind::CheckBox: {
        auto* box = new QCheckBox(caption, this);
        const int id = item.id;
        // clicked comes only from the user, after the box has toggled itself.
        connect(box, &QCheckBox::clicked, this, [this, id] { command(id); });
        widget = box;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(caption, this);
        button->setAutoDefault(false);
        const int id = item.id;
        connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
        widget = button;
        break;
      }
      case ControlKind::Progress: {
        auto* bar = new QProgressBar(this);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        widget = bar;
        break;
      }
    }
    QRect rect = units_.map(item.x, item.y, item.width, item.height);
    // A label or check box whose caption is wider in this font than in the
    // layout's grows to the right (into the free space the layout leaves
    // there) instead of clipping its caption.
    if (item.kind == ControlKind::Label || item.kind == ControlKind::CheckBox) {
      rect.setWidth(std::max(rect.width(), widget->sizeHint().width()));
    }
    widget->setGeometry(rect);
    if (item.id >= 0) {
      widget->setObjectName(QStringLiteral("control%1").arg(item.id));
      controls_[item.id] = widget;
    }
  }
  setFixedSize(units_.map(0, 0, kPanelWidthDlu, kPanelHeightDlu).size());
}

PanelForm::~PanelForm() { stop_work(); }

// One running work: what it is, its thread, and what the work sees.
struct PanelForm::Job : WorkProgress {
  explicit Job(PanelForm& form, Work work) : form(form), work(std::move(work)) {}

  // From the worker thread: the position travels to the bar through the
  // form's event queue (the form outlives the thread, which it waits for).
  void set_progress(int position) override {
    if (hook) hook(position);
    PanelForm* target = &form;
    QMetaObject::invokeMethod(
        target, [target, position] { target->set_progress(IDC_PROGRESS, position); }, Qt::QueuedConnection);
  }
  void set_stage_progress(int position) override { set_progress(position); }
  bool cancel_requested() const override { return cancel.load(); }

  PanelForm& form;
  Work work;
  std::function<void(int position)> hook;
  QThread* thread = nullptr;
  std::exception_ptr failure;
  std::atomic<bool> cancel{false};
  bool abandoned = false;  // the commit is dropped
};

void PanelForm::run_work(Work work) {
  // One work at a time: the controls that start one are disabled meanwhile.
  if (job_) return;
  job_ = std::make_shared<Job>(*this, std::move(work));
  Job* job = job_.get();
  enabled_before_.clear();
  focus_before_ = QApplication::focusWidget();
  for (const auto& [id, widget] : controls_) {
    enabled_before_[id] = widget->isEnabled();
    widget->setEnabled(id == IDC_CANCEL_WORK ? job->work.cancellable : id == IDC_PROGRESS);
  }
  QApplication::setOverrideCursor(Qt::BusyCursor);
  job->hook = worker_hook;
  job->thread = QThread::create([job] {
    try {
      if (job->hook) job->hook(0);
      job->work.run(*job);
    } catch (...) {
      job->failure = std::current_exception();
    }
  });
  // finished is emitted on the worker thread; the form receives it queued.
  connect(job->thread, &QThread::finished, this, [this] { finish_work(true); });
  emit work_started();
  job->thread->start();
}

// The work stops at its next check, which can be the end of a long stage:
// the Cancel button greys at once to show that it was taken.
void PanelForm::cancel_work() {
  if (!job_ || !job_->work.cancellable) return;
  job_->cancel = true;
  if (QWidget* cancel = control(IDC_CANCEL_WORK)) cancel->setEnabled(false);
}

void PanelForm::abandon_work() {
  if (!job_) return;
  job_->cancel = true;
  job_->abandoned = true;
}

void PanelForm::stop_work() {
  if (!job_) return;
  job_->cancel = true;
  disconnect(job_->thread, nullptr, this, nullptr);
  finish_work(false);
}

void PanelForm::finish_work(bool commit) {
  if (!job_) return;
  const std::shared_ptr<Job> job = std::move(job_);
  job->thread->wait();
  delete job->thread;
  job->thread = nullptr;
  for (const auto& [id, enabled] : enabled_before_) {
    if (QWidget* widget = control(id)) widget->setEnabled(enabled);
  }
  enabled_before_.clear();
  if (focus_before_ && focus_before_->isEnabled()) focus_before_->setFocus(Qt::OtherFocusReason);
  focus_before_ = nullptr;
  QApplication::restoreOverrideCursor();
  emit work_finished();
  if (commit && !job->abandoned && job->work.commit) job->work.commit(job->failure);
}

void PanelForm::set_status_text(const std::string& text) { emit status_text_changed(QString::fromStdString(text)); }

QWidget* PanelForm::control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void PanelForm::command(int id) {
  if (view_) view_->OnCommand(id);
}

std::string PanelForm::text(int id) const {
  QWidget* widget = control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  return {};
}

void PanelForm::set_text(int id, const std::string& text) {
  QWidget* widget = control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(QString::fromStdString(text));
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(QString::fromStdString(text));
  }
}

bool PanelForm::checked(int id) const {
  auto* box = qobject_cast<QCheckBox*>(control(id));
  return box && box->isChecked();
}

void PanelForm::set_checked(int id, bool checked) {
  if (auto* box = qobject_cast<QCheckBox*>(control(id))) box->setChecked(checked);
}

bool PanelForm::enabled(int id) const {
  QWidget* widget = control(id);
  return widget && widget->isEnabled();
}

void PanelForm::set_enabled(int id, bool enabled) {
  if (QWidget* widget = control(id)) widget->setEnabled(enabled);
}

void PanelForm::set_progress(int id, int position) {
  if (auto* bar = qobject_cast<QProgressBar*>(control(id))) {
    bar->setValue(position);
    // Paint the new position now, even where the caller does not return to
    // the event loop before its next step.
    bar->repaint();
  }
}

int PanelForm::progress(int id) const {
  auto* bar = qobject_cast<QProgressBar*>(control(id));
  return bar ? bar->value() : 0;
}

// Every kind shows as the same warning box; the kind is for korvane-cli.
void PanelForm::message_box(const std::string& message, const std::string& caption, MessageKind) {
  prompt_.warning(this, QString::fromStdString(message), QString::fromStdString(caption));
}

std::optional<std::string> PanelForm::open_file_dialog(const std::string& filter) {
  const auto path = prompt_.open_file(this, qt_file_filter(filter));
  if (!path) return std::nullopt;
  return QFile::encodeName(*path).toStdString();
}

std::optional<std::string> PanelForm::save_file_dialog(const std::string& filter) {
  const auto path = prompt_.save_file(this, qt_file_filter(filter));
  if (!path) return std::nullopt;
  return QFile::encodeName(*path).toStdString();
}

ControlPane::ControlPane(CKorvaneDoc& document, Prompt& prompt, QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(false);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFrameShape(QFrame::StyledPanel);
  setBackgroundRole(QPalette::Window);
  setMinimumSize(0, 0);
  form_ = new PanelForm(prompt, form_width_in_column());
  setWidget(form_);
  view_ = std::make_unique<CControlView>(document, host_, *form_);
  form_->set_view(view_.get());
}

ControlPane::~ControlPane() {
  form_->set_view(nullptr);
}

int ControlPane::form_width_in_column() const {
  int width = kControlColumnWidth - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
  if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this)) {
    width -= style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, this);
  }
  return std::max(1, width);
}

// Tab and Shift+Tab move to the next or previous control of the form that
// takes the focus by Tab, wrapping round at either end, as in a dialog; the
// other panes are reached by F6 or a click only. The control reached is
// scrolled into view.
bool ControlPane::focusNextPrevChild(bool next) {
  QWidget* from = QApplication::focusWidget();
  if (!from || !(from == this || isAncestorOf(from))) from = this;
  for (QWidget* w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w && w != from;
       w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
    if (form_->isAncestorOf(w) && w->isEnabled() && w->isVisibleTo(form_) && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      ensureWidgetVisible(w);
      return true;
    }
  }
  // No control takes the focus: it stays where it is.
  return true;
}

void ControlPane::Host::repaint() { pane_.widget()->repaint(); }

// The form's scrollable size is the form itself.
void ControlPane::Host::set_scroll_size(int32_t, int32_t) {}

ImagePoint ControlPane::Host::scroll_position() const {
  return ImagePoint{pane_.horizontalScrollBar()->value(), pane_.verticalScrollBar()->value()};
}

void ControlPane::Host::message_box(const std::string& message, const std::string& caption, MessageKind kind) {
  pane_.form().message_box(message, caption, kind);
}

}  // namespace korvane
