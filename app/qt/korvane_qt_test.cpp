// GUI tests of the desktop program, through its real widgets, on Qt's
// offscreen platform (a 1600 x 1000 screen, set up by main below). Every
// dialog is answered by a ScriptedPrompt, so nothing modal ever blocks.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSemaphore>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "app/document.h"
#include "app/panel_layout.h"
#include "app/qt/application.h"
#include "app/qt/control_pane.h"
#include "app/qt/dialog_units.h"
#include "app/qt/main_frame.h"
#include "app/qt/picture_pane.h"
#include "app/qt/prompt.h"
#include "app/qt/qt_canvas.h"
#include "app/resource.h"
#include "app/scripted_workbench.h"
#include "app/views.h"
#include "shape/random.h"

using namespace korvane;

namespace {

constexpr uint32_t kSessionSeed = 20240611;
constexpr QRgb kCyan = 0xFF00FFFF;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;

QRgb rgb_at(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000u; }

// A grey picture with a few bright shapes on a dark ground; shift moves the
// shapes and stretch widens them, so the test picture is a warped template.
QByteArray shapes_pgm(int width, int height, int shift_x, int shift_y, double stretch) {
  QByteArray data = QStringLiteral("P5\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x - shift_x) / stretch;
      const double v = y - shift_y;
      int g = 40;
      if (u >= 20 && u < 80 && v >= 20 && v < 60) g = 200;                               // block
      if ((u - 140) * (u - 140) + (v - 50) * (v - 50) < 28 * 28) g = 230;                // disc
      if (v >= 90 && v < 140 && u >= 30 + (140 - v) / 2 && u < 110 - (140 - v) / 2) g = 170;  // wedge
      if (u >= 130 && u < 180 && v >= 100 && v < 112) g = 250;                           // bar
      data.append(static_cast<char>(g));
    }
  }
  return data;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sends a press, a move by delta and a release to a splitter handle, the way
// a mouse drag arrives (the handle reads the global position).
void drag_handle(QWidget* handle, QPoint delta) {
  const QPoint from = handle->rect().center();
  const QPoint to = from + delta;
  QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(handle, &press);
  QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(handle, &release);
}

// Records the progress bar's position each time it is painted.
// Lets a held work go on when a test ends, a failed check included, so that
// the window can close.
struct LetGo {
  QSemaphore& go;
  ~LetGo() { go.release(1000); }
};

class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
  std::vector<int> positions;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == bar_ && event->type() == QEvent::Paint) positions.push_back(bar_->value());
    return false;
  }

 private:
  QProgressBar* bar_;
};

}  // namespace

class KorvaneQtTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<ScriptedPrompt> prompt_;
  std::unique_ptr<CKorvaneApp> app_;
  std::unique_ptr<QTemporaryDir> dir_;

  CMainFrame& frame() { return *app_->main_frame(); }
  CKorvaneDoc& doc() { return *app_->document(); }
  PanelForm& form() { return frame().control_pane()->form(); }
  template <class W>
  W* control(int id) {
    return qobject_cast<W*>(form().control(id));
  }
  void click(int id) {
    QWidget* widget = form().control(id);
    QVERIFY2(widget, qPrintable(QStringLiteral("no control %1").arg(id)));
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    // The long commands run off the user-interface thread: wait for the end
    // of their commit.
    QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
  }
  QToolButton* tool_button(int command) {
    return qobject_cast<QToolButton*>(frame().tool_bar()->widgetForAction(frame().action(command)));
  }
  QString path(const QString& name) const { return dir_->filePath(name); }

  // Loads a picture through the Load button and the scripted open dialog,
  // then runs Edge Detect & Sample.
  void load_and_detect(int load, int detect, const QString& file) {
    prompt_->answer_open(file);
    click(load);
    click(detect);
  }


  // What a Map leaves in the document, to compare runs with.
  struct MapOutcome {
    bool mapped = false;
    PointList matched;
    PointList carried;  // the template points through the spline
    double quality = 0;
    uint32_t random_state = 0;
    bool operator==(const MapOutcome&) const = default;
  };
  static MapOutcome outcome_of(CKorvaneDoc& d) {
    MapOutcome o;
    o.mapped = d.m_mapped;
    o.matched = d.m_matchedTestPoints;
    o.carried = d.m_templatePoints;
    if (d.m_mapped) d.m_spline.Apply(o.carried);
    o.quality = d.m_quality;
    o.random_state = random_source().state();
    return o;
  }

  // The same session on the scripted platform, which runs every command at
  // once on this thread: the outcome of each of maps Maps in a row.
  std::vector<MapOutcome> scripted_maps(bool robust, int maps) {
    ScriptedWorkbench bench;
    random_source().seed(kSessionSeed);
    bench.form.open_answers.push_back(path("template.pgm").toStdString());
    bench.form.click(bench.panel, IDC_LOAD_TEMPLATE);
    bench.form.click(bench.panel, IDC_TEMPLATE_EDGE_DETECT);
    bench.form.open_answers.push_back(path("test.pgm").toStdString());
    bench.form.click(bench.panel, IDC_LOAD_TEST);
    bench.form.click(bench.panel, IDC_TEST_EDGE_DETECT);
    if (robust) bench.form.click(bench.panel, IDC_ROBUST_MAPPING);
    std::vector<MapOutcome> outcomes;
    for (int k = 0; k < maps; ++k) {
      bench.form.click(bench.panel, IDC_MAP);
      outcomes.push_back(outcome_of(bench.doc));
    }
    return outcomes;
  }

  // Loads and detects the session pictures through the widgets, seeded as
  // scripted_maps seeds, and ticks Robust Mapping when asked.
  void prepare_session(bool robust) {
    write_session_pictures();
    random_source().seed(kSessionSeed);
    load_and_detect(IDC_LOAD_TEMPLATE, IDC_TEMPLATE_EDGE_DETECT, path("template.pgm"));
    load_and_detect(IDC_LOAD_TEST, IDC_TEST_EDGE_DETECT, path("test.pgm"));
    QVERIFY(!doc().m_templatePoints.empty() && !doc().m_testPoints.empty());
    if (robust) click(IDC_ROBUST_MAPPING);
  }

  void write_session_pictures() {
    QVERIFY(write_file(path("template.pgm"), shapes_pgm(200, 160, 0, 0, 1.0)));
    QVERIFY(write_file(path("test.pgm"), shapes_pgm(200, 160, 6, 4, 1.05)));
  }

 private slots:
  // The offscreen platform warns on every top-level window that it cannot
  // pass size hints on; nothing here depends on them, so that one warning is
  // dropped before it reaches the test log.
  void initTestCase() {
    static QtMessageHandler test_log = nullptr;
    test_log = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
      if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
      if (test_log) test_log(type, context, message);
    });
  }

  void init() {
    prompt_ = std::make_unique<ScriptedPrompt>();
    app_ = std::make_unique<CKorvaneApp>(*prompt_);
    QVERIFY(app_->InitInstance());
    QVERIFY(QTest::qWaitForWindowExposed(&frame()));
    frame().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&frame()));
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
  }

  void cleanup() {
    if (prompt_) QVERIFY2(prompt_->unexpected.empty(), "a dialog was asked for that the test did not expect");
    app_.reset();
    prompt_.reset();
    dir_.reset();
  }

  void startUpLayoutAndCaption() {
    QVERIFY(frame().windowState() & Qt::WindowMaximized);
    QCOMPARE(frame().windowTitle(), QStringLiteral("Untitled - Korvane / Feature Locate Program"));
    QCOMPARE(frame().outer_splitter()->sizes().value(0), 300);
    QCOMPARE(frame().right_splitter()->sizes().value(0), 450);
    QCOMPARE(frame().top_splitter()->sizes().value(0), 550);
    QCOMPARE(frame().control_pane()->width(), 300);
    QCOMPARE(frame().template_pane()->width(), 550);
    QCOMPARE(frame().template_pane()->height(), 450);
    // The rest goes to the last column and row.
    QVERIFY(frame().test_pane()->width() > 100);
    QVERIFY(frame().feature_pane()->height() > 100);

    // Panes attach to the document in the order control, template, test, feature.
    const auto& views = doc().views();
    QCOMPARE(views.size(), std::size_t(4));
    QCOMPARE(views[0], static_cast<CView*>(&frame().control_pane()->view()));
    QCOMPARE(views[1], frame().template_pane()->view());
    QCOMPARE(views[2], frame().test_pane()->view());
    QCOMPARE(views[3], frame().feature_pane()->view());
    QVERIFY(doc().FindView<CFeatureView>() == frame().feature_pane()->view());

    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().control_pane()));
    QCOMPARE(doc().m_templateTitle, std::string("     Template Image View"));
    QCOMPARE(doc().m_testTitle, std::string("     Test Image View"));
    QCOMPARE(frame().template_pane()->scroll_size(), QSize(100, 100));
    QVERIFY(prompt_->warnings.empty());

    // When the window is resized the first column and row keep their sizes.
    frame().showNormal();
    frame().resize(1200, 800);
    QTRY_COMPARE(frame().width(), 1200);
    QCOMPARE(frame().outer_splitter()->sizes().value(0), 300);
    QCOMPARE(frame().right_splitter()->sizes().value(0), 450);
    QCOMPARE(frame().top_splitter()->sizes().value(0), 550);
  }

  void startUpPanelDefaults() {
    const std::pair<int, const char*> texts[] = {{1002, "500"}, {1003, "10"}, {1004, "8"},  {1009, "1.5"},
                                                 {1010, "12"},  {1014, "1.5"}, {1015, "12"}};
    for (const auto& [id, text] : texts) QCOMPARE(control<QLineEdit>(id)->text(), QString::fromLatin1(text));
    for (int id : {1005, 1006, 1011, 1012, 1013, 1007, 1008, 1016, 1017, 1018}) {
      QVERIFY2(!control<QCheckBox>(id)->isEnabled(), qPrintable(QString::number(id)));
      QVERIFY2(control<QCheckBox>(id)->isChecked(), qPrintable(QString::number(id)));
    }
    QVERIFY(!control<QPushButton>(1020)->isEnabled());
    QVERIFY(!control<QPushButton>(1022)->isEnabled());
    for (int id : {1000, 1001, 1019, 1021, 1024, 1023, 1026, 1025, 1029, 1027, 1002, 1009}) {
      QVERIFY2(form().control(id)->isEnabled(), qPrintable(QString::number(id)));
    }
    QVERIFY(control<QCheckBox>(1027)->isChecked());
    auto* bar = control<QProgressBar>(1028);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
  }

  // Every control sits where the panel's dialog-unit layout puts it, its
  // caption fits inside it, and no two controls overlap.
  void panelLayoutInDialogUnits() {
    const DialogUnits& units = form().units();
    QVERIFY(units.base_x > 2 && units.base_y > 6);
    QCOMPARE(form().size(), units.map(0, 0, kPanelWidthDlu, kPanelHeightDlu).size());
    std::vector<QWidget*> widgets;
    for (QObject* child : form().children()) {
      if (auto* widget = qobject_cast<QWidget*>(child)) widgets.push_back(widget);
    }
    const auto specs = panel_controls();
    QCOMPARE(widgets.size(), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const ControlSpec& item = specs[i];
      QWidget* widget = widgets[i];
      const QRect rect = units.map(item.x, item.y, item.width, item.height);
      const QRect actual = widget->geometry();
      QCOMPARE(actual.topLeft(), rect.topLeft());
      QCOMPARE(actual.height(), rect.height());
      QVERIFY2(actual.width() >= rect.width(), item.caption);
      if (item.id >= 0) QCOMPARE(form().control(item.id), widget);
      const QFontMetrics metrics(widget->font());
      const QString shown = label_text(item.caption);
      if (item.kind == ControlKind::Label || item.kind == ControlKind::CheckBox) {
        QVERIFY2(widget->sizeHint().width() <= actual.width(), item.caption);
      } else if (item.kind == ControlKind::Button) {
        QVERIFY2(metrics.horizontalAdvance(shown) + 6 <= actual.width(), item.caption);
      }
      if (item.kind == ControlKind::GroupBox) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (specs[j].kind == ControlKind::GroupBox) continue;
        QVERIFY2(!widgets[j]->geometry().intersects(actual),
                 qPrintable(QStringLiteral("%1 overlaps %2").arg(item.caption, specs[j].caption)));
      }
      // Inside its group box, if any.
      for (std::size_t j = 0; j < i; ++j) {
        if (specs[j].kind == ControlKind::GroupBox && widgets[j]->geometry().contains(actual.topLeft())) {
          QVERIFY2(widgets[j]->geometry().contains(actual), item.caption);
        }
      }
    }
    // "&&" in a caption is one ampersand, not a mnemonic.
    QCOMPARE(control<QPushButton>(1020)->text(), QStringLiteral("Edge Detect && Sample"));
    QVERIFY(QKeySequence::mnemonic(control<QPushButton>(1020)->text()).isEmpty());
    QCOMPARE(label_text("Reduce Outliers && Update"), QStringLiteral("Reduce Outliers & Update"));
    // The 300-pixel column is narrower than the form, so the pane scrolls.
    if (form().width() > frame().control_pane()->viewport()->width()) {
      QVERIFY(frame().control_pane()->horizontalScrollBar()->maximum() > 0);
    }
  }

  // A check box toggles itself before its command runs: Group Points
  // without located features warns, and the box stays unticked.
  void checkBoxTogglesThenCommands() {
    click(IDC_GROUP_POINTS);
    QVERIFY(!control<QCheckBox>(IDC_GROUP_POINTS)->isChecked());
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(prompt_->warnings[0].message, QStringLiteral("Feature(s) not located."));
    QVERIFY(doc().m_groupPoints);
  }

  // The kind of a message is for korvane-cli: the program shows every kind
  // as the same warning box owned by the panel.
  void everyMessageKindShowsTheSameBox() {
    for (const MessageKind kind :
         {MessageKind::Information, MessageKind::Outcome, MessageKind::Warning, MessageKind::Error}) {
      form().message_box("Template image mapped to test image.", "Images are mapped ...", kind);
    }
    QCOMPARE(prompt_->warnings.size(), std::size_t(4));
    for (const auto& warning : prompt_->warnings) {
      QCOMPARE(warning.message, QStringLiteral("Template image mapped to test image."));
      QCOMPARE(warning.caption, QStringLiteral("Images are mapped ..."));
      QCOMPARE(warning.owner, static_cast<QWidget*>(&form()));
    }
  }

  void digitsOnlyFieldsRefuseAPoint() {
    auto* threshold = control<QLineEdit>(1010);
    threshold->clear();
    QTest::keyClicks(threshold, "2.5");
    QCOMPARE(threshold->text(), QStringLiteral("25"));
    auto* sigma = control<QLineEdit>(1009);
    sigma->clear();
    QTest::keyClicks(sigma, "2.5");
    QCOMPARE(sigma->text(), QStringLiteral("2.5"));
    QCOMPARE(form().text(1009), std::string("2.5"));
  }

  void fileFiltersAndDialogs() {
    QCOMPARE(qt_file_filter("PGM Files (*.pgm)|*.pgm||"), QStringLiteral("PGM Files (*.pgm)"));
    QCOMPARE(qt_file_filter("BMP Files (*.bmp)|*.bmp||"), QStringLiteral("BMP Files (*.bmp)"));
    QCOMPARE(qt_file_filter("Pictures|*.pgm;*.pnm|All|*.*||"), QStringLiteral("Pictures (*.pgm *.pnm);;All (*.*)"));

    auto open = make_open_dialog(nullptr, QStringLiteral("PGM Files (*.pgm)"));
    QCOMPARE(open->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(open->fileMode(), QFileDialog::AnyFile);  // the file need not exist
    QVERIFY(open->testOption(QFileDialog::DontUseNativeDialog));
    QVERIFY(open->defaultSuffix().isEmpty());
    QCOMPARE(open->nameFilters(), QStringList{QStringLiteral("PGM Files (*.pgm)")});
    // A name that does not exist is accepted as it stands.
    const QString missing = path("missing.pgm");
    open->show();
    open->selectFile(missing);
    QVERIFY(QMetaObject::invokeMethod(open.get(), "accept"));
    QCOMPARE(open->result(), int(QDialog::Accepted));
    QCOMPARE(open->selectedFiles(), QStringList{missing});

    auto save = make_save_dialog(nullptr, QStringLiteral("BMP Files (*.bmp)"));
    QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
    QVERIFY(!save->testOption(QFileDialog::DontConfirmOverwrite));
    QVERIFY(save->defaultSuffix().isEmpty());
    QCOMPARE(save->nameFilters(), QStringList{QStringLiteral("BMP Files (*.bmp)")});

    auto box = make_warning_box(nullptr, QStringLiteral("Images have not been mapped."),
                                QStringLiteral("Map image ..."));
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->text(), QStringLiteral("Images have not been mapped."));
    QCOMPARE(box->windowTitle(), QStringLiteral("Map image ..."));
  }

  void aboutBox() {
    frame().action(ID_APP_ABOUT)->trigger();
    QCOMPARE(prompt_->about_boxes, 1);

    auto about = make_about_box(&frame());
    QCOMPARE(about->windowTitle(), QStringLiteral("About Program"));
    auto* text = about->findChild<QLabel*>(QStringLiteral("aboutText"));
    QVERIFY(text);
    QCOMPARE(text->text(), QStringLiteral("Korvane / Feature Locate Program, Version 1.0"));
    QVERIFY(QFontMetrics(text->font()).horizontalAdvance(text->text()) <= text->width());
    auto* icon = about->findChild<QLabel*>(QStringLiteral("aboutIcon"));
    QVERIFY(icon && !icon->pixmap().isNull());
    auto* ok = about->findChild<QPushButton*>(QStringLiteral("aboutOk"));
    QVERIFY(ok && ok->isDefault());
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    about->show();
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(about->result(), int(QDialog::Accepted));
    QVERIFY(!about->isVisible());
  }

  void menusToolBarAndStatusBar() {
    const QList<QAction*> menus = frame().menuBar()->actions();
    QCOMPARE(menus.size(), 3);
    QCOMPARE(menus[0]->text(), QStringLiteral("&File"));
    QCOMPARE(menus[1]->text(), QStringLiteral("&View"));
    QCOMPARE(menus[2]->text(), QStringLiteral("&Help"));
    const QList<QAction*> file = menus[0]->menu()->actions();
    QCOMPARE(file.size(), 3);
    QCOMPARE(file[0]->text(), QStringLiteral("Reset All"));
    QVERIFY(file[1]->isSeparator());
    QCOMPARE(file[2]->text(), QStringLiteral("Exit"));
    QCOMPARE(menus[2]->menu()->actions().value(0)->text(), QStringLiteral("About Program ..."));

    QToolBar* bar = frame().tool_bar();
    QVERIFY(bar->isMovable());
    QVERIFY(bar->isFloatable());
    QCOMPARE(bar->allowedAreas(), Qt::AllToolBarAreas);
    QCOMPARE(frame().toolBarArea(bar), Qt::TopToolBarArea);
    QCOMPARE(bar->iconSize(), QSize(16, 15));
    const int commands[] = {ID_FILE_NEW, ID_SAVE_TEMPLATE_IMAGE, ID_SAVE_TEST_IMAGE, ID_SAVE_FEATURE_IMAGE,
                            ID_APP_ABOUT};
    const QList<QAction*> buttons = bar->actions();
    QCOMPARE(buttons.size(), 5);  // no separators
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(buttons[i], frame().action(commands[i]));
      QVERIFY(!buttons[i]->icon().isNull());
      QVERIFY(tool_button(commands[i])->autoRaise());  // flat
    }
    QCOMPARE(frame().action(ID_SAVE_TEST_IMAGE)->toolTip(), QStringLiteral("Save Test Image"));
    QCOMPARE(frame().action(ID_SAVE_FEATURE_IMAGE)->statusTip(), QStringLiteral("Save Feature Located Image"));
    QCOMPARE(frame().action(ID_APP_ABOUT)->toolTip(), QStringLiteral("About Program"));
    QCOMPARE(frame().action(ID_VIEW_TOOLBAR)->toolTip(), QStringLiteral("Toggle ToolBar"));
    QCOMPARE(frame().action(ID_APP_EXIT)->statusTip(),
             QStringLiteral("Quit the application; prompts to save documents"));

    auto* ready = frame().status_bar()->findChild<QLabel*>(QStringLiteral("readyMessage"));
    QVERIFY(ready && ready->isVisible());
    QCOMPARE(ready->text(), QStringLiteral("Ready"));
    const char* indicators[] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) QCOMPARE(frame().indicator(i)->text(), QString::fromLatin1(indicators[i]));

    // The mouse over a button shows its prompt in place of "Ready".
    QToolButton* save_test = tool_button(ID_SAVE_TEST_IMAGE);
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), save_test->mapToGlobal(QPointF(3, 3)));
    QApplication::sendEvent(save_test, &enter);
    QCOMPARE(frame().status_bar()->currentMessage(), QStringLiteral("Save Test Image"));
    QVERIFY(!ready->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(save_test, &leave);
    QVERIFY(frame().status_bar()->currentMessage().isEmpty());
    QVERIFY(ready->isVisible());

    // The bar toggles hide and show their bar and keep their check marks.
    QAction* toolbar = frame().action(ID_VIEW_TOOLBAR);
    QAction* statusbar = frame().action(ID_VIEW_STATUS_BAR);
    QVERIFY(toolbar->isChecked() && statusbar->isChecked());
    toolbar->trigger();
    QVERIFY(bar->isHidden());
    QVERIFY(!toolbar->isChecked());
    statusbar->trigger();
    QVERIFY(frame().status_bar()->isHidden());
    QVERIFY(!statusbar->isChecked());
    toolbar->trigger();
    statusbar->trigger();
    QVERIFY(!bar->isHidden() && toolbar->isChecked());
    QVERIFY(!frame().status_bar()->isHidden() && statusbar->isChecked());
  }

  // The panel's status text (the quality after a standard Map) stands where
  // "Ready" stood, and an empty one brings "Ready" back.
  void statusTextTakesTheIdleMessagesPlace() {
    auto* ready = frame().status_bar()->findChild<QLabel*>(QStringLiteral("readyMessage"));
    QVERIFY(ready);
    const std::string text = map_status_text(0.43);
    frame().control_pane()->form().set_status_text(text);
    QCOMPARE(ready->text(), QString::fromStdString(text));
    QVERIFY(ready->text().contains(QStringLiteral("Robust Mapping (Map View Controls) aligns more closely.")));
    frame().control_pane()->form().set_status_text("");
    QCOMPARE(ready->text(), QStringLiteral("Ready"));
  }

  // The bar beside the control panel neither moves nor shows a sizing
  // cursor; the two inner bars move.
  void onlyTheInnerBarsMove() {
    QSplitterHandle* fixed = frame().outer_splitter()->handle(1);
    QCOMPARE(fixed->cursor().shape(), Qt::ArrowCursor);
    drag_handle(fixed, QPoint(80, 0));
    QCOMPARE(frame().outer_splitter()->sizes().value(0), 300);

    QSplitterHandle* row = frame().right_splitter()->handle(1);
    QCOMPARE(row->cursor().shape(), Qt::SplitVCursor);
    drag_handle(row, QPoint(0, -50));
    QCOMPARE(frame().right_splitter()->sizes().value(0), 400);

    QSplitterHandle* column = frame().top_splitter()->handle(1);
    QCOMPARE(column->cursor().shape(), Qt::SplitHCursor);
    drag_handle(column, QPoint(40, 0));
    QCOMPARE(frame().top_splitter()->sizes().value(0), 590);
  }

  void saveButtonsFollowTheActivePane() {
    const int saves[] = {ID_SAVE_TEMPLATE_IMAGE, ID_SAVE_TEST_IMAGE, ID_SAVE_FEATURE_IMAGE};
    for (int command : saves) QVERIFY(tool_button(command)->isEnabled());

    QTest::mouseClick(frame().template_pane()->viewport(), Qt::LeftButton, {}, QPoint(20, 60));
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().template_pane()));
    for (int command : saves) QVERIFY(!tool_button(command)->isEnabled());
    QVERIFY(tool_button(ID_FILE_NEW)->isEnabled());
    QVERIFY(tool_button(ID_APP_ABOUT)->isEnabled());
    // A click on a disabled button does nothing.
    QTest::mouseClick(tool_button(ID_SAVE_TEMPLATE_IMAGE), Qt::LeftButton);
    QVERIFY(prompt_->warnings.empty());

    // The panel's own buttons work whatever pane is active (and a click in
    // the panel makes it active again).
    QTest::mouseClick(&form(), Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().control_pane()));
    for (int command : saves) QVERIFY(tool_button(command)->isEnabled());

    // At start-up nothing is loaded: Save warns and asks for no file name.
    QTest::mouseClick(tool_button(ID_SAVE_TEMPLATE_IMAGE), Qt::LeftButton);
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(prompt_->warnings[0].message, QStringLiteral("Template image has not been loaded."));
    QCOMPARE(prompt_->warnings[0].caption, QStringLiteral("Load template image ..."));
    QCOMPARE(prompt_->warnings[0].owner, static_cast<QWidget*>(&form()));
    QVERIFY(prompt_->save_filters.empty());

    // F6 and Shift+F6 walk the panes in order, and the active pane with them.
    QWidget* order[] = {frame().control_pane(), frame().template_pane(), frame().test_pane(),
                        frame().feature_pane()};
    for (int i = 1; i <= 4; ++i) {
      QTest::keyClick(&frame(), Qt::Key_F6);
      QCOMPARE(frame().active_pane(), order[i % 4]);
      QCOMPARE(QApplication::focusWidget(), order[i % 4]);
    }
    QTest::keyClick(&frame(), Qt::Key_F6, Qt::ShiftModifier);
    QCOMPARE(frame().active_pane(), order[3]);
    QVERIFY(!tool_button(ID_SAVE_FEATURE_IMAGE)->isEnabled());
  }

  void resetAllAsksNothing() {
    write_session_pictures();
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    QVERIFY(doc().m_templateDisplay != nullptr);
    QVERIFY(control<QPushButton>(1020)->isEnabled());
    QCOMPARE(frame().template_pane()->scroll_size(), QSize(250, 200));
    control<QLineEdit>(1002)->setText(QStringLiteral("77"));

    QTest::keyClick(&frame(), Qt::Key_N, Qt::ControlModifier);
    QVERIFY(doc().m_templateDisplay == nullptr);
    QCOMPARE(control<QLineEdit>(1002)->text(), QStringLiteral("500"));
    QVERIFY(!control<QPushButton>(1020)->isEnabled());
    QCOMPARE(frame().template_pane()->scroll_size(), QSize(100, 100));
    QVERIFY(prompt_->warnings.empty());
    QCOMPARE(frame().windowTitle(), QStringLiteral("Untitled - Korvane / Feature Locate Program"));

    // The menu item and the tool-bar button do the same.
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    QTest::mouseClick(tool_button(ID_FILE_NEW), Qt::LeftButton);
    QVERIFY(doc().m_templateDisplay == nullptr);
    QVERIFY(prompt_->warnings.empty());
    QVERIFY(prompt_->open_filters.size() == 2);
    // Both filters reach the dialog, the common formats first.
    QCOMPARE(prompt_->open_filters[0],
             QStringLiteral("Pictures (*.pgm *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.webp *.ppm);;PGM Files (*.pgm)"));
    auto open = make_open_dialog(nullptr, prompt_->open_filters[0]);
    QCOMPARE(open->nameFilters(),
             (QStringList{QStringLiteral("Pictures (*.pgm *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.webp *.ppm)"),
                          QStringLiteral("PGM Files (*.pgm)")}));
  }

  void exitAsksNothing() {
    frame().action(ID_APP_EXIT)->trigger();
    QVERIFY(!frame().isVisible());
    QVERIFY(prompt_->warnings.empty());
  }

  // A click outside the picture warns from the template pane.
  void clickOutsideThePicture() {
    write_session_pictures();
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    QTest::mouseClick(frame().template_pane()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(prompt_->warnings[0].message, QStringLiteral("Cursor outside of image."));
    QCOMPARE(prompt_->warnings[0].owner, static_cast<QWidget*>(frame().template_pane()));
    QCOMPARE(doc().m_cornerClicks, 0);
  }

  // The pane draws scrolled content and adds the scroll position to clicks.
  void scrolledPane() {
    write_session_pictures();
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    PicturePane* pane = frame().template_pane();
    pane->set_scroll_size(3000, 3000);
    pane->horizontalScrollBar()->setValue(7);
    pane->verticalScrollBar()->setValue(10);
    QCOMPARE(pane->host().scroll_position(), (ImagePoint{7, 10}));
    const QImage shot = pane->viewport()->grab().toImage();
    // Content row 24 (the band's shadow line) is viewport row 14; row 25 on
    // is the picture.
    QCOMPARE(rgb_at(shot, 100, 14), QColor(pane->palette().color(QPalette::Dark)).rgb() | 0xFF000000u);
    const uint32_t word = (*doc().m_templateDisplay)[0 * 200 + 7];
    QCOMPARE(rgb_at(shot, 0, 15), word | 0xFF000000u);

    QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, QPoint(20, 30));
    QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, QPoint(50, 70));
    QCOMPARE(doc().m_boxes.size(), std::size_t(1));
    QCOMPARE(doc().m_boxes[0], (SelectionBox{27, 40, 57, 80}));
  }

  // Lines include both end points and frames lie inside their rectangle;
  // pictures are shown word for word.
  void canvasPixels() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
      QPainter painter(&image);
      QPalette palette;
      QtCanvas canvas(painter, palette, QFont());
      canvas.line(2, 3, 12, 3, 0xFF0000);
      canvas.line(5, 5, 12, 12, 0x00FF00);
      canvas.line(30, 20, 30, 20, 0xFFFFFF);
      canvas.frame_rect(15, 2, 25, 8, 0x00FFFF);
      canvas.frame_rect(15, 10, 15, 20, 0x00FFFF);  // empty: nothing
      canvas.fill_rect(32, 2, 35, 4, 0x123456);
      // Grey, edge colour, point colour (over an edge), grey.
      Raster<uint8_t> edges(1);
      edges[0] = 0b0110;
      const PanePicture picture(SharedPicture(GreyImage{0x10, 0x40, 0x70, 0xA0}), std::move(edges), {2}, 4);
      canvas.picture(20, 24, picture, 2, 2);
      QCOMPARE(canvas.face_colour(), palette.color(QPalette::Button).rgb() & 0xFFFFFFu);
    }
    QCOMPARE(rgb_at(image, 2, 3), 0xFFFF0000u);
    QCOMPARE(rgb_at(image, 12, 3), 0xFFFF0000u);
    QCOMPARE(rgb_at(image, 13, 3), kBlack);
    QCOMPARE(rgb_at(image, 1, 3), kBlack);
    for (int i = 5; i <= 12; ++i) QCOMPARE(rgb_at(image, i, i), 0xFF00FF00u);
    QCOMPARE(rgb_at(image, 13, 13), kBlack);
    QCOMPARE(rgb_at(image, 30, 20), kWhite);
    QCOMPARE(rgb_at(image, 15, 2), kCyan);
    QCOMPARE(rgb_at(image, 24, 7), kCyan);
    QCOMPARE(rgb_at(image, 24, 2), kCyan);
    QCOMPARE(rgb_at(image, 15, 7), kCyan);
    QCOMPARE(rgb_at(image, 25, 7), kBlack);
    QCOMPARE(rgb_at(image, 24, 8), kBlack);
    QCOMPARE(rgb_at(image, 16, 3), kBlack);
    QCOMPARE(rgb_at(image, 15, 10), kBlack);
    QCOMPARE(rgb_at(image, 32, 2), 0xFF123456u);
    QCOMPARE(rgb_at(image, 34, 3), 0xFF123456u);
    QCOMPARE(rgb_at(image, 35, 3), kBlack);
    QCOMPARE(rgb_at(image, 32, 4), kBlack);
    QCOMPARE(rgb_at(image, 20, 24), 0xFF101010u);
    QCOMPARE(rgb_at(image, 21, 24), 0xFF0000FFu);
    QCOMPARE(rgb_at(image, 20, 25), 0xFFFFFF00u);
    QCOMPARE(rgb_at(image, 21, 25), 0xFFA0A0A0u);
    QCOMPARE(rgb_at(image, 22, 25), kBlack);

    // Scrolled so that the picture's corner lies off the device: the part
    // that is shown sits at its place, word for word.
    GreyImage ramp(12 * 9);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 2);
    const PanePicture wide(SharedPicture(ramp), Raster<uint8_t>(), {}, int64_t(ramp.size()));
    QImage scrolled(8, 6, QImage::Format_RGB32);
    scrolled.fill(Qt::black);
    {
      QPainter painter(&scrolled);
      painter.translate(-5, -4);
      QtCanvas canvas(painter, QPalette(), QFont());
      canvas.picture(1, 2, wide, 12, 9);
    }
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int px = x + 5 - 1, py = y + 4 - 2;
        const uint32_t expected = px < 12 && py < 9 ? (wide[py * 12 + px] | 0xFF000000u) : kBlack;
        QCOMPARE(rgb_at(scrolled, x, y), expected);
      }
    }
  }

  void seedFromEnvironmentText() {
    QCOMPARE(seed_from_text("42"), std::optional<uint32_t>(42));
    QCOMPARE(seed_from_text("4294967295"), std::optional<uint32_t>(4294967295u));
    for (const char* bad : {"", "4294967296", "-1", "12a", " 5", "0x10"}) {
      QVERIFY2(!seed_from_text(bad).has_value(), bad);
    }
    QVERIFY(!seed_from_text(nullptr).has_value());
  }

  // A whole session through the widgets: load and detect both pictures, Map,
  // a box, Locate Feature(s), save the feature picture.
  void wholeSession() {
    write_session_pictures();
    random_source().seed(kSessionSeed);
    load_and_detect(IDC_LOAD_TEMPLATE, IDC_TEMPLATE_EDGE_DETECT, path("template.pgm"));
    QVERIFY(!doc().m_templatePoints.empty());
    load_and_detect(IDC_LOAD_TEST, IDC_TEST_EDGE_DETECT, path("test.pgm"));
    QVERIFY(!doc().m_testPoints.empty());
    QCOMPARE(doc().m_testCurrent, std::string("   (Current image: test.pgm)"));

    PaintRecorder recorder(control<QProgressBar>(IDC_PROGRESS));
    click(IDC_MAP);
    QVERIFY(doc().m_mapped);
    // 25, 75 and 100 are each painted while Map runs; the bar ends at 0.
    std::vector<int> stages;
    for (int position : recorder.positions) {
      if (stages.empty() || stages.back() != position) stages.push_back(position);
    }
    const std::vector<int> shown_in_order = {25, 75, 100};
    std::size_t next = 0;
    for (int position : stages) {
      if (next < shown_in_order.size() && position == shown_in_order[next]) ++next;
    }
    QCOMPARE(next, shown_in_order.size());
    QCOMPARE(control<QProgressBar>(IDC_PROGRESS)->value(), 0);

    // A box around the disc, corners given bottom-right first.
    PicturePane* left = frame().template_pane();
    QTest::mouseClick(left->viewport(), Qt::LeftButton, {}, QPoint(175, 25 + 85));
    QTest::mouseClick(left->viewport(), Qt::LeftButton, {}, QPoint(105, 25 + 15));
    QCOMPARE(doc().m_boxes.size(), std::size_t(1));
    const SelectionBox box{105, 40, 175, 110};
    QCOMPARE(doc().m_boxes[0], box);

    click(IDC_LOCATE_FEATURES);
    QVERIFY(doc().m_featureDisplay != nullptr);
    QCOMPARE(doc().m_featureCentres.size(), std::size_t(1));
    QCOMPARE(doc().m_featureHulls.size(), std::size_t(1));

    // Locate made the panel active again, so its Save button is enabled.
    const QString saved = path("features.bmp");
    prompt_->answer_save(saved);
    QVERIFY(tool_button(ID_SAVE_FEATURE_IMAGE)->isEnabled());
    QTest::mouseClick(tool_button(ID_SAVE_FEATURE_IMAGE), Qt::LeftButton);
    QVERIFY(!prompt_->save_filters.empty());
    QCOMPARE(prompt_->save_filters[0], QStringLiteral("BMP Files (*.bmp);;PNG Files (*.png)"));
    const QByteArray bmp = read_file(saved);
    QVERIFY(bmp.size() > 54);
    QCOMPARE(bmp.left(2), QByteArray("BM"));

    for (const auto& warning : prompt_->warnings) {
      QVERIFY2(warning.caption != QStringLiteral("Outside image ..."), qPrintable(warning.message));
    }

    // The template pane: the box's cyan frame lies on the inside of its
    // rectangle, right and bottom edges exclusive.
    const QImage left_shot = left->viewport()->grab().toImage();
    QCOMPARE(rgb_at(left_shot, box.left, box.top), kCyan);
    QCOMPARE(rgb_at(left_shot, box.right - 1, box.bottom - 1), kCyan);
    QCOMPARE(rgb_at(left_shot, box.right - 1, box.top + 20), kCyan);
    QCOMPARE(rgb_at(left_shot, box.left + 20, box.bottom - 1), kCyan);
    QVERIFY(rgb_at(left_shot, box.right, box.top + 20) != kCyan);
    QVERIFY(rgb_at(left_shot, box.left + 20, box.bottom) != kCyan);
    QVERIFY(rgb_at(left_shot, box.left + 1, box.top + 1) != kCyan);

    // The test pane shows its picture pixel for pixel below the title band,
    // and black beyond it.
    const QImage right_shot = frame().test_pane()->viewport()->grab().toImage();
    const DisplayBuffer test_picture = doc().m_testDisplay->words();
    for (int y = 0; y < doc().m_testHeight; ++y) {
      for (int x = 0; x < doc().m_testWidth; ++x) {
        if (rgb_at(right_shot, x, y + 25) != (test_picture[y * doc().m_testWidth + x] | 0xFF000000u)) {
          QFAIL(qPrintable(QStringLiteral("test pane pixel %1,%2").arg(x).arg(y)));
        }
      }
    }
    QCOMPARE(rgb_at(right_shot, doc().m_testWidth + 5, 30), kBlack);
    QCOMPARE(rgb_at(right_shot, 5, 25 + doc().m_testHeight + 5), kBlack);

    // The feature pane: the title band's 3-D frame and face, the white cross
    // ends around the centre, the hull's vertices and segments.
    const QImage feature_shot = frame().feature_pane()->viewport()->grab().toImage();
    const QPalette& palette = frame().feature_pane()->palette();
    QCOMPARE(rgb_at(feature_shot, 5, 0), palette.color(QPalette::Light).rgb() | 0xFF000000u);
    QCOMPARE(rgb_at(feature_shot, 5, 24), palette.color(QPalette::Dark).rgb() | 0xFF000000u);
    QCOMPARE(rgb_at(feature_shot, 3, 12), palette.color(QPalette::Button).rgb() | 0xFF000000u);
    const ImagePoint centre = doc().m_featureCentres[0];
    const int cx = centre.x;
    const int cy = centre.y + 25;
    for (const QPoint end : {QPoint(cx + 7, cy + 7), QPoint(cx - 7, cy + 7), QPoint(cx + 7, cy - 7),
                             QPoint(cx - 7, cy - 7), QPoint(cx, cy), QPoint(cx + 3, cy - 3)}) {
      QCOMPARE(rgb_at(feature_shot, end.x(), end.y()), kWhite);
    }
    const PointList& hull = doc().m_featureHulls[0];
    QVERIFY(hull.size() >= 3);
    for (std::size_t k = 0; k < hull.size(); ++k) {
      const ImagePoint a = hull[k];
      const ImagePoint b = hull[(k + 1) % hull.size()];
      QCOMPARE(rgb_at(feature_shot, a.x, a.y + 25), kWhite);
      // Some pixel next to the segment's midpoint is on the line.
      const int mx = (a.x + b.x) / 2;
      const int my = (a.y + b.y) / 2 + 25;
      bool lit = false;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) lit = lit || rgb_at(feature_shot, mx + dx, my + dy) == kWhite;
      }
      QVERIFY2(lit, qPrintable(QStringLiteral("hull segment %1").arg(k)));
    }
    QCOMPARE(rgb_at(feature_shot, doc().m_featureWidth + 10, 40), kBlack);

    // Unticking Group Points (the box toggles, then the command runs) takes
    // the hull away at once; only the cross stays white.
    click(IDC_GROUP_POINTS);
    QVERIFY(!control<QCheckBox>(IDC_GROUP_POINTS)->isChecked());
    QVERIFY(!doc().m_groupPoints);
    const QImage ungrouped = frame().feature_pane()->viewport()->grab().toImage();
    int white_outside_cross = 0;
    for (int y = 25; y < ungrouped.height(); ++y) {
      for (int x = 0; x < ungrouped.width(); ++x) {
        const bool in_cross = std::abs(x - cx) <= 7 && std::abs(y - cy) <= 7;
        if (!in_cross && rgb_at(ungrouped, x, y) == kWhite) ++white_outside_cross;
      }
    }
    QCOMPARE(white_outside_cross, 0);
    QCOMPARE(rgb_at(ungrouped, cx + 7, cy - 7), kWhite);

    // The saved picture equals the batch tool's for the same seed and box
    // (which the tool takes in picture pixels).
