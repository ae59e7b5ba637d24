/*
 * Builds two dialogs: one shows the details of a single point, the other a help page of key and
 * mouse controls. The point dialog keeps a copy of its point and turns it into label texts only
 * when it is shown or its activation changes. The help dialog builds its texts once, picks a
 * column layout from the screen width at that moment, and is hidden, not destroyed, by its OK
 * button.
 */
#include "point_viewer/window/PointViewDialogs.h"

#include "point_viewer/TextColumns.h"
#include "point_viewer/view/PointPicking.h"

#include "guikit/ScreenFit.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace pollenar {

PtCloudDlg::PtCloudDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Point Information");
    setObjectName("PtCloudDlg");
    auto* box = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    box->addLayout(grid);
    // Adds one caption and value pair to the grid and returns the value label, which FormatTexts
    // fills later. The initial text is only there until the first showing.
    const auto row = [&](int r, const char* label, const char* id, const char* initial) {
        grid->addWidget(new QLabel(label, this), r, 0);
        auto* value = new QLabel(initial, this);
        value->setObjectName(id);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, r, 1);
        return value;
    };
    coordinates_ = row(0, "XYZ (m)", "c1019", "XYZ Coord");
    angles_ = row(1, "Az, El (deg)", "c1018", "Az El ");
    range_ = row(2, "Rng (m), SNR, Sat", "c1020", "Range SNR");
    peak_ = row(3, "Peak Pos (cnts)", "c1021", "Range SNR");
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    box->addWidget(ok, 0, Qt::AlignRight);
}

void PtCloudDlg::SetPoint(const ProcessedPoint& point)
{
    // Only stores the point. A dialog already open keeps its old texts until its activation next
    // changes.
    point_ = point;
}

void PtCloudDlg::FormatTexts()
{
    const PointInfoTexts texts = PointInfoOf(point_);
    coordinates_->setText(QString::fromStdString(texts.coordinates));
    angles_->setText(QString::fromStdString(texts.angles));
    range_->setText(QString::fromStdString(texts.range));
    peak_->setText(QString::fromStdString(texts.peak));
}

void PtCloudDlg::changeEvent(QEvent* event)
{
    // Comes both when the window becomes active and when it stops being so; either way the texts
    // are made again from the stored point.
    if (event->type() == QEvent::ActivationChange)
        FormatTexts();
    QDialog::changeEvent(event);
}

void PtCloudDlg::showEvent(QShowEvent* event)
{
    // Filled before the base class handles the event, so the labels never appear with their
    // initial texts.
    FormatTexts();
    QDialog::showEvent(event);
}

QString PtCloudDlg::CoordinatesText() const { return coordinates_->text(); }
QString PtCloudDlg::AnglesText() const { return angles_->text(); }
QString PtCloudDlg::RangeText() const { return range_->text(); }
QString PtCloudDlg::PeakText() const { return peak_->text(); }

namespace {

// The help page, column by column; each block a static text of tab-separated lines.
const char* const kLeftColumn[] = {
    "view controls - mouse\n\n\trotation\t- hold right mouse button down and move mouse\n\tpanning\t- hold left mouse "
    "button down and move mouse\n\t\t- to pan vertically, also hold down right mouse button,\n\t\t\tor also press and "
    "hold CTRL key",
    "\tzooming\t- rotate mouse wheel back to move the scene away (zoom out)\n\t\t- rotate mouse wheel forward to move "
    "the scene closer (zoom in)",
    "view controls - hot keys\n\n\ta\t- rotate the scene to the left\n\td\t- rotate the scene to the right\n\tw\t- tilt "
    "the scene up\n\ts\t- tilt the scene down",
    "\t8\t- front view (X right     Y away  Z up)\n\t9\t- side view  (X to eye   Y right   Z up)\n\t0\t- top view   (X "
    "right      Y up      Z to eye)\n\tr\t- set LAP to COM of most recently loaded layer\n\tR\t- set view so all data "
    "points are visible",
    "other hot keys\n\n\tg\t- toggle LAP grid\n\tG\t- cycle LAP Grid orientations\n\tctrl-g\t- toggle World "
    "Coordinates XY-plane grid\n",
    "\tb\t- toggle LAP marker\n\tB\t- toggle POI marker\n\tctrl-b\t- toggle World Coordinate Origin axes\n",
    "\th\t- toggle LAS Info overlay\n\tH\t- toggle Diagnostics overlay\n\n\tk\t- open FileSave dialog to save scene as "
    "BMP image\n\tK\t- automatically save scene as BMP image",
};
const char* const kMiddleColumn[] = {
    "A\t- move scene to the left\nD\t- move scene to the right\nW\t- move scene away\nS\t- move scene closer\nctrl-w\t- "
    "move scene up\nctrl-s\t- move scene down\n\nE\t- zoom in\nC\t- zoom out\n=\t- zoom in\n-\t- zoom out",
    "1-5\t- toggle visibility of layer1-5\n\nf\t- move LAP to POI\nF\t- move POI to LAP",
    "ctrl-f\t- drop POI onto XY plane\nctrl-F\t- drop LAP onto XY plane\nt\t- cycle POI marker styles\nT\t- cycle LAP "
    "marker styles",
    "v\t- toggle stereo view (requires X-eye viewing skills)\nctrl-o\t- open Layers dialog\nctrl-d\t- clear ruler "
    "lines\nctrl-X\t- exit application",
};
const char* const kRightColumn[] = {
    "modifiers for view controls\n\n\t- the SHIFT key will accelerate mouse-based rotation, panning and zooming\n\t- the "
    "CTRL  key will slow down mouse-wheel zooming\n\t- the SHIFT key will accelerate arrow-key rotating/tilting",
    "\t- the spacebar enables POI-centric movements and rotations",
    "left-arrow\t- rotate the scene to the left\nright-arrow\t- rotate the scene to the right\nup-arrow\t- tilt the "
    "scene up\ndown-arrow\t- tilt the scene down",
    "double-click-selection modifiers\n\n\tspace\t- set LAP location\n\ttab\t- set POI location\n\tshift\t- display "
    "Point Info",
    "Glossary\n\n\tPOI\t- Point Of Interest\n\tLAP\t- Look-At Point\n\tCOR\t- Center Of Rotation\n\tCOM\t- Center Of "
    "Mass",
};

// Builds one column with a label for each block. The widget has no parent yet; the grid hands it
// to the page when it is added.
QWidget* Column(std::initializer_list<const char*> texts)
{
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    for (const char* text : texts) {
        // The tab-separated cells line up as columns in a fixed-pitch font.
        auto* label = new QLabel(QString::fromStdString(AlignTabColumns(text)), widget);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(8);
        label->setFont(font);
        // Keeps the label from guessing at rich text, which would fold the spaces and line breaks
        // the alignment depends on.
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
    }
    // Takes up spare height below the blocks, so a short column stays at the top beside a taller
    // one.
    column->addStretch();
    return widget;
}

}  // namespace

