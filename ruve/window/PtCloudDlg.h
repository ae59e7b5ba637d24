#pragma once
// The point-information dialog "Point Information": the picked point's coordinates, angles,
// range with SNR and saturation, and peak position, each on a labelled row, and OK. The view
// owns one, fills it from each pick and runs it modally.
#include <QDialog>

#include <array>
#include <string>

#include "ruve/DisplayPoint.h"

class QLabel;

namespace ruve {

class PtCloudDlg final : public QDialog {
    Q_OBJECT

public:
    static constexpr std::array<const char*, 4> kLabels = {"XYZ (m)", "Az, El (deg)", "Rng (m), SNR, Sat",
                                                           "Peak Pos (cnts)"};

    explicit PtCloudDlg(QWidget* parent = nullptr);
    // The point's values into the four rows (PointInfoLines).
    void SetPoint(const DisplayPoint& point);
    // The value shown on row i (0: XYZ, 1: Az El, 2: range SNR Sat, 3: peak position).
    QString Value(int row) const;

private:
    std::array<QLabel*, 4> values_{};
};

}  // namespace ruve
