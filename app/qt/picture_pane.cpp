#include "app/qt/picture_pane.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

#include "app/qt/prompt.h"
#include "app/qt/qt_canvas.h"
#include "app/views.h"

namespace korvane {

PicturePane::PicturePane(Prompt& prompt, QWidget* parent) : QAbstractScrollArea(parent), prompt_(prompt) {
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::StyledPanel);
  // Outside the title band and the picture area the pane shows the ordinary
  // window background.
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // Moves arrive without a button pressed too: the template pane's rubber
  // band follows the mouse between the two corner clicks.
  viewport()->setMouseTracking(true);
  setMinimumSize(0, 0);
}

PicturePane::~PicturePane() = default;

void PicturePane::set_view(std::unique_ptr<CView> view) {
  view_ = std::move(view);
  viewport()->update();
}

void PicturePane::set_scroll_size(int width, int height) {
  scroll_size_ = QSize(std::max(0, width), std::max(0, height));
  update_scroll_bars();
}

ImagePoint PicturePane::scroll_position() const {
  return ImagePoint{horizontalScrollBar()->value(), verticalScrollBar()->value()};
}

// The bars range over the part of the scrollable size that does not fit; a
// page is the visible extent (which also sizes the slider) and a line a
// hundredth of the whole.
void PicturePane::update_scroll_bars() {
  const QSize visible = viewport()->size();
  QScrollBar* h = horizontalScrollBar();
  QScrollBar* v = verticalScrollBar();
  h->setRange(0, std::max(0, scroll_size_.width() - visible.width()));
  h->setPageStep(std::max(1, visible.width()));
  h->setSingleStep(std::max(1, scroll_size_.width() / 100));
  v->setRange(0, std::max(0, scroll_size_.height() - visible.height()));
  v->setPageStep(std::max(1, visible.height()));
  v->setSingleStep(std::max(1, scroll_size_.height() / 100));
}

void PicturePane::paintEvent(QPaintEvent*) {
  if (!view_) return;
  QPainter painter(viewport());
  const ImagePoint offset = scroll_position();
  painter.translate(-offset.x, -offset.y);
  QtCanvas canvas(painter, palette(), font());
  view_->OnDraw(canvas);
}

void PicturePane::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && view_) {
    const QPoint at = event->position().toPoint();
    view_->OnLButtonDown(at.x(), at.y());
    event->accept();
    return;
  }
  QAbstractScrollArea::mousePressEvent(event);
}

void PicturePane::mouseMoveEvent(QMouseEvent* event) {
  if (view_) {
    const QPoint at = event->position().toPoint();
    view_->OnMouseMove(at.x(), at.y());
  }
  QAbstractScrollArea::mouseMoveEvent(event);
}

// Esc goes to the view first (the template pane cancels a pending corner);
// a key the view does not use goes on to the window.
void PicturePane::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && view_ && view_->OnKeyDown(kKeyEscape)) {
    event->accept();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void PicturePane::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  update_scroll_bars();
}

void PicturePane::scrollContentsBy(int, int) { viewport()->update(); }

// The panes are changed by F6 and clicks, never by Tab.
bool PicturePane::focusNextPrevChild(bool) { return true; }

void PicturePane::Host::repaint() { pane_.viewport()->repaint(); }

void PicturePane::Host::invalidate() { pane_.viewport()->update(); }

void PicturePane::Host::set_scroll_size(int32_t width, int32_t height) { pane_.set_scroll_size(width, height); }

ImagePoint PicturePane::Host::scroll_position() const { return pane_.scroll_position(); }

// Shown as the panel shows it: the same warning box for every kind.
void PicturePane::Host::message_box(const std::string& message, const std::string& caption, MessageKind) {
  pane_.prompt_.warning(&pane_, QString::fromStdString(message), QString::fromStdString(caption));
}

}  // namespace korvane
