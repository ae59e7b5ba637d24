/*
 * Two dialogs that edit a configuration record held in record_. Values travel from the file into
 * the record and on to the fields, and on Save back from the fields through the record to the
 * file. Both find a field by subtracting the first control id from its own, so the order of
 * fields_ is the order of the ids. They differ on activation: CfgDlg refills its fields from the
 * record in memory, while ColorCFG reads the file again first.
 */
#include "point_viewer/window/CfgDlg.h"

#include "guikit/NumericEdit.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pollenar {

namespace {

// The id becomes the object name in decimal, which is how a field can be found from outside by its
// number.
NumericEdit* MakeField(QWidget* parent, int id, double min, double max)
{
    auto* edit = new NumericEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->SetRange(min, max);
    edit->SetDecimals(id == 0 ? 0 : 1);
    edit->setFixedWidth(80);
    return edit;
}

// Save ("IDOK") and Cancel ("IDCANCEL") under the fields.
QHBoxLayout* SaveCancel(QDialog* dialog, std::function<void()> save)
{
    auto* saveButton = new QPushButton(QStringLiteral("Save"), dialog);
    saveButton->setObjectName(QStringLiteral("IDOK"));
    saveButton->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    // Otherwise Cancel would become the default button on taking the focus, and Enter would then
    // discard the edits.
    cancel->setAutoDefault(false);
    // The dialog is the connection's context, so the callback, which holds a pointer to it, is
    // dropped when the dialog is destroyed.
    QObject::connect(saveButton, &QPushButton::clicked, dialog, std::move(save));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(saveButton);
    row->addWidget(cancel);
    return row;
}

// One "label  R G B" line of three colour fields.
void ColourLine(QGridLayout* grid, int line, const char* label, NumericEdit* const* fields)
{
    grid->addWidget(new QLabel(QString::fromLatin1(label)), line, 0);
    for (int i = 0; i < 3; ++i)
        grid->addWidget(fields[i], line, 1 + i);
}

// Maps a control id to its field, null for an id outside the array: with first 1023, id 1027 gives
// index 4, while 1022 gives -1 and so null.
template <std::size_t N>
NumericEdit* FindField(const std::array<NumericEdit*, N>& fields, int first, int id)
{
    const int i = id - first;
    return i >= 0 && i < static_cast<int>(N) ? fields[static_cast<std::size_t>(i)] : nullptr;
}

// Takes a pointer to the red field; green and blue must be the next two entries of the array.
// SetRgb relies on the same order.
Rgb RgbOf(NumericEdit* const* fields)
{
    return {LowByteOf(fields[0]->Value()), LowByteOf(fields[1]->Value()), LowByteOf(fields[2]->Value())};
}

void SetRgb(NumericEdit* const* fields, Rgb rgb)
{
    fields[0]->SetValue(rgb.red);
    fields[1]->SetValue(rgb.green);
    fields[2]->SetValue(rgb.blue);
}

}  // namespace

// ---- CfgDlg -----------------------------------------------------------------------------------

CfgDlg::CfgDlg(ReportFunction report, QWidget* parent) : QDialog(parent), report_(std::move(report))
{
    setObjectName(QStringLiteral("CfgDlg"));
    setWindowTitle(QStringLiteral("View Configuration"));
    for (int i = 0; i < 11; ++i) {
        // Index 0 is the low cutoff, 1 to 3 the start colour, 4 the high cutoff, 5 to 7 the mid
        // colour and 8 to 10 the high colour. OnSave and OnActivate use these same positions.
        const int id = 1023 + i;
        const bool cutoff = id == 1023 || id == 1027;
        fields_[i] = MakeField(this, id, cutoff ? -1.0e6 : 0.0, cutoff ? 1.0e6 : 255.0);
    }
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Low Intensity Cutoff")), 0, 0);
    grid->addWidget(fields_[0], 0, 1);
    ColourLine(grid, 1, "Start RGB (0-255)", &fields_[1]);
    grid->addWidget(new QLabel(QStringLiteral("High Intensity Cutoff")), 2, 0);
    grid->addWidget(fields_[4], 2, 1);
    ColourLine(grid, 3, "Mid RGB (0-255)", &fields_[5]);
    ColourLine(grid, 4, "High RGB (0-255)", &fields_[8]);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(SaveCancel(this, [this] { OnSave(); }));
    // The record has to be read before OnActivate, which fills the fields from it and does not
    // touch the file.
    Load();
    OnActivate();
}

