/*
 * Builds one group of controls per layer and keeps it in step with the model, which holds the
 * values. User input goes from a control through a lambda into the model, and ShowRow copies the
 * model's values back into the controls. The filling flag, shared by ShowRow and the numeric
 * edits, stops that copy from being taken for user input. Perform Updates and Cancel each tell the
 * model before the dialog closes, while a successful file load closes it directly.
 */
#include "ruve/window/layerDlg.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ruve {

namespace {

// Colours are packed with red in the lowest byte, then green, then blue. Pure red, 0x0000FF,
// weighs 299 * 255 = 76,245 and gets white text; pure green, 0x00FF00, weighs 587 * 255 = 149,685
// and gets black.
QString ColourStyle(uint32_t colour)
{
    const int red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    // The label stays readable on any colour: white on dark ones, black on light ones.
    const bool dark = 299 * red + 587 * green + 114 * blue < 128'000;
    return QString("background-color: rgb(%1, %2, %3); color: %4").arg(red).arg(green).arg(blue).arg(dark ? "white" : "black");
}

// A file name too long for its row is cut in the middle, so its folder's start and the file's
// own name stay in view; the whole path is in the tool tip.
class FileNameLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // The cut is made at each paint from the current width, so text() keeps the full name and a
    // resize shows more or less of it.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect r = contentsRect();
        painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
    }
};

// The spin box limits and rounds whatever setValue gives it, so a model value outside the range or
// with more decimals is shown altered. The box has no parent here; the layout it is added to gives
// it one.
QDoubleSpinBox* Edit(double low, double high, int decimals)
{
    auto* e = new QDoubleSpinBox;
    e->setRange(low, high);
    e->setDecimals(decimals);
    return e;
}

}  // namespace

layerDlg::layerDlg(LayerStore& store, QWidget* parent) : QDialog(parent), model_(store)
{
    setWindowTitle("Layer Selection Dialog");
    auto* outer = new QVBoxLayout(this);
    for (unsigned i = 0; i < kLayerCount; ++i) {
        auto* box = new QGroupBox(QString("Layer %1").arg(i + 1));
        Row& r = rows_[i];
        r.load = new QPushButton("Load File");
        r.enabled = new QCheckBox("Enabled");
        r.range = new QCheckBox("Range");
        r.intensity = new QCheckBox("Intensity");
        r.saturated = new QCheckBox("Saturated");
        r.startColour = new QPushButton("Start Color");
        r.endColour = new QPushButton("End Color");
        r.pointSize = Edit(0, 1000, 1);
        r.rangeMin = Edit(-1000, 1000, 2);
        r.rangeMax = Edit(-1000, 1000, 2);
        r.snr = Edit(0, 100000, 1);
        r.clutter = new QCheckBox("Enable");
        r.minDist = Edit(0, 100, 3);
        r.fileName = new FileNameLabel;
        // Two rows of controls and the file name under them: a single row of every control is
        // wider than a 1280-pixel screen, and Perform Updates must stay in reach.
        auto* settings = new QVBoxLayout(box);
        // The spare width goes to the last widget if there is one, otherwise to an empty stretch
        // that keeps the controls packed to the left.
        auto row = [settings](std::initializer_list<QWidget*> widgets, QWidget* last = nullptr) {
            auto* line = new QHBoxLayout;
            for (QWidget* w : widgets)
                line->addWidget(w);
            if (last)
                line->addWidget(last, 1);
            else
                line->addStretch(1);
            settings->addLayout(line);
        };
        row({r.load, r.enabled, r.range, r.intensity, r.saturated, r.startColour, r.endColour, new QLabel("Pt Size"),
             r.pointSize});
        row({new QLabel("Range min, max"), r.rangeMin, r.rangeMax, new QLabel("SNR Limit"), r.snr,
             new QLabel("Clutter Filter"), r.clutter, new QLabel("Min Dist (m)"), r.minDist});
        // A long file name is cut instead of widening the dialog.
        r.fileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row({new QLabel("Filename: ")}, r.fileName);
        outer->addWidget(box);

        auto check = [this, i](QCheckBox* b, LayerControl which) {
            // The clicked signal comes from the user and not from setChecked, so ShowRow can
            // refill the boxes here without calling this again. The whole row is refilled, so
            // whatever the model made of the click is what shows.
            connect(b, &QCheckBox::clicked, this, [this, i, which](bool on) {
                model_.Check(i, which, on);
                ShowRow(i);
            });
        };
        check(r.enabled, LayerControl::Enabled);
        check(r.range, LayerControl::Range);
        check(r.intensity, LayerControl::Intensity);
        check(r.saturated, LayerControl::Saturated);
        check(r.clutter, LayerControl::ClutterOn);
        auto edit = [this, i](QDoubleSpinBox* e, LayerControl which) {
            // Unlike clicked, valueChanged also fires when ShowRow calls setValue. Without the
            // flag, filling one edit would write its limited and rounded value back into the
            // model.
            connect(e, &QDoubleSpinBox::valueChanged, this, [this, i, which](double v) {
                if (!filling_)
                    model_.SetValue(i, which, v);
            });
        };
        edit(r.pointSize, LayerControl::PointSize);
        edit(r.rangeMin, LayerControl::RangeMin);
        edit(r.rangeMax, LayerControl::RangeMax);
        edit(r.snr, LayerControl::SnrLimit);
        edit(r.minDist, LayerControl::ClutterMinDistance);
        connect(r.startColour, &QPushButton::clicked, this, [this, i] { PickColour(i, true); });
        connect(r.endColour, &QPushButton::clicked, this, [this, i] { PickColour(i, false); });
        connect(r.load, &QPushButton::clicked, this, [this, i] {
            // An empty optional means that no file was chosen, and it is passed on to the model as
            // such.
            std::optional<QString> path;
            if (browseForFile)
                path = browseForFile();
            else {
                QFileDialog dialog(this);
                dialog.setNameFilter("KVD Files (*.las *.KLR *.raw)");
                dialog.setOption(QFileDialog::ReadOnly, false);
                if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                    path = dialog.selectedFiles().front();
            }
            // This string owns the characters that the string_view below points to, so it must
            // live until LoadFile returns.
            std::optional<std::string> chosen;
            if (path)
                chosen = path->toStdString();
            if (model_.LoadFile(i, chosen ? std::optional<std::string_view>(*chosen) : std::nullopt))
                QDialog::accept();
        });
    }
    auto* buttons = new QDialogButtonBox;
    buttons->addButton("Perform Updates", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &layerDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &layerDlg::reject);
    outer->addWidget(buttons);
    // This comes last because ShowRow uses every control pointer of a row, so all rows must be
    // built first.
    Reload();
}

