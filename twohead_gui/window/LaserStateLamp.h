#pragma once
// The control panel's Laser State: draws what `LaserStateRule` shows. Each image is a face of
// its own colour (grey stopped, amber low power, red high power; the second image of each pair
// darker, so the pair blinks) with the rule's text and, under it, the heads that report their
// laser off. The image's name stays readable as the property "image".
#include "twohead_gui/LaserStateRule.h"

#include <QColor>
#include <QLabel>

namespace ysolde {

class LaserStateLamp final : public QLabel {
public:
    explicit LaserStateLamp(QWidget* parent = nullptr);

    void Show(const LaserStateRule::View& view);
    LaserStateRule::Image Image() const { return image_; }
    static QColor FaceColour(LaserStateRule::Image image);
    // Room for the text and a note under it, whether or not a note is shown now, so the
    // commands around it do not move when one comes.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override { return minimumSizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LaserStateRule::Image image_ = LaserStateRule::Image::Stopped;
};

}  // namespace ysolde