NumericEdit* CfgDlg::Field(int id) const
{
    return FindField(fields_, 1023, id);
}

bool CfgDlg::Load()
{
    return LoadConfigRecord(kRuveCfgName, record_);
}

// The reason for a failure goes to report_ when one was given; the return value tells OnSave
// whether it may close.
bool CfgDlg::Save()
{
    std::string error;
    if (SaveConfigRecord(kRuveCfgName, record_, error))
        return true;
    if (report_)
        report_("The view configuration was not saved: " + error);
    return false;
}

void CfgDlg::OnSave()
{
    // A cutoff is kept as a whole number 0 to 255.
    record_.lowCutoff = static_cast<float>(LowByteOf(fields_[0]->Value()));
    record_.start = RgbOf(&fields_[1]);
    record_.highCutoff = static_cast<float>(LowByteOf(fields_[4]->Value()));
    record_.mid = RgbOf(&fields_[5]);
    record_.high = RgbOf(&fields_[8]);
    // After a failed write the dialog stays open, and the record already holds the new values, so
    // refilling the fields from it does not bring the old ones back.
    if (Save())
        accept();
}

void CfgDlg::OnActivate()
{
    fields_[0]->SetValue(record_.lowCutoff);
    SetRgb(&fields_[1], record_.start);
    fields_[4]->SetValue(record_.highCutoff);
    SetRgb(&fields_[5], record_.mid);
    SetRgb(&fields_[8], record_.high);
}

void CfgDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // Qt sends this both when the window becomes active and when it stops being so; values typed
    // but not saved are replaced by the record's in either case.
    if (event->type() == QEvent::ActivationChange)
        OnActivate();
}

// ---- ColorCFG ---------------------------------------------------------------------------------

ColorCFG::ColorCFG(ReportFunction report, QWidget* parent) : QDialog(parent), report_(std::move(report))
{
    setObjectName(QStringLiteral("ColorCFG"));
    setWindowTitle(QStringLiteral("Intensity / SNR Color CFG"));
    for (int i = 0; i < 25; ++i) {
        const int id = 1024 + i;
        // The three thresholds sit at indexes 3, 10 and 17, between the colour triples. Their
        // range of two thousand million either way stays inside a 32-bit integer (at most
        // 2147483647), the type OnSave converts them to.
        const bool threshold = id == 1027 || id == 1034 || id == 1041;
        fields_[i] = MakeField(this, id, threshold ? -2.0e9 : 0.0, threshold ? 2.0e9 : 255.0);
    }
    // Gives the address of a field, which serves as a single field or as the start of a colour
    // triple: f(1028) is &fields_[4] and covers 1028 to 1030. The id is not checked, so it must
    // lie in 1024 to 1048, and a triple must start at 1046 or lower.
    const auto f = [this](int id) { return &fields_[static_cast<std::size_t>(id - 1024)]; };
    auto* map = new QGroupBox(QStringLiteral("Intensity Color Map"));
    auto* grid = new QGridLayout(map);
    grid->addWidget(new QLabel(QStringLiteral("Low Intensity")), 0, 0);
    grid->addWidget(*f(1027), 0, 1);
    ColourLine(grid, 1, "Low Intensity RGB (0-255)", f(1024));
    ColourLine(grid, 2, "color start RGB (0-255)", f(1028));
    ColourLine(grid, 3, "color end RGB (0-255)", f(1031));
    grid->addWidget(new QLabel(QStringLiteral("Medium Intensity")), 4, 0);
    grid->addWidget(*f(1034), 4, 1);
    ColourLine(grid, 5, "color start RGB (0-255)", f(1035));
    ColourLine(grid, 6, "color end RGB (0-255)", f(1038));
    grid->addWidget(new QLabel(QStringLiteral("High Intensity")), 7, 0);
    grid->addWidget(*f(1041), 7, 1);
    ColourLine(grid, 8, "High Intensity RGB (0-255)", f(1042));
    auto* cloud = new QGroupBox(QStringLiteral("Point Cloud Configuration"));
    auto* cloudGrid = new QGridLayout(cloud);
    ColourLine(cloudGrid, 0, "Saturation RGB (0-255)", f(1045));
    cloudGrid->addWidget(new QLabel(QStringLiteral("Point Size (pixel)")), 1, 0);
    cloudGrid->addWidget(*f(1048), 1, 1);
    auto* layout = new QVBoxLayout(this);
    // Adding the group boxes to the dialog's layout makes the dialog their parent, so they and the
    // fields inside are deleted with it.
    layout->addWidget(map);
    layout->addWidget(cloud);
    layout->addLayout(SaveCancel(this, [this] { OnSave(); }));
    // No separate Load is needed here, as OnActivate begins with one.
    OnActivate();
}

