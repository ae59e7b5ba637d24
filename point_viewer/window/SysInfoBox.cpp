/*
 * Keeps text lines and their levels in fixed arrays, and brings the list into step with them on
 * each paint.
 */
#include "point_viewer/window/SysInfoBox.h"

#include "point_viewer/window/SysColorListBox.h"

#include <QVBoxLayout>

namespace pollenar {

SysInfoBox::SysInfoBox(const std::string& title, QWidget* parent)
    : QDialog(parent), list_(new SysColorListBox(this)), title_(title.substr(0, kMaxTitle))
{
    list_->setObjectName("1084");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    resize(855, 574);
}

void SysInfoBox::SetLine(int index, const std::string& text, int32_t code)
{
    if (index < 0 || index >= kMaxLines)
        return;
    // The limit leaves out the three blanks: 300 characters of text are stored as 255.
    lines_[static_cast<size_t>(index)] = "   " + text.substr(0, kMaxLineText);
    codes_[static_cast<size_t>(index)] = code;
    if (index >= lineCount_)
        lineCount_ = index + 1;
}

void SysInfoBox::AppendLine(const std::string& text, int32_t code)
{
    if (lineCount_ < kMaxLines)
        SetLine(lineCount_, text, code);
}

uint32_t SysInfoBox::LevelColor(int32_t code)
{
    switch (code) {
    case 1: return 0x00EBEB;  // RGB(235, 235, 0)
    case 2: return 0x0000FF;
    case 3: return 0x787878;
    case 4: return 0x960000;
    case 5: return 0xFF0000;
    case 6: return 0x00BE00;
    default: return 0;
    }
}

void SysInfoBox::OnPaint()
{
    setWindowTitle(QString::fromStdString(title_));
    // Only lines that differ are touched, because this runs within paintEvent and rewriting equal
    // lines would change the list on every paint.
    for (int i = 0; i < lineCount_; ++i) {
        const QString text = QString::fromStdString(lines_[static_cast<size_t>(i)]);
        const uint32_t color = LevelColor(codes_[static_cast<size_t>(i)]);
        if (i >= list_->GetCount())
            list_->AddLine(text, color);
        else if (list_->GetText(i) != text || list_->GetLineColor(i) != color)
            list_->ReplaceLine(i, text, color);
    }
    // lineCount_ never shrinks, so this removes lines added directly through List(), from the end.
    while (list_->GetCount() > lineCount_)
        list_->DeleteString(list_->GetCount() - 1);
}

void SysInfoBox::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    OnPaint();
}

}  // namespace pollenar
