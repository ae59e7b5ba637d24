/*
 * Show keeps the view's image, sets the text and palette to suit it and asks for a repaint;
 * paintEvent then fills the face from the kept image and lets QLabel draw the text over it.
 * FaceColour serves both, so the text contrast is chosen for the colour that is painted. The
 * constructor runs Show with a fresh rule's view, so the lamp has a face and a text from the
 * start.
 */
#include "twohead_gui/window/LaserStateLamp.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ysolde {

LaserStateLamp::LaserStateLamp(QWidget* parent) : QLabel(parent)
{
    setObjectName("laserState");
    setAlignment(Qt::AlignCenter);
    setMargin(1);
    Show(LaserStateRule{}.Shown());
}

QColor LaserStateLamp::FaceColour(LaserStateRule::Image image)
{
    using I = LaserStateRule::Image;
    switch (image) {
    case I::LowPower1: return QColor(255, 196, 0);
    case I::LowPower2: return QColor(128, 92, 0);
    case I::HighPower1: return QColor(235, 30, 30);
    case I::HighPower2: return QColor(110, 0, 0);
    case I::Stopped: break;
    }
    return QColor(170, 170, 170);
}

void LaserStateLamp::Show(const LaserStateRule::View& view)
{
    image_ = view.image;
    setProperty("image", LaserStateRule::ImageName(view.image));
    QPalette palette = this->palette();
    const QColor face = FaceColour(view.image);
    // Dark text on the light faces, white on the dark ones.
    const double luma = 0.299 * face.red() + 0.587 * face.green() + 0.114 * face.blue();
    // Amber comes to about 191 and gets black text; the bright red comes to about 91 and gets
    // white.
    palette.setColor(QPalette::WindowText, luma > 128 ? Qt::black : Qt::white);
    setPalette(palette);
    setText(QString::fromStdString(view.note.empty() ? view.text : view.text + "\n" + view.note));
    update();
}

QSize LaserStateLamp::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    const int frame = 2 * (margin() + 1);
    int width = 0;
    for (const char* widest : {"Laser On (high power)", "Heads 1, 2: laser off"})
        width = std::max(width, metrics.horizontalAdvance(QString::fromLatin1(widest)));
    return QSize(width + frame + 4, 2 * metrics.lineSpacing() + frame);
}

void LaserStateLamp::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before QLabel opens its own: a widget takes one active
        // painter at a time.
        QPainter painter(this);
        painter.fillRect(rect(), FaceColour(image_));
        painter.setPen(FaceColour(image_).darker(160));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    QLabel::paintEvent(event);
}

}  // namespace ysolde