NumericEdit* ColorCFG::Field(int id) const
{
    return FindField(fields_, 1024, id);
}

bool ColorCFG::Load()
{
    return LoadConfigRecord(kColorCfgName, record_);
}

bool ColorCFG::Save()
{
    std::string error;
    if (SaveConfigRecord(kColorCfgName, record_, error))
        return true;
    if (report_)
        report_("The colour configuration was not saved: " + error);
    return false;
}

// Copies the fields into the record by control id, then writes it. The ids must pair with the same
// members as in OnActivate, or a value would come back in another field.
void ColorCFG::OnSave()
{
    const auto f = [this](int id) { return &fields_[static_cast<std::size_t>(id - 1024)]; };
    record_.lowThreshold = Int32Of((*f(1027))->Value());
    record_.mediumThreshold = Int32Of((*f(1034))->Value());
    record_.highThreshold = Int32Of((*f(1041))->Value());
    record_.lowIntensity = RgbOf(f(1024));
    record_.lowBandStart = RgbOf(f(1028));
    record_.lowBandEnd = RgbOf(f(1031));
    record_.mediumBandStart = RgbOf(f(1035));
    record_.mediumBandEnd = RgbOf(f(1038));
    record_.highIntensity = RgbOf(f(1042));
    record_.saturation = RgbOf(f(1045));
    // The point size shares the 0 to 255 range of the colours and goes through the same byte
    // conversion.
    record_.pointSize = LowByteOf((*f(1048))->Value());
    if (Save())
        accept();
}

void ColorCFG::OnActivate()
{
    // What the file holds now: changes made outside the dialog show, unsaved edits do not.
    Load();
    const auto f = [this](int id) { return &fields_[static_cast<std::size_t>(id - 1024)]; };
    (*f(1027))->SetValue(record_.lowThreshold);
    (*f(1034))->SetValue(record_.mediumThreshold);
    (*f(1041))->SetValue(record_.highThreshold);
    SetRgb(f(1024), record_.lowIntensity);
    SetRgb(f(1028), record_.lowBandStart);
    SetRgb(f(1031), record_.lowBandEnd);
    SetRgb(f(1035), record_.mediumBandStart);
    SetRgb(f(1038), record_.mediumBandEnd);
    SetRgb(f(1042), record_.highIntensity);
    SetRgb(f(1045), record_.saturation);
    (*f(1048))->SetValue(record_.pointSize);
}

// Each gain or loss of activation therefore costs a read of the file.
void ColorCFG::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        OnActivate();
}

}  // namespace pollenar