#ifdef KORVANE_CLI
    const QString cli_out = path("cli");
    QDir().mkpath(cli_out);
    QProcess cli;
    cli.start(QStringLiteral(KORVANE_CLI),
              {QStringLiteral("--template"), path("template.pgm"), QStringLiteral("--test"), path("test.pgm"),
               QStringLiteral("--seed"), QString::number(kSessionSeed), QStringLiteral("--box"),
               QStringLiteral("%1,%2,%3,%4").arg(box.left).arg(box.top - 25).arg(box.right).arg(box.bottom - 25),
               QStringLiteral("--save-features"), cli_out + QStringLiteral("/features.bmp")});
    QVERIFY(cli.waitForFinished(60000));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
    QCOMPARE(read_file(cli_out + QStringLiteral("/features.bmp")), bmp);
#else
    qWarning("korvane-cli is not part of this build: the comparison with its picture is skipped");
#endif

    // Snapshot of the finished session for a look by eye, when asked for.
    const QByteArray shot_path = qgetenv("KORVANE_QT_TEST_SHOT");
    if (!shot_path.isEmpty()) {
      QTest::qWait(200);
      frame().grab().save(QString::fromLocal8Bit(shot_path));
      const QPixmap screen = frame().screen()->grabWindow(0);
      if (!screen.isNull()) screen.save(QString::fromLocal8Bit(shot_path) + QStringLiteral(".screen.png"));
    }
  }

  // Tab and Shift+Tab cycle through the panel's enabled controls in their
  // order and never leave it, so the panel stays the active pane and its
  // Save buttons stay enabled; the control reached is scrolled into view.
  // In a picture pane Tab keeps the focus where it is; F6 still moves on.
  void tabStaysInThePanel() {
    frame().showNormal();
    frame().resize(1200, 600);  // lower than the form: the panel scrolls
    QTRY_COMPARE(frame().height(), 600);
    QTRY_VERIFY(frame().control_pane()->verticalScrollBar()->isVisible());

    std::vector<QWidget*> cycle;
    for (const ControlSpec& item : panel_controls()) {
      QWidget* widget = item.id >= 0 ? form().control(item.id) : nullptr;
      if (widget && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)) cycle.push_back(widget);
    }
    QVERIFY(cycle.size() > 10);
    QVERIFY(!form().control(IDC_TEMPLATE_EDGE_DETECT)->isEnabled());  // skipped

    const int saves[] = {ID_SAVE_TEMPLATE_IMAGE, ID_SAVE_TEST_IMAGE, ID_SAVE_FEATURE_IMAGE};
    QWidget* viewport = frame().control_pane()->viewport();
    auto in_view = [viewport](QWidget* widget) {
      return viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()));
    };
    cycle.front()->setFocus(Qt::MouseFocusReason);
    const std::size_t n = cycle.size();
    for (std::size_t step = 1; step <= n + 2; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* expected = cycle[step % n];
      QCOMPARE(QApplication::focusWidget(), expected);
      QVERIFY2(in_view(expected), qPrintable(expected->objectName()));
      QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().control_pane()));
      for (int command : saves) QVERIFY(tool_button(command)->isEnabled());
    }
    // Back from the third control to the first, then round to the last.
    for (std::size_t step = 0; step < 3; ++step) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), cycle.back());
    QVERIFY(in_view(cycle.back()));
    QVERIFY(frame().control_pane()->verticalScrollBar()->value() > 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), cycle[n - 2]);

    // With the pane itself focused (as F6 leaves it), Tab enters its controls.
    frame().control_pane()->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(frame().control_pane(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), cycle.front());

    // A picture pane keeps the focus on Tab; F6 moves to the next pane.
    QTest::keyClick(&frame(), Qt::Key_F6);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(frame().template_pane()));
    QTest::keyClick(frame().template_pane(), Qt::Key_Tab);
    QTest::keyClick(frame().template_pane(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(frame().template_pane()));
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().template_pane()));
    QTest::keyClick(&frame(), Qt::Key_F6);
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().test_pane()));
  }

  // The window starts maximised; restored, it takes four fifths of the work
  // area, centred, so its frame lies wholly on the screen.
  void restoredGeometry() {
    const QRect area = frame().screen()->availableGeometry();
    QVERIFY(frame().isMaximized());
    QCOMPARE(frame().geometry(), frame().geometry() & area);
    QVERIFY(frame().width() > area.width() * 9 / 10);

    const QRect normal = normal_geometry(area);
    QCOMPARE(normal.size(), QSize(area.width() * 4 / 5, area.height() * 4 / 5));
    QVERIFY(std::abs(normal.center().x() - area.center().x()) <= 1);
    QVERIFY(std::abs(normal.center().y() - area.center().y()) <= 1);
    QCOMPARE(normal_geometry(QRect(0, 0, 1600, 1000)), QRect(160, 100, 1280, 800));
    QCOMPARE(normal_geometry(QRect(100, 40, 1000, 700)), QRect(200, 110, 800, 560));

    frame().showNormal();
    QTRY_VERIFY(!frame().isMaximized());
    QTRY_COMPARE(frame().geometry(), normal);
    QVERIFY(area.contains(frame().frameGeometry()));
    // Maximised again, the layout is the start-up one.
    frame().showMaximized();
    QTRY_VERIFY(frame().width() > area.width() * 9 / 10);
    QCOMPARE(frame().outer_splitter()->sizes().value(0), 300);
  }

  // The form fits the 300-pixel column beside the vertical scroll bar: the
  // pane scrolls vertically only and shows every group box's right edge.
  void panelFitsItsColumnAcross() {
    ControlPane* pane = frame().control_pane();
    QCOMPARE(kControlColumnWidth, 300);
    for (const QSize size : {QSize(1200, 600), QSize(1200, 400)}) {
      frame().showNormal();
      frame().resize(size);
      QTRY_COMPARE(frame().size(), size);
      QCOMPARE(pane->width(), 300);
      QTRY_VERIFY(pane->verticalScrollBar()->isVisible());
      QVERIFY(!pane->horizontalScrollBar()->isVisible());
      QCOMPARE(pane->horizontalScrollBar()->maximum(), 0);
      QVERIFY(form().width() <= pane->viewport()->width());
      for (QGroupBox* group : form().findChildren<QGroupBox*>()) {
        QVERIFY2(group->geometry().right() < pane->viewport()->width(), qPrintable(group->title()));
      }
    }
    // Only the horizontal units are narrowed, and only as far as needed.
    const DialogUnits font_units = dialog_units(form().font());
    const DialogUnits& units = form().units();
    QCOMPARE(units.base_y, font_units.base_y);
    QCOMPARE(units.map_y(kPanelHeightDlu), font_units.map_y(kPanelHeightDlu));
    QVERIFY(units.map_x(kPanelWidthDlu) <= font_units.map_x(kPanelWidthDlu));
    DialogUnits six_by_thirteen;
    six_by_thirteen.base_x = 6;
    six_by_thirteen.base_y = 13;
    QCOMPARE(six_by_thirteen.fit_across(199, 400).map_x(199), 299);  // fits already: unchanged
    const DialogUnits narrowed = six_by_thirteen.fit_across(199, 284);
    QCOMPARE(narrowed.map_x(199), 284);
    QCOMPARE(narrowed.map(28, 28, 73, 14), QRect(40, 46, 104, 22));
  }

  // The menus show the keys of Reset All, Next Pane and Previous Pane, and
  // every key is bound once only in the window.
  void menusShowTheirKeys() {
    const QList<QAction*> menus = frame().menuBar()->actions();
    QAction* reset = menus[0]->menu()->actions().value(0);
    QCOMPARE(reset, frame().action(ID_FILE_NEW));
    QCOMPARE(reset->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    const QList<QAction*> view = menus[1]->menu()->actions();
    QCOMPARE(view.size(), 5);
    QVERIFY(view[2]->isSeparator());
    QCOMPARE(view[3]->text(), QStringLiteral("Next Pane"));
    QCOMPARE(view[3]->shortcut(), QKeySequence(Qt::Key_F6));
    QCOMPARE(view[4]->text(), QStringLiteral("Previous Pane"));
    QCOMPARE(view[4]->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F6));
    QVERIFY(view[3]->isEnabled() && view[4]->isEnabled());

    std::map<QString, int> bindings;
    for (QAction* action : frame().findChildren<QAction*>()) {
      for (const QKeySequence& keys : action->shortcuts()) ++bindings[keys.toString()];
    }
    for (QShortcut* shortcut : frame().findChildren<QShortcut*>()) {
      for (const QKeySequence& keys : shortcut->keys()) ++bindings[keys.toString()];
    }
    QCOMPARE(bindings.size(), std::size_t(3));
    for (const auto& [keys, count] : bindings) QVERIFY2(count == 1, qPrintable(keys));

    // The keys work from inside a panel field, and F6 from the menu item.
    control<QLineEdit>(1002)->setText(QStringLiteral("77"));
    control<QLineEdit>(1002)->setFocus();
    QTest::keyClick(control<QLineEdit>(1002), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(control<QLineEdit>(1002)->text(), QStringLiteral("500"));
    QVERIFY(prompt_->warnings.empty());
    QTest::keyClick(control<QLineEdit>(1002), Qt::Key_F6);
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().template_pane()));
    view[4]->trigger();
    QCOMPARE(frame().active_pane(), static_cast<QWidget*>(frame().control_pane()));
  }

  // The first corner shows at once as a cyan cross, the rubber band follows
  // the mouse (tracking on: moves without a button), and Esc or Erase Boxes
  // take the pending corner away.
  void rubberBandFollowsTheMouseUntilCancelled() {
    write_session_pictures();
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    PicturePane* pane = frame().template_pane();
    QWidget* viewport = pane->viewport();
    QVERIFY(viewport->hasMouseTracking());
    auto move_to = [viewport](QPoint at) {
      QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                       Qt::NoModifier);
      QApplication::sendEvent(viewport, &move);
    };
    auto shot = [viewport] {
      QApplication::processEvents();
      return viewport->grab().toImage();
    };
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(30, 50));
    QVERIFY(doc().corner_pending());
    QImage image = shot();
    for (const QPoint p : {QPoint(30, 50), QPoint(26, 50), QPoint(34, 50), QPoint(30, 46), QPoint(30, 54)}) {
      QCOMPARE(rgb_at(image, p.x(), p.y()), kCyan);
    }
    QVERIFY(rgb_at(image, 35, 50) != kCyan);

    move_to(QPoint(80, 100));
    image = shot();
    // The band is the frame the box would get: right and bottom exclusive.
    QCOMPARE(rgb_at(image, 60, 50), kCyan);
    QCOMPARE(rgb_at(image, 79, 75), kCyan);
    QCOMPARE(rgb_at(image, 60, 99), kCyan);
    QCOMPARE(rgb_at(image, 30, 75), kCyan);
    QVERIFY(rgb_at(image, 80, 75) != kCyan);
    QVERIFY(rgb_at(image, 60, 75) != kCyan);
    move_to(QPoint(120, 70));
    image = shot();
    QCOMPARE(rgb_at(image, 119, 60), kCyan);
    QVERIFY(rgb_at(image, 79, 75) != kCyan);

    QTest::keyClick(pane, Qt::Key_Escape);
    QVERIFY(!doc().corner_pending());
    image = shot();
    QVERIFY(rgb_at(image, 30, 50) != kCyan);
    QVERIFY(rgb_at(image, 119, 60) != kCyan);
    QVERIFY(doc().m_boxes.empty());

    // A new first corner, cancelled by Erase Boxes.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(40, 60));
    move_to(QPoint(90, 110));
    QCOMPARE(rgb_at(shot(), 60, 60), kCyan);
    click(IDC_ERASE_BOXES);
    QVERIFY(!doc().corner_pending());
    QVERIFY(rgb_at(shot(), 60, 60) != kCyan);
    // Two clicks make the box whatever came before.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(40, 60));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(90, 110));
    QCOMPARE(doc().m_boxes.size(), std::size_t(1));
    QCOMPARE(doc().m_boxes[0], (SelectionBox{40, 60, 90, 110}));
    QVERIFY(prompt_->warnings.empty());
  }

  // A new Load of either picture clears the located features from the
  // feature pane, and Locate asks for a new Map.
  void aNewLoadClearsTheFeaturePane() {
    write_session_pictures();
    random_source().seed(kSessionSeed);
    load_and_detect(IDC_LOAD_TEMPLATE, IDC_TEMPLATE_EDGE_DETECT, path("template.pgm"));
    load_and_detect(IDC_LOAD_TEST, IDC_TEST_EDGE_DETECT, path("test.pgm"));
    click(IDC_MAP);
    QVERIFY(doc().m_mapped);
    PicturePane* left = frame().template_pane();
    QTest::mouseClick(left->viewport(), Qt::LeftButton, {}, QPoint(105, 40));
    QTest::mouseClick(left->viewport(), Qt::LeftButton, {}, QPoint(175, 110));
    click(IDC_LOCATE_FEATURES);
    PicturePane* features = frame().feature_pane();
    QCOMPARE(features->scroll_size(), QSize(250, 200));
    const ImagePoint centre = doc().m_featureCentres.at(0);
    QCOMPARE(rgb_at(features->viewport()->grab().toImage(), centre.x + 7, centre.y + 25 - 7), kWhite);
    prompt_->warnings.clear();

    prompt_->answer_open(path("test.pgm"));
    click(IDC_LOAD_TEST);
    QVERIFY(doc().m_featureDisplay == nullptr);
    QVERIFY(doc().m_featureCentres.empty());
    QCOMPARE(features->scroll_size(), QSize(100, 100));
    const QImage blank = features->viewport()->grab().toImage();
    for (int y = 26; y < 185; y += 3) {
      for (int x = 0; x < 200; x += 3) {
        if (rgb_at(blank, x, y) != kBlack) QFAIL(qPrintable(QStringLiteral("feature pane pixel %1,%2").arg(x).arg(y)));
      }
    }
    click(IDC_LOCATE_FEATURES);
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(prompt_->warnings[0].message, QStringLiteral("Images have not been mapped."));
    QCOMPARE(prompt_->warnings[0].caption, QStringLiteral("Map image ..."));
  }

  // The fields are checked before the work, and the message says what is
  // allowed; a sigma typed with a comma is read as a decimal.
  void fieldChecksSayWhatIsAllowed() {
    write_session_pictures();
    random_source().seed(kSessionSeed);
    prompt_->answer_open(path("template.pgm"));
    click(IDC_LOAD_TEMPLATE);
    auto* samples = control<QLineEdit>(IDC_SAMPLED_PIXELS);
    samples->clear();
    QTest::keyClicks(samples, "2");
    click(IDC_TEMPLATE_EDGE_DETECT);
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(prompt_->warnings[0].message,
             QStringLiteral("Sample at least 3 pixels per picture (the number of sampled pixels must be between 3 "
                            "and 20000)."));
    QCOMPARE(prompt_->warnings[0].caption, QStringLiteral("Edge detection ..."));
    QVERIFY(doc().m_templatePoints.empty());

    samples->setText(QStringLiteral("500"));
    auto* sigma = control<QLineEdit>(IDC_TEMPLATE_SIGMA);
    sigma->clear();
    QTest::keyClicks(sigma, "1,5");
    QCOMPARE(sigma->text(), QStringLiteral("1,5"));
    click(IDC_TEMPLATE_EDGE_DETECT);
    QCOMPARE(prompt_->warnings.size(), std::size_t(1));
    QCOMPARE(doc().m_templatePoints.size(), std::size_t(500));
    EdgeDetector reference;
    reference.make_kernel(1.5);
    QVERIFY(doc().m_templateDetector.kernel == reference.kernel);
    load_and_detect(IDC_LOAD_TEST, IDC_TEST_EDGE_DETECT, path("test.pgm"));

    auto* angular = control<QLineEdit>(IDC_ANGULAR_BINS);
    angular->clear();
    QTest::keyClicks(angular, "0");
    click(IDC_MAP);
    QCOMPARE(prompt_->warnings.size(), std::size_t(2));
    QCOMPARE(prompt_->warnings[1].message, QStringLiteral("The number of angular bins must be between 1 and 64."));
    QCOMPARE(prompt_->warnings[1].caption, QStringLiteral("Map image ..."));
    QCOMPARE(control<QProgressBar>(IDC_PROGRESS)->value(), 0);
    QVERIFY(!doc().m_mapped);
  }

  // Edge Detect & Sample and Map run on a worker thread and give exactly
  // what the scripted platform's run on this thread gives, in both modes.
  void mapOffTheUserInterfaceThreadEqualsTheSynchronousRun() {
    for (const bool robust : {false, true}) {
      init();
      std::vector<bool> on_ui_thread;
      form().worker_hook = [&on_ui_thread](int position) {
        if (position == 0) on_ui_thread.push_back(QThread::currentThread() == qApp->thread());
      };
      prepare_session(robust);
      click(IDC_MAP);
      QVERIFY(doc().m_mapped);
      QCOMPARE(doc().m_robustMapped, robust);
      const MapOutcome shown = outcome_of(doc());
      const std::vector<MapOutcome> expected = scripted_maps(robust, 1);
      QVERIFY(shown == expected[0]);
      // Two detections and the Map, each off the user-interface thread.
      QCOMPARE(on_ui_thread, (std::vector<bool>{false, false, false}));
      QCOMPARE(prompt_->warnings.back().caption, QStringLiteral("Images are mapped ..."));
      cleanup();
    }
    init();
  }

  // The pane repaints from its picture while a detection runs on a worker
  // (a first run and re-runs, which work in place on the document's
  // detector): it shows the previous picture until the commit, then the new
  // composition, pixel for pixel.
  void panesRepaintTheirPictureWhileADetectionRuns() {
    QVERIFY(write_file(path("big.pgm"), shapes_pgm(900, 700, 0, 0, 4.0)));
    prompt_->answer_open(path("big.pgm"));
    click(IDC_LOAD_TEMPLATE);
    PicturePane* pane = frame().template_pane();
    const auto shows = [&](const DisplayBuffer& words) {
      const QImage shot = pane->viewport()->grab().toImage();
      const int width = std::min(doc().m_templateWidth, shot.width());
      const int height = std::min(doc().m_templateHeight, shot.height() - 25);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          if (rgb_at(shot, x, y + 25) != (words[std::size_t(y) * doc().m_templateWidth + x] | 0xFF000000u)) {
            return false;
          }
        }
      }
      return true;
    };
    QSemaphore reached;
    QSemaphore go;
    LetGo let_go{go};
    form().worker_hook = [&](int position) {
      if (position == 0) {
        reached.release();
        go.acquire();
      }
    };
    for (int run = 0; run < 3; ++run) {
      const DisplayBuffer before = doc().m_templateDisplay->words();
      QTest::mouseClick(control<QPushButton>(IDC_TEMPLATE_EDGE_DETECT), Qt::LeftButton);
      QTRY_VERIFY(reached.available() > 0);
      reached.acquire();
      go.release();
      // The commit waits for this thread's event loop: until then every
      // repaint, however the work has come, shows the previous picture.
      for (int k = 0; k < 20; ++k) QVERIFY2(shows(before), qPrintable(QStringLiteral("run %1").arg(run)));
      QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
      const EdgeDetector& d = doc().m_templateDetector;
      const DisplayBuffer after = display_grey_edges_points(d.image.data(), d.edge_map.data(), d.width, d.height,
                                                            doc().m_templatePoints, kEdgeColour, kPointColour);
      QVERIFY(*doc().m_templateDisplay == after);
      QVERIFY(shows(after));
    }
    form().worker_hook = nullptr;
  }

  // While Map runs the window goes on processing events, shows the busy
  // cursor and refuses what would change the document; Cancel stops the Map
  // in its robust stage (after its random draws) and leaves the document,
  // the bar and the generator as they were, so the next Map is the one the
  // cancelled Map would have been.
  void cancelledMapLeavesTheDocumentAsItWas() {
    prepare_session(true);
    click(IDC_MAP);
    QVERIFY(doc().m_mapped);
    const MapOutcome before = outcome_of(doc());
    const std::size_t boxes_shown = prompt_->warnings.size();
    const int corner_clicks = doc().m_cornerClicks;

    // The work is held once it has reached the robust stage's refinement.
    QSemaphore reached;
    QSemaphore go;
    // A check failing while the work is held still lets it go on, so that
    // the window can close.
    LetGo let_go{go};
    form().worker_hook = [&](int position) {
      if (position == 92) {
        reached.release();
        go.acquire();
      }
    };
    QPushButton* map = control<QPushButton>(IDC_MAP);
    QPushButton* cancel = control<QPushButton>(IDC_CANCEL_WORK);
    QVERIFY(!cancel->isEnabled());
    QTest::mouseClick(map, Qt::LeftButton);
    QTRY_VERIFY(reached.available() > 0);
    reached.acquire();

    QVERIFY(form().working());
    QVERIFY(QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor);
    bool timer_fired = false;
    QTimer::singleShot(0, this, [&timer_fired] { timer_fired = true; });
    QTRY_VERIFY(timer_fired);
    QTRY_COMPARE(control<QProgressBar>(IDC_PROGRESS)->value(), 90);
    for (int id : {IDC_MAP, IDC_LOAD_TEMPLATE, IDC_CLEAR_TEST, IDC_LOCATE_FEATURES, IDC_ROBUST_MAPPING,
                   IDC_SAMPLED_PIXELS}) {
      QVERIFY2(!form().control(id)->isEnabled(), qPrintable(QString::number(id)));
    }
    QVERIFY(cancel->isEnabled());
    QVERIFY(!frame().action(ID_FILE_NEW)->isEnabled());
    QVERIFY(!frame().action(ID_SAVE_TEMPLATE_IMAGE)->isEnabled());
    QVERIFY(frame().action(ID_NEXT_PANE)->isEnabled());
    // A box corner clicked meanwhile is not taken, nor a Reset All reaching
    // the panel's command.
    QTest::mouseClick(frame().template_pane()->viewport(), Qt::LeftButton, {}, QPoint(40, 60));
    QCOMPARE(doc().m_cornerClicks, corner_clicks);
    QVERIFY(frame().control_pane()->view().OnCommand(IDC_MAP));
    QVERIFY(form().working());

    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(!cancel->isEnabled());  // taken; the work stops at its next check
    go.release();
    QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
    QVERIFY(outcome_of(doc()) == before);
    QCOMPARE(prompt_->warnings.size(), boxes_shown);  // no box for a cancelled Map
    QCOMPARE(control<QProgressBar>(IDC_PROGRESS)->value(), 0);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(map->isEnabled());
    QVERIFY(map->hasFocus());  // back where the work was started from
    QVERIFY(!cancel->isEnabled());
    QVERIFY(frame().action(ID_FILE_NEW)->isEnabled());

    // Esc cancels too; then a Map run to its end is the second Map of a
    // session in which nothing was cancelled.
    form().worker_hook = [&](int position) {
      if (position == 0) {
        reached.release();
        go.acquire();
      }
    };
    QTest::mouseClick(map, Qt::LeftButton);
    QTRY_VERIFY(reached.available() > 0);
    reached.acquire();
    QTest::keyClick(control<QLineEdit>(IDC_ANGULAR_BINS), Qt::Key_Escape);
    go.release();
    QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
    QVERIFY(outcome_of(doc()) == before);

    form().worker_hook = nullptr;
    click(IDC_MAP);
    QVERIFY(outcome_of(doc()) == scripted_maps(true, 2)[1]);
  }

  // Cancel takes effect within the shape contexts of a Map: the work
  // is held at its second position inside that stage, cancelled there, and
  // reports nothing of the later stages.
  void cancelTakesEffectWithinTheShapeContexts() {
    QVERIFY(write_file(path("template.pgm"), shapes_pgm(1000, 1000, 0, 0, 1.0)));
    QVERIFY(write_file(path("test.pgm"), shapes_pgm(1000, 1000, 6, 4, 1.05)));
    random_source().seed(kSessionSeed);
    auto* samples = control<QLineEdit>(IDC_SAMPLED_PIXELS);
    samples->clear();
    QTest::keyClicks(samples, "600");
    load_and_detect(IDC_LOAD_TEMPLATE, IDC_TEMPLATE_EDGE_DETECT, path("template.pgm"));
    load_and_detect(IDC_LOAD_TEST, IDC_TEST_EDGE_DETECT, path("test.pgm"));
    QCOMPARE(doc().m_templatePoints.size(), std::size_t(600));
    QCOMPARE(doc().m_testPoints.size(), std::size_t(600));
    const std::size_t boxes_shown = prompt_->warnings.size();

    QSemaphore reached;
    QSemaphore go;
    LetGo let_go{go};
    std::vector<int> positions;  // written on the worker thread, read once it ends
    form().worker_hook = [&](int position) {
      if (position == 0) return;
      positions.push_back(position);
      if (positions.size() == 2) {
        reached.release();
        go.acquire();
      }
    };
    QTest::mouseClick(control<QPushButton>(IDC_MAP), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(reached.available() > 0, 60000);
    reached.acquire();
    QTest::mouseClick(control<QPushButton>(IDC_CANCEL_WORK), Qt::LeftButton);
    go.release();
    QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
    form().worker_hook = nullptr;
    QVERIFY(!doc().m_mapped);
    QCOMPARE(prompt_->warnings.size(), boxes_shown);
    QCOMPARE(control<QProgressBar>(IDC_PROGRESS)->value(), 0);
    QCOMPARE(positions.size(), std::size_t(2));
    QVERIFY(positions[0] > 0 && positions[0] < positions[1] && positions[1] < 25);
  }

  // The close box works while a command's work runs: the window goes at
  // once, and the work's results never reach the document.
  void closingWhileWorkRunsDropsTheWork() {
    prepare_session(false);
    QSemaphore reached;
    QSemaphore go;
    LetGo let_go{go};
    form().worker_hook = [&](int position) {
      if (position == 0) {
        reached.release();
        go.acquire();
      }
    };
    QTest::mouseClick(control<QPushButton>(IDC_MAP), Qt::LeftButton);
    QTRY_VERIFY(reached.available() > 0);
    reached.acquire();
    const std::size_t boxes_shown = prompt_->warnings.size();
    QVERIFY(frame().close());
    QVERIFY(!frame().isVisible());
    go.release();
    QTRY_VERIFY_WITH_TIMEOUT(!form().working(), 60000);
    QVERIFY(!doc().m_mapped);
    QCOMPARE(prompt_->warnings.size(), boxes_shown);
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }
};

// A screen large enough for the maximised layout: the offscreen platform's
// own is 800 x 600.
int main(int argc, char** argv) {
  QTemporaryDir config_dir;
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() || platform == "offscreen") {
    const QString config = config_dir.filePath(QStringLiteral("screen.json"));
    write_file(config, R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1600, "height": 1000,
                           "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
  }
  QApplication application(argc, argv);
  KorvaneQtTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "korvane_qt_test.moc"
