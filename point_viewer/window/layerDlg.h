#pragma once
// "Layer Selection Dialog": five rows, one per layer, in which the operator assigns a file to a
// layer and sets its colouring, point size, range window, SNR limit and clutter filter. The rows'
// rules live in LayerRows; the dialog binds them to its controls, whose object names are the
// control ids (row 1: Load File "1057", Enabled "1001", Pt Size "1026", ...). It closes with OK
// after Load File or a valid Update and tells its caller through GetLoadRequest what to do;
// Esc and the close box close it with Cancel and change nothing.
#include <QDialog>

#include <array>
#include <string>

#include "point_viewer/layers/LayerRows.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class NumericEdit;

namespace pollenar {

class ViewerDialogs;

// A colour button: its face shows the colour, a click offers the colour chooser.
class ColourButton;

class layerDlg : public QDialog {
    Q_OBJECT

public:
    struct RowIds {
        int loadFile, update, enabled, range, intensity, saturated, startColour, endColour, fileName, pointSize,
            rangeMin, rangeMax, snrLimit, clutterOn, clutterMinDistance;
    };
    static const std::array<RowIds, kLayerCount> kRowIds;

    layerDlg(LayerStore& store, ViewerDialogs& dialogs, QWidget* parent = nullptr);
    ~layerDlg() override;

    // Fills the rows from the layers and clears the load request; DoModal calls it first.
    void OnInitDialog();
    int DoModal();

    bool GetLoadRequest(int* row, std::string* path) const;
    void ClearChangedFlags() { rows_.ClearChangedFlags(); }

    void OnRangeClicked(int row);
    void OnIntensityClicked(int row);
    void OnLoadFile(int row);
    void OnUpdate(int row);

private:
    struct RowControls {
        QPushButton* loadFile = nullptr;
        QPushButton* update = nullptr;
        QCheckBox* enabled = nullptr;
        QCheckBox* range = nullptr;
        QCheckBox* intensity = nullptr;
        QCheckBox* saturated = nullptr;
        ColourButton* startColour = nullptr;
        ColourButton* endColour = nullptr;
        QLabel* fileName = nullptr;
        NumericEdit* pointSize = nullptr;
        NumericEdit* rangeMin = nullptr;
        NumericEdit* rangeMax = nullptr;
        QComboBox* snrLimit = nullptr;
        QCheckBox* clutterOn = nullptr;
        NumericEdit* clutterMinDistance = nullptr;
    };

    void BuildRow(int row);
    // DoDataExchange's two directions for one row.
    void ControlsToRow(int row);
    void RowToControls(int row);
    void Finish(LayerRows::Close close);

    LayerRows rows_;
    ViewerDialogs& dialogs_;
    std::array<RowControls, kLayerCount> controls_{};
};

}  // namespace pollenar
