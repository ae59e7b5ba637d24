#pragma once
// The view configuration dialog (ruve.mcfg: low and high intensity cutoff, start, mid and high
// colour) and the colour configuration dialog "Intensity / SNR Color CFG" (colorcfg.mcfg:
// intensity thresholds, colour bands, saturation colour, point size). Each reads its file when
// built and writes it on Save; a save that fails is reported and the dialog stays open. The
// viewer builds one of each at start-up and shows neither: its colours come from the layers.
// Fields are NumericEdits named by their control ids ("1023" ...), Save is "IDOK".
#include <QDialog>

#include <array>
#include <functional>
#include <string>

#include "point_viewer/files/ViewConfigRecords.h"

class NumericEdit;

namespace pollenar {

using ReportFunction = std::function<void(const std::string&)>;

class CfgDlg : public QDialog {
    Q_OBJECT

public:
    explicit CfgDlg(ReportFunction report, QWidget* parent = nullptr);

    bool Load();
    bool Save();
    // Fields into the record, then the file; closes with OK when it was written.
    void OnSave();
    // Every field from the record (the dialog does this whenever it gains or loses activation).
    void OnActivate();

    const RuveCfgRecord& Record() const { return record_; }
    NumericEdit* Field(int id) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    ReportFunction report_;
    RuveCfgRecord record_{};
    std::array<NumericEdit*, 11> fields_{};  // controls 1023 .. 1033
};

class ColorCFG : public QDialog {
    Q_OBJECT

public:
    explicit ColorCFG(ReportFunction report, QWidget* parent = nullptr);

    bool Load();
    bool Save();
    void OnSave();
    // Reloads the file, then every field from the record.
    void OnActivate();

    const ColorCfgRecord& Record() const { return record_; }
    NumericEdit* Field(int id) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    ReportFunction report_;
    ColorCfgRecord record_{};
    std::array<NumericEdit*, 25> fields_{};  // controls 1024 .. 1048
};

}  // namespace pollenar
