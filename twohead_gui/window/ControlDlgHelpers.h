#pragma once
#include "guikit/CFolderDialog.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/EcStatusDlg.h"
#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/window/Led.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "utils/MessageSink.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QToolButton>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "twohead_gui/window/ControlDlg.h"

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
