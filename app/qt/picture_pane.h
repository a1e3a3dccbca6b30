// A picture pane: a scrolling window that shows one of the picture views
// A picture pane: a scrolling window that shows one of the picture views
// (template, test or feature) and passes it left clicks, mouse moves (with
// tracking on, so without a button too) and Esc. It has no controls of its
// own, so Tab and Shift+Tab leave the focus in it.
#pragma once

#include <QAbstractScrollArea>
#include <QSize>

#include <memory>

#include "app/platform.h"

namespace korvane {

class CView;
class Prompt;

class PicturePane : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit PicturePane(Prompt& prompt, QWidget* parent = nullptr);
  ~PicturePane() override;

  // What the view asks of its window.
  PaneHost& host() { return host_; }
  // Takes the view that draws this pane (made with host()).
  void set_view(std::unique_ptr<CView> view);
  CView* view() const { return view_.get(); }

  // The scrollable size last set by the view's commands.
  QSize scroll_size() const { return scroll_size_; }
  void set_scroll_size(int width, int height);
  ImagePoint scroll_position() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool focusNextPrevChild(bool next) override;

 private:
  class Host : public PaneHost {
   public:
    explicit Host(PicturePane& pane) : pane_(pane) {}
    void repaint() override;
    void invalidate() override;
    void set_scroll_size(int32_t width, int32_t height) override;
    ImagePoint scroll_position() const override;
    void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;

   private:
    PicturePane& pane_;
  };

  void update_scroll_bars();

  Prompt& prompt_;
  Host host_{*this};
  std::unique_ptr<CView> view_;
  QSize scroll_size_{0, 0};
};

}  // namespace korvane
