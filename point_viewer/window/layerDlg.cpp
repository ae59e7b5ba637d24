/*
 * Shows the settings of each layer as a row of controls and leaves the decisions about them to
 * LayerRows. A click handler first copies the row's controls into its LayerRow, then lets
 * LayerRows apply its rule, and copies the row back where the rule may have changed it. Load File
 * and Update pass the resulting Close value to Finish, which ends the dialog or leaves it open.
 * OnInitDialog has to run before the dialog is shown, since it fills the rows and the SNR lists;
 * DoModal sees to that.
 */
#include "point_viewer/window/layerDlg.h"

#include "guikit/NumericEdit.h"
#include "point_viewer/window/ViewerDialogs.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pollenar {

// The columns follow the field order of RowIds, so a field inserted there shifts the ids after it.
// The step from row to row differs by column (Enabled 1001, 1006, 1011, but Load File 1057, 1058,
// 1059), which is why the ids are a table and not computed.
const std::array<layerDlg::RowIds, kLayerCount> layerDlg::kRowIds = {{
    {1057, 1069, 1001, 1002, 1003, 1005, 1035, 1036, 1037, 1026, 1031, 1032, 1086, 1067, 1068},
    {1058, 1071, 1006, 1007, 1008, 1010, 1038, 1039, 1040, 1027, 1033, 1034, 1088, 1078, 1070},
    {1059, 1073, 1011, 1012, 1013, 1015, 1041, 1042, 1043, 1028, 1050, 1051, 1089, 1079, 1072},
    {1060, 1075, 1016, 1017, 1018, 1020, 1044, 1045, 1046, 1029, 1052, 1053, 1090, 1080, 1074},
    {1061, 1077, 1021, 1022, 1023, 1025, 1047, 1048, 1049, 1030, 1054, 1055, 1091, 1081, 1076},
}};

// The colour is held in value_, and the style sheet only displays it. Until the first SetValue the
// button keeps its plain face, although Value() already returns 0.
class ColourButton : public QPushButton {
public:
    explicit ColourButton(QWidget* parent) : QPushButton(parent)
    {
        setAutoDefault(false);
        setFixedSize(48, 22);
        connect(this, &QPushButton::clicked, this, [this] {
            // The chooser belongs to the dialog, not to the swatch: a child takes its parent's
            // style sheet, and the swatch's paints its face in the colour it shows.
            const QColor chosen = QColorDialog::getColor(Colour(), window());
            // A cancelled chooser returns an invalid colour, and the old one stays.
            if (chosen.isValid())
                SetColour(chosen);
        });
    }
    // 0x00BBGGRR, red in the low byte.
    uint32_t Value() const { return value_; }
    void SetValue(uint32_t value)
    {
        // The top byte is dropped: 0xFF123456 is kept as 0x123456, which shows as red 0x56, green
        // 0x34, blue 0x12.
        value_ = value & 0x00FFFFFFu;
        setStyleSheet(QStringLiteral("background-color: %1;").arg(Colour().name()));
    }

private:
    QColor Colour() const { return QColor(value_ & 0xFF, (value_ >> 8) & 0xFF, (value_ >> 16) & 0xFF); }
    void SetColour(const QColor& c)
    {
        // The reverse of Colour(): red 255, green 128, blue 0 pack to 0x0080FF. An alpha value is
        // not kept.
        SetValue(static_cast<uint32_t>(c.red()) | static_cast<uint32_t>(c.green()) << 8 |
                 static_cast<uint32_t>(c.blue()) << 16);
    }
    uint32_t value_ = 0;
};

namespace {

template <class Widget>
Widget* Named(Widget* widget, int id)
{
    widget->setObjectName(QString::number(id));
    return widget;
}

NumericEdit* Field(QWidget* parent, int id, double min, double max, int decimals)
{
    auto* edit = Named(new NumericEdit(parent), id);
    edit->SetRange(min, max);
    edit->SetDecimals(decimals);
    edit->setFixedWidth(80);
    return edit;
}

}  // namespace

