// The scan form bound to the main window's controls, and the scan files of its CFG menu.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>

#include <algorithm>
#include <string>

#include "guikit/CLabel.h"
#include "guikit/NumericEdit.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickDlgAdapters.h"

using tarnwickdlg::InFolder;

// Moves the scan settings between the window's entries, the form values, the FullCFG record and
// scan files. ReadControls takes the entries into the form and WriteControls shows the form again,
// ending in ShowResolution, which reads the ranged entries back so that form and readouts agree
// with what is shown. The conversions to and from the record are done by form_; the methods here
// put the reads and writes around them in order. Loading runs from file to record to form to
// entries, and saving runs the other way.
void CTarnwick_TestDlg::ApplyLimits()
{
    const ScanFormLimits& limits = form_.Limits();
    // The four scan angles share one limit around zero: a swath of 20 allows -20 to 20. Pan and
    // tilt have separate minimums and maximums, as their ranges need not be symmetric.
    for (NumericEdit* angle : {widthStart_, widthStop_, heightStart_, heightStop_})
        angle->SetRange(-limits.swath, limits.swath);
    pan_->SetRange(limits.panMin, limits.panMax);
    tilt_->SetRange(limits.tiltMin, limits.tiltMax);
}

// ---------------------------------------------------------------------------------------------
// Form binding

void CTarnwick_TestDlg::ReadControls()
{
    ScanFormValues& v = form_.Form();
    v.maxRange = maxRange_->Value();
    v.targetRange = targetRange_->Value();
    v.widthStart = widthStart_->Value();
    v.widthStop = widthStop_->Value();
    v.widthPoints = widthPoints_->Value();
    v.heightStart = heightStart_->Value();
    v.heightStop = heightStop_->Value();
    v.heightPoints = heightPoints_->Value();
    v.pan = pan_->Value();
    v.tilt = tilt_->Value();
    v.temperature = temperature_->Value();
    v.salinity = salinity_->Value();
    v.pressure = pressure_->Value();
    // A combo box with nothing selected gives index -1, which is stored as 0.
    v.laserPower = std::max(0, laserPower_->currentIndex());
    v.saveToLaptop = saveLaptop_->isChecked();
    v.raster = raster_->isChecked();
    v.lineScan = lineScanButton_->isChecked();
    v.fastScan = fastScan_->isChecked();
    v.jobName = jobName_->text().toStdString();
    v.subFolder = subFolder_->text().toStdString();
    v.fileTag = fileTag_->text().toStdString();
    v.scanNote = scanNote_->text().toStdString();
}

void CTarnwick_TestDlg::WriteControls()
{
    const ScanFormValues& v = form_.Form();
    maxRange_->SetValue(v.maxRange);
    targetRange_->SetValue(v.targetRange);
    widthStart_->SetValue(v.widthStart);
    widthStop_->SetValue(v.widthStop);
    widthPoints_->SetValue(v.widthPoints);
    heightStart_->SetValue(v.heightStart);
    heightStop_->SetValue(v.heightStop);
    heightPoints_->SetValue(v.heightPoints);
    pan_->SetValue(v.pan);
    tilt_->SetValue(v.tilt);
    temperature_->SetValue(v.temperature);
    salinity_->SetValue(v.salinity);
    pressure_->SetValue(v.pressure);
    // An index past the list leaves the selection alone: with three entries, 3 is not applied, and
    // the next ReadControls puts the index still selected into the form.
    if (v.laserPower < laserPower_->count())
        laserPower_->setCurrentIndex(v.laserPower);
    saveLaptop_->setChecked(v.saveToLaptop);
    // ReadControls looks only at saveLaptop_, so this button is derived as its opposite.
    saveSensor_->setChecked(!v.saveToLaptop);
    raster_->setChecked(v.raster);
    lineScanButton_->setChecked(v.lineScan);
    fastScan_->setChecked(v.fastScan);
    // QLineEdit's setText moves the caret to the end and drops the undo history, so text that
    // already matches is not set again.
    auto setText = [](QLineEdit* edit, const std::string& text) {
        if (edit->text().toStdString() != text)
            edit->setText(QString::fromStdString(text));
    };
    setText(jobName_, v.jobName);
    setText(subFolder_, v.subFolder);
    setText(fileTag_, v.fileTag);
    setText(scanNote_, v.scanNote);
    // Comes last because it reads back entries set above.
    ShowResolution();
}

void CTarnwick_TestDlg::ShowResolution()
{
    // The readouts are the figures of the values the entries show, whatever set them: an entry
    // holds a value set past its range at the range's end, and the form takes that value too.
    ScanFormValues& v = form_.Form();
    v.targetRange = targetRange_->Value();
    v.widthStart = widthStart_->Value();
    v.widthStop = widthStop_->Value();
    v.widthPoints = widthPoints_->Value();
    v.heightStart = heightStart_->Value();
    v.heightStop = heightStop_->Value();
    v.heightPoints = heightPoints_->Value();
    form_.UpdateResolution();
    widthResolution_->SetText(QString::fromStdString(v.widthResolution));
    heightResolution_->SetText(QString::fromStdString(v.heightResolution));
}

