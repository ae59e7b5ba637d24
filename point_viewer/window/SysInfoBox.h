#pragma once
// A dialog showing a title and up to 100 coloured text lines in a SysColorListBox. Lines are
// stored first (SetLine, AppendLine) and reach the list when the dialog paints, each in the
// colour of its message level. The viewer's own windows do not open one.
#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <string>

namespace pollenar {

class SysColorListBox;

class SysInfoBox : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 100;
    static constexpr size_t kMaxLineText = 252;   // after the three leading blanks
    static constexpr size_t kMaxTitle = 255;

    explicit SysInfoBox(const std::string& title, QWidget* parent = nullptr);

    // Line `index` (below 100) becomes "   " + text with that level; the line count grows to
    // cover it. Indexes of 100 and more are ignored.
    void SetLine(int index, const std::string& text, int32_t code);
    // The next line, while fewer than 100 are held.
    void AppendLine(const std::string& text, int32_t code);

    int LineCount() const { return lineCount_; }
    const std::string& Line(int index) const { return lines_.at(static_cast<size_t>(index)); }
    int32_t Code(int index) const { return codes_.at(static_cast<size_t>(index)); }
    const std::string& Title() const { return title_; }
    SysColorListBox* List() const { return list_; }
    // The level colours: 1 yellow, 2 red, 3 grey, 4 dark blue, 5 blue, 6 green, others black.
    static uint32_t LevelColor(int32_t code);
    // What painting does: the title set and the list made to hold exactly the stored lines.
    void OnPaint();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SysColorListBox* list_;
    std::array<std::string, kMaxLines> lines_{};
    std::string title_;
    std::array<int32_t, kMaxLines> codes_{};
    int lineCount_ = 0;
};

}  // namespace pollenar