layerDlg::layerDlg(LayerStore& store, ViewerDialogs& dialogs, QWidget* parent)
    : QDialog(parent), rows_(store), dialogs_(dialogs)
{
    setWindowTitle(QStringLiteral("Layer Selection Dialog"));
    setObjectName(QStringLiteral("layerDlg"));
    auto* layout = new QVBoxLayout(this);
    for (int row = 0; row < kLayerCount; ++row)
        BuildRow(row);
    // BuildRow hands nothing back; its group boxes are found by the names it gives them, "row1"
    // onwards. Both places must form the name alike, or the layout gets a null widget.
    for (int row = 0; row < kLayerCount; ++row)
        layout->addWidget(findChild<QGroupBox*>(QStringLiteral("row%1").arg(row + 1)));
}

layerDlg::~layerDlg() = default;

void layerDlg::BuildRow(int row)
{
    const RowIds& ids = kRowIds[row];
    RowControls& c = controls_[row];
    auto* box = new QGroupBox(QStringLiteral("Layer %1").arg(row + 1), this);
    box->setObjectName(QStringLiteral("row%1").arg(row + 1));
    auto* grid = new QGridLayout(box);

    c.loadFile = Named(new QPushButton(QStringLiteral("Load File"), box), ids.loadFile);
    c.update = Named(new QPushButton(QStringLiteral("Update"), box), ids.update);
    // No default button: Enter in a field must not load a file.
    c.loadFile->setAutoDefault(false);
    c.update->setAutoDefault(false);
    c.enabled = Named(new QCheckBox(box), ids.enabled);
    c.range = Named(new QCheckBox(box), ids.range);
    c.intensity = Named(new QCheckBox(box), ids.intensity);
    c.saturated = Named(new QCheckBox(box), ids.saturated);
    c.startColour = Named(new ColourButton(box), ids.startColour);
    c.endColour = Named(new ColourButton(box), ids.endColour);
    c.fileName = Named(new QLabel(box), ids.fileName);
    c.fileName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    c.pointSize = Field(box, ids.pointSize, 0.0, 255.0, 1);
    c.rangeMin = Field(box, ids.rangeMin, -kRangeFieldLimit, kRangeFieldLimit, 3);
    c.rangeMax = Field(box, ids.rangeMax, -kRangeFieldLimit, kRangeFieldLimit, 3);
    c.snrLimit = Named(new QComboBox(box), ids.snrLimit);
    c.clutterOn = Named(new QCheckBox(QStringLiteral("Enable"), box), ids.clutterOn);
    c.clutterMinDistance = Field(box, ids.clutterMinDistance, 0.0, 100.0, 3);

    const auto label = [box](const char* text) { return new QLabel(QString::fromLatin1(text), box); };
    grid->addWidget(c.loadFile, 0, 0);
    grid->addWidget(c.update, 1, 0);
    const char* headings[] = {"Enabled", "Range", "Intensity", "Saturated", "Start Color", "End Color", "Pt Size"};
    for (int i = 0; i < 7; ++i)
        grid->addWidget(label(headings[i]), 0, 1 + i, Qt::AlignHCenter);
    grid->addWidget(label("Range    min, max"), 0, 8, 1, 2, Qt::AlignHCenter);
    grid->addWidget(label(row == 0 ? "SNR Filter" : "SNR Limit"), 0, 10, Qt::AlignHCenter);
    grid->addWidget(label("Clutter Filter"), 0, 11, Qt::AlignHCenter);
    // Same order as the headings above: entry i stands in column 1 + i under heading i, so the two
    // lists have to change together.
    QWidget* line[] = {c.enabled, c.range, c.intensity, c.saturated, c.startColour, c.endColour, c.pointSize};
    for (int i = 0; i < 7; ++i)
        grid->addWidget(line[i], 1, 1 + i, Qt::AlignHCenter);
    grid->addWidget(c.rangeMin, 1, 8);
    grid->addWidget(c.rangeMax, 1, 9);
    grid->addWidget(c.snrLimit, 1, 10);
    grid->addWidget(c.clutterOn, 1, 11);
    grid->addWidget(label("Min Dist"), 0, 12, Qt::AlignHCenter);
    grid->addWidget(c.clutterMinDistance, 1, 12);
    grid->addWidget(c.fileName, 2, 0, 1, 13);

    // The signal is clicked, not toggled, because RowToControls sets these boxes with setChecked,
    // which emits toggled but not clicked. With toggled, writing a row back would call the handler
    // again.
    connect(c.range, &QCheckBox::clicked, this, [this, row] { OnRangeClicked(row); });
    connect(c.intensity, &QCheckBox::clicked, this, [this, row] { OnIntensityClicked(row); });
    connect(c.loadFile, &QPushButton::clicked, this, [this, row] { OnLoadFile(row); });
    connect(c.update, &QPushButton::clicked, this, [this, row] { OnUpdate(row); });
}