void layerDlg::Reload()
{
    // The model must be opened before the rows are shown, since ShowRow reads only from it.
    model_.Open();
    for (unsigned i = 0; i < kLayerCount; ++i)
        ShowRow(i);
}

void layerDlg::ShowRow(unsigned i)
{
    // Set before the first setValue and cleared after the last; if it stayed set, later typing in
    // the numeric edits would be ignored.
    filling_ = true;
    const LayerControls& c = model_.Controls(i);
    Row& r = rows_[i];
    r.enabled->setChecked(c.enabled);
    r.range->setChecked(c.range);
    r.intensity->setChecked(c.intensity);
    r.saturated->setChecked(c.saturated);
    r.clutter->setChecked(c.clutterOn);
    r.pointSize->setValue(c.pointSize);
    r.rangeMin->setValue(c.rangeMin);
    r.rangeMax->setValue(c.rangeMax);
    r.snr->setValue(c.snrLimit);
    r.minDist->setValue(c.clutterMinDistance);
    r.startColour->setStyleSheet(ColourStyle(c.startColour));
    r.endColour->setStyleSheet(ColourStyle(c.endColour));
    r.fileName->setText(QFileInfo(QString::fromStdString(c.fileName)).fileName());
    r.fileName->setToolTip(QString::fromStdString(c.fileName));
    filling_ = false;
}

void layerDlg::PickColour(unsigned layer, bool start)
{
    LayerControls& c = model_.Controls(layer);
    const uint32_t was = start ? c.startColour : c.endColour;
    const QColor chosen = QColorDialog::getColor(QColor(was & 0xFF, (was >> 8) & 0xFF, (was >> 16) & 0xFF), this);
    // A cancelled colour dialog returns an invalid colour, and the layer then keeps the one it
    // had.
    if (!chosen.isValid())
        return;
    // Packs in the same byte order that ColourStyle unpacks: red 255, green 128, blue 0 gives 255
    // + 128 * 256 = 33,023.
    const uint32_t colour = uint32_t(chosen.red()) | (uint32_t(chosen.green()) << 8) | (uint32_t(chosen.blue()) << 16);
    model_.SetValue(layer, start ? LayerControl::StartColour : LayerControl::EndColour, colour);
    ShowRow(layer);
}

// The model is updated before the base class closes the dialog, so code that runs on its
// acceptance finds the updates already performed.
void layerDlg::accept()
{
    model_.PerformUpdates();
    QDialog::accept();
}

// Escape and the window's close button also arrive here, so they cancel in the model just as the
// Cancel button does.
void layerDlg::reject()
{
    model_.Cancel();
    QDialog::reject();
}

}  // namespace ruve
