#pragma once
// The group box of the GUI dialogs: a frame with a caption, both drawn by the control itself
// in explicit colours, so the boxes look the same whatever the desktop theme is.
#include <QGroupBox>

#include <cstdint>

class CXGroupBox : public QGroupBox {
    Q_OBJECT

public:
    // The settings every framed group of the topside dialogs gets.
    static constexpr uint32_t kDialogCaptionColor = 0x19A019;  // red 25, green 160, blue 25
    static constexpr uint32_t kDialogFrameColor = 0xB4B4B4;    // grey 180

    explicit CXGroupBox(const QString& caption = {}, QWidget* parent = nullptr);

    // Colours are Windows colour values 0x00BBGGRR; `redraw` repaints at once.
    CXGroupBox& SetCaptionColor(uint32_t color, bool redraw = false);
    CXGroupBox& SetCaptionBold(bool bold, bool redraw = false);  // weight 700 on the control's font
    CXGroupBox& SetFrameColor(uint32_t color, bool redraw = true);
    // Etched: the frame line in the frame colour with a second line in the highlight colour
    // one pixel to the right and below.
    CXGroupBox& SetEtchedFrame(bool etched, bool redraw = true);
    // The four settings above in the dialogs' order and values.
    CXGroupBox& ApplyDialogStyle();

    uint32_t CaptionColor() const { return captionColor_; }
    bool CaptionBold() const { return captionBold_; }
    uint32_t FrameColor() const { return frameColor_; }
    bool EtchedFrame() const { return etched_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Redraw(bool redraw);

    uint32_t captionColor_ = 0;
    bool captionBold_ = false;
    uint32_t frameColor_ = 0x808080;
    bool etched_ = false;
};
