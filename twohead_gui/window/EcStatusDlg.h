#pragma once
// "EC Status Parameters": every field of both heads' status blocks side by side, refreshed each
// second from the main window's copies. Read only; it deletes itself when closed, and the panel
// opens a new one next time.
#include "twohead_gui/window/ControlHost.h"

#include <QDialog>
#include <QString>

#include <vector>

class QLabel;

namespace ysolde {

class EcStatusDlg final : public QDialog {
    Q_OBJECT

public:
    // One shown value: its offset in the block, how it is read and printed.
    enum class Kind { U8, U16, U32, F32, Version };
    struct Field {
        size_t offset;
        Kind kind;
        const char* label;
        const char* format;
        bool visible = true;
    };
    static const std::vector<Field>& Fields();
    // The text of a field of one block.
    static QString Text(const Field& field, const StatusCopy& block);

    explicit EcStatusDlg(ControlHost& host, QWidget* parent = nullptr);
    void Refresh();
    // The value label of a field for head 1 or 2 (tests).
    QLabel* ValueLabel(const char* label, int head) const;

private:
    ControlHost& host_;
    std::vector<std::array<QLabel*, 2>> values_;
};

}  // namespace ysolde
