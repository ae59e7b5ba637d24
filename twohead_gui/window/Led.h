#pragma once
// A status lamp: a label with five image slots. The owner attaches an image to a slot;
// SetLampState shows the image of that slot (an empty slot clears the lamp) and shows the lamp.
#include <QLabel>
#include <QPixmap>

#include <array>

class LED : public QLabel {
    Q_OBJECT

public:
    static constexpr int kSlots = 5;
    static constexpr int kSize = 14;  // pixels

    explicit LED(QWidget* parent = nullptr);

    void SetSlotImage(int slot, const QPixmap& image);
    void SetLampState(int slot);
    int LampState() const { return state_; }

    // A round lamp of the colour (0x00BBGGRR), as the control panel's images.
    static QPixmap LampImage(uint32_t color);
    static constexpr uint32_t kGreen = 0x00C000;
    static constexpr uint32_t kRed = 0x0000E0;
    static constexpr uint32_t kGrey = 0xA0A0A0;
    static constexpr uint32_t kBlue = 0xE00000;

private:
    std::array<QPixmap, kSlots> images_;
    int state_ = -1;
};
