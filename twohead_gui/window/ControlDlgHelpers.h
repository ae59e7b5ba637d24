#pragma once
// Private to ControlDlg*.cpp: how the narrow band shows a path.
#include <QLabel>
#include <QString>

#include <string>

namespace ysolde::controldlg {

// A folder or file path in the narrow band: its middle elided past `width` pixels, the whole path
// in the tooltip.
inline void ShowPath(QLabel* label, const std::string& path, int width)
{
    const QString text = QString::fromStdString(path);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
    label->setToolTip(text);
}

inline constexpr int kPathWidth = 150;

}  // namespace ysolde::controldlg
