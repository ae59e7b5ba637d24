/*
 * Shows the status blocks of two heads side by side from one table that says where each value
 * lies, how it is read and how it is printed. The constructor makes a row of labels per table
 * entry and keeps the value labels in table order, so a refresh can match them by index. A timer
 * repeats the refresh once a second, each time with new copies from the host. The host is held by
 * reference and must outlive the dialog.
 */
#include "twohead_gui/window/EcStatusDlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace ysolde {

namespace {

// Copies the bytes because offsets such as 131 are not aligned for a float. A value that would run
// past the block reads as 0: four bytes at 197 would end at 201, beyond 199.
template <typename T>
T Read(const StatusCopy& block, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= block.size()) std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

}  // namespace

// The order here is the order on screen, and the constructor's split counts entries in it. Each
// format has to suit its kind, since asprintf does not check it. Labels must differ from one
// another because they become object names. An entry marked false is hidden but still gets a label
// pair and is filled.
const std::vector<EcStatusDlg::Field>& EcStatusDlg::Fields()
{
    using K = Kind;
    static const std::vector<Field> fields{
        {0, K::U8, "Gain:", "%d", false},
        {1, K::U8, "System Init State:", "%d"},
        {28, K::U8, "Control Connection:", "%d"},
        {29, K::U8, "Data Connection:", "%d"},
        {36, K::U32, "Packet #:", "%u"},
        {30, K::U8, "PPS:", "%d"},
        {31, K::U8, "ZDA:", "%d"},
        {12, K::U16, "ZDA to PPS msec:", "%d"},
        {2, K::U32, "Error Cnt cur", "%u"},
        {6, K::U32, "Error Cnt total", "%u"},
        {56, K::F32, "CTD Temp (C):", "%.1f"},
        {60, K::F32, "CTD Salinity PSU:", "%.1f"},
        {64, K::F32, "CTD Pressure (dbar):", "%1.1f"},
        {68, K::F32, "Index:", "%1.3f"},
        {40, K::F32, "Elect PB Temp (C):", "%1.1f"},
        {44, K::F32, "Elect PB Humidity (%):", "%1.1f"},
        {48, K::F32, "Elect PB Voltage 5:", "%.1f"},
        {52, K::F32, "Elect PB Voltage 3:", "%.1f"},
        {181, K::U8, "Optic PB Temp:", "%d"},
        {174, K::U8, "OCB Temperature:", "%d"},
        {175, K::U8, "OCB Humidity:", "%d"},
        {131, K::F32, "Laser Diode Temp:", "%1.1f"},
        {135, K::F32, "Laser Cry Temp:", "%1.1f"},
        {139, K::F32, "Laser Heat Sink 1 Temp:", "%1.1f"},
        {143, K::F32, "Laser Heat Sink HS Temp:", "%1.1f"},
        {147, K::F32, "Digitizer Temp:", "%1.1f"},
        {119, K::F32, "Scan Rate:", "%1.1f"},
        {88, K::F32, "Raw Free Pcnt", "%1.1f"},
        {92, K::U32, "Raw Free Count", "%u"},
        {96, K::U32, "Raw Acq Busy Count", "%u"},
        {100, K::U32, "Raw Proc Busy Count", "%u"},
        {104, K::U32, "Raw RFP Count", "%u"},
        {108, K::U32, "Range RFC Count", "%u"},
        {112, K::U8, "OCB Init State:", "%d"},
        {113, K::Version, "MicroProcessor Version:", "%d.%d"},
        {167, K::U8, "Solenoid 1 State:", "%d"},
        {168, K::U8, "Solenoid 2 State:", "%d"},
        {169, K::U8, "Solenoid 3 State:", "%d"},
        {170, K::U8, "Solenoid 1 Sensor:", "%d"},
        {171, K::U8, "Scanner Az Fault:", "%d"},
        {172, K::U8, "Scanner El Fault:", "%d", false},
        {173, K::U8, "Gain (OCB):", "%d"},
        {176, K::U8, "Laser State:", "%d"},
        {177, K::U8, "Auto Laser Off:", "%d"},
        {178, K::U8, "Solenoid 1 Fault:", "%d"},
        {179, K::U8, "Laser Off Fault:", "%d", false},
        {14, K::U16, "PPS Lost cnt", "%d"},
        {16, K::U16, "PPS Lost total", "%d"},
        {18, K::U16, "PPS ZDA cnt", "%d"},
        {20, K::U16, "PPS ZDA total", "%d"},
        {22, K::U16, "General cnt", "%d"},
        {24, K::U16, "General total", "%d"},
    };
    return fields;
}

