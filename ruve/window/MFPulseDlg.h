#pragma once
// "Matched Filter Pulse Analysis": opened from the processing graphs dialog for the recording
// shown there, with its processing start and end. It is prepared for an analysis of the
// matched-filter pulse (a reader, a processor with the pulse template, a graph and two text
// lines), but the analysis is not part of the system: "Process" says "Functionality Currently
// Unavailable!" and leaves the dialog as it was; "Done" and Escape close it. Every opening
// looks the same: an empty graph and two empty text lines.
#include "ruve/PlaybackFile.h"
#include "ruve/ScanProcessor.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>

class GraphWidget;
class QLineEdit;
class QPushButton;

namespace ruve {

class MFPulseDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* kUnavailable = "Functionality Currently Unavailable!";

    MFPulseDlg(const std::string& rawPath, float startRange, float endRange,
               const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile(), QWidget* parent = nullptr);
    ~MFPulseDlg() override;

    // "Process": the message, nothing else.
    void OnProcess();
    // "Done": closes with Cancel.
    void OnDone();

    // Shows a message to the operator (a message box unless replaced, e.g. by a test).
    std::function<void(const QString&)> showMessage;

    const std::string& RawPath() const { return path_; }
    float StartRange() const { return startRange_; }
    float EndRange() const { return endRange_; }
    GraphWidget* Graph() const { return graph_; }
    QLineEdit* Text1() const { return text1_; }
    QLineEdit* Text2() const { return text2_; }
    QPushButton* ProcessButton() const { return process_; }
    QPushButton* DoneButton() const { return done_; }

private:
    PlaybackFile reader_;      // not opened by the dialog
    ScanProcessor processor_;  // its construction loads the pulse template
    float startRange_ = 0.0f;
    float endRange_ = 0.0f;
    std::string path_;
    GraphWidget* graph_ = nullptr;   // 1015
    QLineEdit* text1_ = nullptr;     // 1034
    QLineEdit* text2_ = nullptr;     // 1035
    QPushButton* process_ = nullptr;
    QPushButton* done_ = nullptr;
};

}  // namespace ruve
