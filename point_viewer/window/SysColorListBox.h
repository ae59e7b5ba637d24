#pragma once
// The viewer's coloured message list: the shared list in its plain form (15-pixel lines, no
// highlighted line, selected lines drawn like all others), its text drawn with tabs expanded,
// plus ReplaceLine. A line's colour is a Windows colour value 0x00BBGGRR.
#include "guikit/CColorListBox.h"

namespace pollenar {

class SysColorListBox : public CColorListBox {
    Q_OBJECT

public:
    explicit SysColorListBox(QWidget* parent = nullptr);

    // Line `index` takes the text and colour in place; an index outside the lines changes
    // nothing.
    void ReplaceLine(int index, const QString& text, uint32_t color);
};

}  // namespace pollenar
