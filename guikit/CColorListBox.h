#pragma once
// The message window of the GUI programs: a list in which every line is drawn in a colour of
// its own (a Windows colour value 0x00BBGGRR kept with the line), 16 pixels a line, no
// selection. A line can be marked to be drawn once on a green background. The class only
// stores and draws lines; what a line says, its colour and how many lines are kept is the
// owner's business (AppendKeepingLast is the routine the message windows share).
//
// The processing program keeps the older form of this window (LineStyle::Plain): 15-pixel
// lines, no highlight, the text drawn in one piece at the line's top-left corner without tab
// expansion or clipping.
#include <QListWidget>
#include <QString>

#include <atomic>
#include <cstdint>

class CColorListBox : public QListWidget {
    Q_OBJECT

public:
    static constexpr int kItemHeight = 16;            // pixels, whatever the font needs
    static constexpr int kPlainItemHeight = 15;
    enum class LineStyle { Standard, Plain };
    static constexpr uint32_t kHighlightColor = 0x00C800;  // green 200, drawn once behind a line

    explicit CColorListBox(QWidget* parent = nullptr, LineStyle style = LineStyle::Standard);
    LineStyle Style() const { return style_; }
    int ItemHeight() const { return style_ == LineStyle::Plain ? kPlainItemHeight : kItemHeight; }
    ~CColorListBox() override;

    // Appends the line; returns its index (the colour is stored only then), or a negative
    // code when the line could not be added.
    int AddLine(const QString& text, uint32_t color);
    // Inserts the line at index (-1 appends); it stays black until SetLineColor colours it.
    // An index beyond the end adds nothing.
    void InsertLine(int index, const QString& text);
    // Stores the colour and redraws the whole list at once. Callable from any thread: a worker
    // waits until the window's thread has done it, as a sent window message would.
    void SetLineColor(int index, uint32_t color);
    // Marks the line to be drawn once on green the next time it is drawn; draws nothing itself.
    void SetHighlightLine(int index);
    int HighlightLine() const { return highlightLine_.load(); }
    // Rebuilds the 10-point font with that face; draws nothing by itself.
    void SetFontFace(const QString& faceName);
    // The class's own colour of a message kind (1 dark orange, 2 red, 3 grey, 4 dark blue,
    // 5 blue, 6 green, anything else black).
    static uint32_t GetMessageColor(uint32_t kind);

    // The list-box operations the owners use.
    int GetCount() const { return count(); }
    QString GetText(int index) const;
    uint32_t GetLineColor(int index) const;  // 0 for a line without colour or a bad index
    int DeleteString(int index);             // lines left, or -1 for a bad index
    void ResetContent() { clear(); }
    void SetTopIndex(int index);
    int GetTopIndex() const;
    void SetHorizontalExtent(int pixels);
    int HorizontalExtent() const { return horizontalExtent_; }

    // The message windows' append: when the list holds maxLines or more, the oldest line goes;
    // the line is added in its colour (when that fails the oldest line goes instead); then the
    // list scrolls so that the line `linesAboveNewest` above the new one is the top line, which
    // keeps the newest lines in view. Returns AddLine's result.
    int AppendKeepingLast(const QString& text, uint32_t color, int maxLines, int linesAboveNewest);

    // For the line painter: true once for the highlighted line, which is then cleared.
    bool TakeHighlight(int row);
    // Width of a line: the client width less the scroll-bar arrow, at least the extent.
    int LineWidth() const;

private:
    LineStyle style_;
    std::atomic<int> highlightLine_{-1};
    int horizontalExtent_ = 0;
};
