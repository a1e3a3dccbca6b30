/*
 * Draws the tool bar pictures and the program icon in code with QPainter instead of loading image
 * files. The two public functions call the private painters, which start from a transparent pixmap
 * and return it finished; nothing is cached, so each call paints afresh. Coordinates are fixed
 * pixels for a 16 x 15 or 32 x 32 canvas, so changing a size means redrawing the shapes. QPixmap
 * needs a running QGuiApplication, so call these only after it exists.
 */
#include "app/qt/icons.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>

#include "app/resource.h"

namespace korvane {

namespace {

QPixmap blank(QSize size) {
  QPixmap pixmap(size);
  // A new QPixmap has undefined contents, so it must be filled before painting.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

// A sheet of paper with its top-right corner folded.
QPixmap page_picture() {
  QPixmap pixmap = blank(kToolButtonSize);
  QPainter p(&pixmap);
  const QPolygon sheet({{3, 1}, {9, 1}, {12, 4}, {12, 13}, {3, 13}});
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPolygon(sheet);
  p.setPen(QPen(Qt::black, 0));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(sheet);
  p.drawPolyline(QPolygon({{9, 1}, {9, 4}, {12, 4}}));
  return pixmap;
}

// A diskette with a badge in its lower right corner telling which picture it
// saves: a cyan box (template), yellow sampled points (test) or a white
// cross (features).
QPixmap diskette_picture(int command) {
  QPixmap pixmap = blank(kToolButtonSize);
  QPainter p(&pixmap);
  // Width 0 is a cosmetic pen, one pixel wide. An outlined drawRect covers one pixel more each way
  // than its size: 12 x 12 here paints columns and rows 0 to 12.
  p.setPen(QPen(Qt::black, 0));
  p.setBrush(QColor(0, 0, 128));
  p.drawRect(0, 0, 12, 12);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRect(3, 1, 7, 5);  // label
  p.setBrush(QColor(192, 192, 192));
  p.drawRect(4, 9, 5, 4);  // shutter
  p.setBrush(QColor(0, 0, 128));
  p.drawRect(5, 10, 1, 2);

  const QRect badge(9, 8, 7, 7);
  p.setPen(QPen(Qt::black, 0));
  p.setBrush(Qt::black);
  // One less each way makes up for the outline: the badge fills columns 9 to 15 and rows 8 to 14,
  // ending exactly at the picture's corner.
  p.drawRect(badge.adjusted(0, 0, -1, -1));
  switch (command) {
    case ID_SAVE_TEMPLATE_IMAGE:
      p.setPen(QPen(QColor(0, 255, 255), 0));
      p.setBrush(Qt::NoBrush);
      p.drawRect(11, 10, 2, 2);
      break;
    case ID_SAVE_TEST_IMAGE:
      p.setPen(QPen(QColor(255, 255, 0), 0));
      p.drawPoints(QPolygon({{10, 13}, {11, 11}, {12, 9}, {13, 11}, {14, 13}}));
      break;
    default:
      p.setPen(QPen(Qt::white, 0));
      p.drawLine(10, 9, 14, 13);
      p.drawLine(14, 9, 10, 13);
      break;
  }
  return pixmap;
}

// A question mark in a blue disc.
QPixmap about_picture() {
  QPixmap pixmap = blank(kToolButtonSize);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 64, 192));
  // The half pixel centres the disc at (8, 7.5), the middle of the 16 x 15 picture and of the text
  // rectangle below.
  p.drawEllipse(QRectF(1, 0.5, 14, 14));
  QFont font;
  font.setPixelSize(12);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(1, 0, 14, 15), Qt::AlignCenter, QStringLiteral("?"));
  return pixmap;
}

QPixmap program_picture(int side) {
  QPixmap pixmap = blank(QSize(32, 32));
  {
    // The enclosing block ends the painter before the pixmap is scaled or returned.
    QPainter p(&pixmap);
    p.fillRect(0, 0, 32, 6, QColor(192, 192, 192));
    p.fillRect(0, 6, 32, 26, Qt::black);
    p.setPen(QPen(QColor(0, 0, 255), 0));
    p.drawPolyline(QPolygon({{2, 28}, {8, 12}, {14, 20}, {20, 9}, {29, 27}}));
    p.setPen(QPen(QColor(0, 255, 255), 0));
    p.drawRect(15, 14, 10, 9);
    p.setPen(QPen(Qt::white, 0));
    p.drawLine(17, 16, 23, 22);
    p.drawLine(23, 16, 17, 22);
    p.setPen(QPen(Qt::black, 0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, 31, 31);
  }
  return side == 32 ? pixmap : pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

QIcon tool_bar_icon(int command) {
  switch (command) {
    case ID_FILE_NEW:
      return QIcon(page_picture());
    case ID_SAVE_TEMPLATE_IMAGE:
    case ID_SAVE_TEST_IMAGE:
    case ID_SAVE_FEATURE_IMAGE:
      return QIcon(diskette_picture(command));
    case ID_APP_ABOUT:
      return QIcon(about_picture());
    default:
      return QIcon();
  }
}

QIcon program_icon() {
  QIcon icon;
  icon.addPixmap(program_picture(32));
  icon.addPixmap(program_picture(16));
  return icon;
}

}  // namespace korvane