ViewControlsHelpDlg::ViewControlsHelpDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Help: controlling view and the data-display modes");
    setObjectName("ViewControlsHelpDlg");
    setModal(false);
    // The blocks are listed one by one, so a block added to an array above appears only when it is
    // added here as well.
    QWidget* columns[] = {
        Column({kLeftColumn[0], kLeftColumn[1], kLeftColumn[2], kLeftColumn[3], kLeftColumn[4], kLeftColumn[5],
                kLeftColumn[6]}),
        Column({kMiddleColumn[0], kMiddleColumn[1], kMiddleColumn[2], kMiddleColumn[3]}),
        Column({kRightColumn[0], kRightColumn[1], kRightColumn[2], kRightColumn[3], kRightColumn[4]}),
    };
    // Three columns side by side where the screen is wide enough, else the right one under the
    // middle one, else all three one under another: the page never runs off a small screen
    // sideways, and what is too tall for it scrolls.
    constexpr int kSpacing = 12;
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The width left for the columns once the window frame, margins and a vertical scroll bar are
    // taken off. Without a screen, 1280 pixels are assumed.
    const int room = (screen ? screen->availableGeometry().width() : 1280) - guikit::kFrameWidth - 2 * 11 -
                     style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 8;
    const int left = columns[0]->sizeHint().width(), middle = columns[1]->sizeHint().width(),
              right = columns[2]->sizeHint().width();
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setHorizontalSpacing(kSpacing);
    // With columns 500, 400 and 300 wide, all three need 1224 pixels and the two-column form needs
    // 912, so a room of 1000 gets the second layout.
    if (left + middle + right + 2 * kSpacing <= room) {
        for (int i = 0; i < 3; ++i)
            grid->addWidget(columns[i], 0, i);
    } else if (left + std::max(middle, right) + kSpacing <= room) {
        // The left column spans both rows, so its height does not push the right column away from
        // the middle one.
        grid->addWidget(columns[0], 0, 0, 2, 1);
        grid->addWidget(columns[1], 0, 1);
        grid->addWidget(columns[2], 1, 1);
    } else {
        for (int i = 0; i < 3; ++i)
            grid->addWidget(columns[i], i, 0);
    }
    auto* scroll = new QScrollArea(this);
    // The scroll area takes ownership of the page, and with it the columns.
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The layout was chosen to fit the width, so only vertical scrolling is offered.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* box = new QVBoxLayout(this);
    box->addWidget(scroll, 1);
    auto* ok = new QPushButton("OK", this);
    connect(ok, &QPushButton::clicked, this, &ViewControlsHelpDlg::OnOK);
    box->addWidget(ok, 0, Qt::AlignRight);
    // Asked for only after the columns are placed, since the layout chosen decides the page's
    // size. The width is then enlarged by a scroll bar, and the height by the OK button.
    const QSize content = page->sizeHint();
    const int extra = style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * 11;
    resize(guikit::FitToScreen(*this, QSize(content.width() + extra, content.height() + ok->sizeHint().height() + 3 * 11)));
}

void ViewControlsHelpDlg::OnOK()
{
    // Cleared before hiding, so code run by the hide event already finds the page marked as not
    // shown. The dialog object and its layout stay for another showing.
    shown_ = false;
    hide();
}

}  // namespace pollenar