QString EcStatusDlg::Text(const Field& field, const StatusCopy& block)
{
    switch (field.kind) {
    case Kind::U8: return QString::asprintf(field.format, Read<uint8_t>(block, field.offset));
    case Kind::U16: return QString::asprintf(field.format, Read<uint16_t>(block, field.offset));
    case Kind::U32: return QString::asprintf(field.format, Read<uint32_t>(block, field.offset));
    case Kind::F32: return QString::asprintf(field.format, static_cast<double>(Read<float>(block, field.offset)));
    case Kind::Version:
        // A version is two neighbouring bytes, major first: 3 and 12 print as "3.12".
        return QString::asprintf(field.format, Read<uint8_t>(block, field.offset), Read<uint8_t>(block, field.offset + 1));
    }
    return {};
}

EcStatusDlg::EcStatusDlg(ControlHost& host, QWidget* parent) : QDialog(parent), host_(host)
{
    setWindowTitle("EC Status Parameters");
    setObjectName("EcStatusDlg");
    // Closing deletes the dialog, so it must be made with new, and a plain pointer kept to it is
    // invalid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    auto* box = new QVBoxLayout(this);
    auto* halves = new QHBoxLayout;
    box->addLayout(halves);
    const auto& fields = Fields();
    // Index of the "Scan Rate:" entry, the first of the right half. Adding or removing an entry
    // before it means changing this number too.
    const size_t split = 26;  // communications to the laser on the left; scanning and counters right
    QGridLayout* grid = nullptr;
    int row = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i == 0 || i == split) {
            auto* group = new QGroupBox(i == 0 ? "Communications" : "Scanning and Counters", this);
            grid = new QGridLayout(group);
            grid->addWidget(new QLabel("Head 1", group), 0, 1);
            grid->addWidget(new QLabel("Head 2", group), 0, 2);
            halves->addWidget(group);
            // Row 0 of each group holds the head captions, so values start at row 1.
            row = 1;
        }
        const Field& f = fields[i];
        auto* label = new QLabel(f.label, this);
        std::array<QLabel*, 2> pair{new QLabel("0", this), new QLabel("0", this)};
        // ValueLabel builds the same names to find these labels, so the prefixes must match there.
        pair[0]->setObjectName(QString("h1:") + f.label);
        pair[1]->setObjectName(QString("h2:") + f.label);
        for (QLabel* l : {label, pair[0], pair[1]}) l->setVisible(f.visible);
        grid->addWidget(label, row, 0);
        grid->addWidget(pair[0], row, 1);
        grid->addWidget(pair[1], row, 2);
        // A hidden field does not use up its row: "Gain:" and "System Init State:" are both put in
        // row 1, and no gap shows.
        if (f.visible) ++row;
        // Hidden fields are added as well, which keeps values_ the same length and order as the
        // table.
        values_.push_back(pair);
    }
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    box->addWidget(cancel, 0, Qt::AlignRight);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &EcStatusDlg::Refresh);
    timer->start(1000);
    // Fills the labels at once instead of showing zeros for the first second. It has to follow the
    // loop, because Refresh indexes values_ for every field.
    Refresh();
}

// Both blocks come from one host call. A head whose links are down has a block of zeros, so its
// values read 0 and not blank.
void EcStatusDlg::Refresh()
{
    StatusCopy head1{}, head2{};
    host_.GetStatusBlocks(head1, head2);
    const auto& fields = Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        values_[i][0]->setText(Text(fields[i], head1));
        values_[i][1]->setText(Text(fields[i], head2));
    }
}

// The label must be given exactly as in the table, colon included. Any head other than 1 is taken
// as head 2, and an unknown label gives null.
QLabel* EcStatusDlg::ValueLabel(const char* label, int head) const
{
    return findChild<QLabel*>(QString(head == 1 ? "h1:" : "h2:") + label);
}

}  // namespace ysolde