void layerDlg::OnInitDialog()
{
    rows_.Init();
    for (int row = 0; row < kLayerCount; ++row) {
        QComboBox* list = controls_[row].snrLimit;
        // This runs at every opening, so the names are added only once. They must be there before
        // RowToControls, because an empty combo box cannot take an index.
        if (list->count() == 0)
            for (const char* name : kSnrLimitNames)
                list->addItem(QString::fromLatin1(name));
        RowToControls(row);
    }
}

int layerDlg::DoModal()
{
    OnInitDialog();
    return exec();
}

// Takes over the whole row, not just the control that was clicked. Otherwise the RowToControls
// that follows a rule would overwrite what the operator had typed in the other fields.
void layerDlg::ControlsToRow(int row)
{
    const RowControls& c = controls_[row];
    LayerRow& r = rows_.Row(row);
    r.startColour = c.startColour->Value();
    r.endColour = c.endColour->Value();
    r.enabled = c.enabled->isChecked();
    r.range = c.range->isChecked();
    r.intensity = c.intensity->isChecked();
    r.saturated = c.saturated->isChecked();
    r.fileNameText = c.fileName->text().toStdString();
    r.pointSize = c.pointSize->Value();
    r.rangeMin = c.rangeMin->Value();
    r.rangeMax = c.rangeMax->Value();
    // This is -1 while the list is empty, that is, before the first OnInitDialog.
    r.snrIndex = c.snrLimit->currentIndex();
    r.clutterOn = c.clutterOn->isChecked();
    r.clutterMinDistance = c.clutterMinDistance->Value();
}

void layerDlg::RowToControls(int row)
{
    const RowControls& c = controls_[row];
    const LayerRow& r = rows_.Row(row);
    c.startColour->SetValue(r.startColour);
    c.endColour->SetValue(r.endColour);
    c.enabled->setChecked(r.enabled);
    c.range->setChecked(r.range);
    c.intensity->setChecked(r.intensity);
    c.saturated->setChecked(r.saturated);
    c.fileName->setText(QString::fromStdString(r.fileNameText));
    c.pointSize->SetValue(r.pointSize);
    c.rangeMin->SetValue(r.rangeMin);
    c.rangeMax->SetValue(r.rangeMax);
    c.snrLimit->setCurrentIndex(r.snrIndex);
    c.clutterOn->setChecked(r.clutterOn);
    c.clutterMinDistance->SetValue(r.clutterMinDistance);
}

void layerDlg::OnRangeClicked(int row)
{
    ControlsToRow(row);
    rows_.OnRangeClicked(row);
    RowToControls(row);
}

void layerDlg::OnIntensityClicked(int row)
{
    ControlsToRow(row);
    rows_.OnIntensityClicked(row);
    RowToControls(row);
}

void layerDlg::OnLoadFile(int row)
{
    ControlsToRow(row);
    const std::string path =
        dialogs_.OpenFileName(this, QStringLiteral("KVD Files (*.las *.LAS *.KLR *.klr *.raw *.RAW)"));
    // A cancelled chooser gives an empty path, which is passed on all the same; LayerRows decides
    // what it means for the row and for closing.
    const LayerRows::Close close = rows_.OnLoadFile(row, path);
    RowToControls(row);
    Finish(close);
}

// The row is not written back to the controls, so if the dialog stays open the entries stand as
// typed.
void layerDlg::OnUpdate(int row)
{
    ControlsToRow(row);
    Finish(rows_.OnUpdate(row));
}

// A value other than Ok and Cancel leaves the dialog open.
void layerDlg::Finish(LayerRows::Close close)
{
    if (close == LayerRows::Close::Ok)
        done(QDialog::Accepted);
    else if (close == LayerRows::Close::Cancel)
        done(QDialog::Rejected);
}

// Either pointer may be null. *row is written even without a request, *path only with one, so the
// caller has to check the result before using them.
bool layerDlg::GetLoadRequest(int* row, std::string* path) const
{
    int r = 0;
    std::string p;
    const bool requested = rows_.GetLoadRequest(r, p);
    if (row)
        *row = r;
    if (requested && path)
        *path = p;
    return requested;
}

}  // namespace pollenar
