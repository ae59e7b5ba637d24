#pragma once
// The "Layer Selection Dialog": one group box a layer with its check boxes, colour buttons,
// numeric edits and file name, bound to LayerDialogModel, which holds the rules.
#include <QDialog>

#include <array>
#include <functional>
#include <optional>

#include "ruve/LayerDialogModel.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace ruve {

class layerDlg : public QDialog {
    Q_OBJECT

public:
    explicit layerDlg(LayerStore& store, QWidget* parent = nullptr);

    LayerDialogModel& Model() { return model_; }
    std::optional<ChosenFile> GetChosenFile() const { return model_.GetChosenFile(); }
    // Shows the file dialog; tests answer instead.
    std::function<std::optional<QString>()> browseForFile;

    struct Row {
        QPushButton* load = nullptr;
        QCheckBox *enabled = nullptr, *range = nullptr, *intensity = nullptr, *saturated = nullptr, *clutter = nullptr;
        QPushButton *startColour = nullptr, *endColour = nullptr;
        QDoubleSpinBox *pointSize = nullptr, *rangeMin = nullptr, *rangeMax = nullptr, *snr = nullptr, *minDist = nullptr;
        QLabel* fileName = nullptr;
    };
    const Row& Controls(unsigned layer) const { return rows_[LayerStore::Clamp(layer)]; }

    // Fills the controls from the layers (the model's Open) before each showing.
    void Reload();

public slots:
    void accept() override;
    void reject() override;

private:
    void ShowRow(unsigned layer);
    void PickColour(unsigned layer, bool start);

    LayerDialogModel model_;
    std::array<Row, kLayerCount> rows_{};
    bool filling_ = false;
};

}  // namespace ruve
