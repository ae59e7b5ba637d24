#pragma once
// The viewer's questions to the operator that tests cannot drive as native dialogs: the file
// choosers (Load File in the layer and file information dialogs, the LAS and XYZ exports) and
// the yes/no question before a running job is stopped. The application uses QtViewerDialogs;
// tests set their own.
#include <QString>

#include <string>

class QWidget;

namespace pollenar {

class ViewerDialogs {
public:
    virtual ~ViewerDialogs() = default;
    // The chosen existing file, empty when cancelled. `filter` as QFileDialog takes it.
    virtual std::string OpenFileName(QWidget* parent, const QString& filter) = 0;
    // The chosen target (an existing one only after the overwrite question), empty when
    // cancelled; `suffix` is added when the name has none.
    virtual std::string SaveFileName(QWidget* parent, const QString& suffix) = 0;
    // Yes/No; true on Yes.
    virtual bool Ask(QWidget* parent, const QString& question) = 0;
};

class QtViewerDialogs final : public ViewerDialogs {
public:
    std::string OpenFileName(QWidget* parent, const QString& filter) override;
    std::string SaveFileName(QWidget* parent, const QString& suffix) override;
    bool Ask(QWidget* parent, const QString& question) override;
};

}  // namespace pollenar
