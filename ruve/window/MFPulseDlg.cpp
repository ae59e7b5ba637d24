/*
 * Builds the pulse analysis dialog in code and wires its two buttons. The constructor stores the
 * path and range it is given and lets the processor load the pulse template, but reads no
 * recording. Process goes through the replaceable showMessage, and Done ends the dialog as a
 * rejection.
 */
#include "ruve/window/MFPulseDlg.h"

#include "guikit/GraphWidget.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ruve {

MFPulseDlg::MFPulseDlg(const std::string& rawPath, float startRange, float endRange,
                       const std::filesystem::path& pulseFile, QWidget* parent)
    : QDialog(parent), processor_(nullptr, pulseFile), startRange_(startRange), endRange_(endRange), path_(rawPath)
{
    setWindowTitle("Matched Filter Pulse Analysis");
    process_ = new QPushButton("Process", this);
    process_->setObjectName("IDOK");
    process_->setDefault(true);
    done_ = new QPushButton("Done", this);
    done_->setObjectName("IDCANCEL");
    // Without this, Done would become the default button when it gets the focus, and Enter would
    // close the dialog instead of pressing Process.
    done_->setAutoDefault(false);
    graph_ = new GraphWidget(this);
    graph_->setObjectName("1015");
    graph_->SetCaption("Matched Filter Pulse");
    graph_->AddPlot("Plot-1", Qt::yellow);
    text1_ = new QLineEdit(this);
    text1_->setObjectName("1034");
    text2_ = new QLineEdit(this);
    text2_->setObjectName("1035");
    for (QLineEdit* text : {text1_, text2_})
        text->setReadOnly(true);

    auto* layout = new QGridLayout(this);
    layout->addWidget(process_, 0, 0);
    layout->addWidget(text1_, 0, 1);
    layout->addWidget(text2_, 0, 2);
    layout->addWidget(graph_, 1, 0, 1, 3);
    layout->addWidget(done_, 2, 2, Qt::AlignRight);
    // Spare height goes to the graph's row, and spare width to the two text columns.
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(1, 1);
    layout->setColumnStretch(2, 1);
    resize(760, 520);

    showMessage = [this](const QString& text) { QMessageBox::information(this, windowTitle(), text); };
    connect(process_, &QPushButton::clicked, this, &MFPulseDlg::OnProcess);
    connect(done_, &QPushButton::clicked, this, &MFPulseDlg::OnDone);
}

MFPulseDlg::~MFPulseDlg() = default;

void MFPulseDlg::OnProcess()
{
    // The function is looked up at each click, so it can be replaced after construction; an empty
    // one makes Process silent.
    if (showMessage)
        showMessage(QString::fromLatin1(kUnavailable));
}

void MFPulseDlg::OnDone()
{
    reject();
}

}  // namespace ruve