void CTarnwick_TestDlg::FullCFGToForm()
{
    form_.FullCFGToForm();
    WriteControls();
}

// WriteControls rewrites the whole form, not just what CTDToForm changed, so entry edits that
// ReadControls has not yet taken are replaced.
void CTarnwick_TestDlg::CTDToForm()
{
    form_.CTDToForm();
    WriteControls();
}

void CTarnwick_TestDlg::FormToFullCFG()
{
    // Until startup is done the record keeps its contents, whatever the entries hold.
    if (!startupDone_)
        return;
    ReadControls();
    form_.FormToFullCFG();
    WriteControls();
}

void CTarnwick_TestDlg::UpdateResolution()
{
    ReadControls();
    form_.UpdateResolution();
    WriteControls();
}

// The filter gives back the text and the caret position that goes with it. The call repeats on its
// own result and ends once the filter returns its input unchanged, so clean text never has its
// caret moved.
void CTarnwick_TestDlg::OnJobTextEdited(QLineEdit* edit)
{
    const std::string text = edit->text().toStdString();
    size_t caret = 0;
    const std::string filtered = ScanForm::FilterNameText(text, caret);
    if (filtered == text)
        return;
    edit->setText(QString::fromStdString(filtered));
    edit->setCursorPosition(static_cast<int>(caret));
    edit->setFocus();
    OnJobTextEdited(edit);  // the rest of the text
}

// One pass is enough here, and as this filter reports no caret position, the caret goes to the end
// after a change.
void CTarnwick_TestDlg::OnScanNoteEdited()
{
    const std::string text = scanNote_->text().toStdString();
    const std::string filtered = ScanForm::FilterNoteText(text);
    if (filtered != text) {
        scanNote_->setText(QString::fromStdString(filtered));
        scanNote_->setCursorPosition(static_cast<int>(filtered.size()));
    }
}

// An empty result means that the choice was cancelled or no file was selected. A chooser set in
// options_ replaces the dialog, and its path is returned as it came, without the default suffix.
QString CTarnwick_TestDlg::ChooseScanCfg(bool save)
{
    const QString folder = QString::fromStdString(TopsidePath(InFolder(cfgPath_, "")).string());
    if (options_.chooseScanCfg)
        return options_.chooseScanCfg(this, save, folder);
    // Run as the program's other dialogs are: the emergency stop still takes clicks.
    KeptFileDialog chooser(this, save ? "Save Scan CFG" : "Load Scan CFG", folder, "KVD CFG Files (*.cfg)");
    chooser.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    chooser.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The name the file is written under is the one asked about when it exists.
    if (save)
        chooser.setDefaultSuffix("cfg");
    if (RunModal(chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return {};
    return chooser.selectedFiles().first();
}

void CTarnwick_TestDlg::OnLoadScanCfg()
{
    if (!scanParams_)
        return;
    const QString path = ChooseScanCfg(false);
    if (path.isEmpty())
        return;
    if (scanParams_->ReadIntoFullCFG(path.toStdString(), form_.Record())) {
        form_.FullCFGToForm();
        form_.CTDToForm();
        // A file can carry any name; what the job fields would not take typed is not taken
        // loaded either, and the operator sees what changed.
        const std::string changed = form_.FilterLoadedNames();
        WriteControls();
        if (!changed.empty())
            Box("Scan CFG " + path + ": names hold only letters, digits, '_' and '-': " +
                    QString::fromStdString(changed),
                LogMessageBox::Type::Warning);
    } else {
        Box("Invalid Scan CFG file: " + path + "\nThe form is unchanged.", LogMessageBox::Type::Warning);
    }
}

void CTarnwick_TestDlg::OnSaveScanCfg()
{
    if (!scanParams_)
        return;
    QString path = ChooseScanCfg(true);
    if (path.isEmpty())
        return;
    // Covers paths from a chooser that adds no suffix: "scan" becomes "scan.cfg", while "SCAN.CFG"
    // stays as it is.
    if (!path.endsWith(".cfg", Qt::CaseInsensitive))
        path += ".cfg";
    // Taken after the choice, so cancelling leaves the record untouched and the file gets the
    // entries as they stand when the dialog closes.
    FormToFullCFG();
    WriteScanCfg(path.toStdString(), form_.Record());
}

// Needs scanParams_ to be set, which OnSaveScanCfg checks first. A failure is already shown to the
// operator here, so a caller may ignore the result.
bool CTarnwick_TestDlg::WriteScanCfg(const std::filesystem::path& path, FullCFG& record)
{
    std::string unsaved;
    if (scanParams_->WriteFile(path, record, &unsaved))
        return true;
    // Not only to the log: the operator goes on believing the form is kept otherwise.
    Box(QString::fromStdString("Unable to write CFG file: " + unsaved), LogMessageBox::Type::Warning);
    return false;
}

std::filesystem::path CTarnwick_TestDlg::DefaultCfgPath() const { return TopsidePath(InFolder(cfgPath_, "default.cfg")); }
