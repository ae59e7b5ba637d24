/*
 * Keeps one image per slot and puts the chosen slot's image on the label; an image stored for the
 * slot already showing appears only at the next SetLampState.
 */
#include "twohead_gui/window/Led.h"

#include <QPainter>

LED::LED(QWidget* parent) : QLabel(parent)
{
    setFixedSize(kSize, kSize);
}

void LED::SetSlotImage(int slot, const QPixmap& image)
{
    if (slot >= 0 && slot < kSlots)
        images_[static_cast<size_t>(slot)] = image;
}

void LED::SetLampState(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return;
    state_ = slot;
    const QPixmap& image = images_[static_cast<size_t>(slot)];
    if (image.isNull())
        clear();
    else
        setPixmap(image);
    show();
}

QPixmap LED::LampImage(uint32_t color)
{
    QPixmap image(kSize, kSize);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Red sits in the lowest byte: 0xE00000 gives red 0, green 0 and blue 224.
    const QColor c(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                   static_cast<int>((color >> 16) & 0xFF));
    painter.setPen(QPen(c.darker(160), 1));
    painter.setBrush(c);
    painter.drawEllipse(1, 1, kSize - 3, kSize - 3);
    return image;
}
