#include "data_tools/window/MirroletDlg.h"

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 6;
constexpr int kVersionBuild = 0;
constexpr int kProgressMs = 1000;

QString FromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

MirroletDlg::MirroletDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QString("Korvalunith         Build CSV Files From RAA Files           version %1.%2.%3")
                       .arg(kVersionMajor)
                       .arg(kVersionMinor, 2, 10, QChar('0'))
                       .arg(kVersionBuild, 2, 10, QChar('0')));

    select_ = new QPushButton("Select RAA File...", this);
    stop_ = new QPushButton("STOP", this);
    exit_ = new QPushButton("Exit", this);
    // Enter in a rotation box must neither start nor end anything.
    for (QPushButton* button : {select_, stop_, exit_})
        button->setAutoDefault(false);

    const char* labels[] = {"Head A, Az Rotation:", "Head A, El Rotation:", "Head B, Az Rotation:",
                            "Head B, El Rotation:"};
    auto* rotations = new QGridLayout;
    // Room for a typed angle such as -123.456789 in each box, whatever the dialog's width.
    const int rotationWidth = fontMetrics().horizontalAdvance(QStringLiteral("-0000.000000")) + 16;
    for (int box = 0; box < mirrolet::RotationBoxes::kBoxes; ++box) {
        auto* edit = new QLineEdit(this);
        edit->setMinimumWidth(rotationWidth);
        edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        rotationEdits_[static_cast<size_t>(box)] = edit;
        rotations->addWidget(new QLabel(labels[box], this), box / 2, (box % 2) * 2);
        rotations->addWidget(edit, box / 2, (box % 2) * 2 + 1);
        connect(edit, &QLineEdit::textChanged, this,
                [this, box](const QString& text) { rotations_.SetText(box, text.toStdString()); });
    }
    rotations->setColumnStretch(1, 1);
    rotations->setColumnStretch(3, 1);

    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    status_ = new QLabel("...", this);
    csvLabel_ = new QLabel("CSV File...", this);
    inputPath_ = new QLabel("...", this);
    csvPath_ = new QLabel("...", this);
    for (QLabel* label : {inputPath_, csvPath_})
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setWordWrap(true);  // a refusal names the values it found
    status_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Every skipped stretch of a damaged archive has its row; a long list scrolls.
    skipped_ = new QListWidget(this);
    skipped_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    skipped_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    skipped_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    skipped_->setMinimumHeight(6 * fontMetrics().lineSpacing());
    skipped_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    skipped_->hide();
    // Empty texts keep their line, so the dialog does not jump when a file is chosen.
    for (QLabel* label : {status_, csvLabel_, inputPath_, csvPath_})
        label->setMinimumHeight(label->fontMetrics().height());

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(select_);
    buttons->addWidget(stop_);
    buttons->addStretch();
    buttons->addWidget(exit_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(inputPath_);
    layout->addWidget(csvLabel_);
    layout->addWidget(csvPath_);
    layout->addLayout(rotations);
    layout->addWidget(status_);
    layout->addWidget(skipped_, 1);
    layout->addWidget(progress_);
    // At least 640 wide, and never lower than its content needs at its width (FitToContent); the
    // list takes what it grows by.
    setMinimumWidth(640);

    connect(select_, &QPushButton::clicked, this, &MirroletDlg::OnSelectRaaFile);
    connect(stop_, &QPushButton::clicked, this, &MirroletDlg::OnStop);
    connect(exit_, &QPushButton::clicked, this, &QDialog::accept);

    chooseFile_ = [this] { return QFileDialog::getOpenFileName(this, "Select RAA File"); };
    showMessage_ = [this](const QString& text) { QMessageBox::warning(this, windowTitle(), text); };

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &MirroletDlg::OnTimer);
    timer_->start(kProgressMs);

    // Once the dialog stands, the texts of the status and the paths are cleared until a file is
    // chosen.
    for (QLabel* label : {status_, csvLabel_, inputPath_, csvPath_})
        label->clear();

    // The worker reports from its job's thread; the texts change on the dialog's own thread.
    worker_ = std::make_unique<mirrolet::ConversionWorker>(rotations_, [this] {
        QMetaObject::invokeMethod(this, [this] { OnWorkerChanged(); }, Qt::QueuedConnection);
    });
}

MirroletDlg::~MirroletDlg()
{
    // The job ends between two scan lines, closing its files, before the dialog goes.
    worker_.reset();
}

void MirroletDlg::OnSelectRaaFile()
{
    // A running conversion stops after its current scan line whatever is chosen.
    worker_->Stop();
    const QString path = chooseFile_ ? chooseFile_() : QString();
    if (path.isEmpty())
        return;
    SelectFile(path);
}

void MirroletDlg::SelectFile(const QString& path)
{
    const std::filesystem::path raa = QFileInfo(path).absoluteFilePath().toStdString();
    status_->setText(mirrolet::kTextConverting);
    csvLabel_->setText("CSV File...");
    inputPath_->setText(FromPath(raa));
    csvPath_->setText(FromPath(mirrolet::CsvPathFor(raa)));
    progress_->setValue(0);
    skipped_->clear();
    skipped_->hide();
    FitToContent();
    worker_->Start(raa);
    OnWorkerChanged();
}

void MirroletDlg::OnStop()
{
    worker_->Stop();
    OnTimer();
}

void MirroletDlg::OnTimer()
{
    progress_->setValue(worker_->Percent());
}

void MirroletDlg::OnWorkerChanged()
{
    const mirrolet::ConversionWorker::Status status = worker_->CurrentStatus();
    if (status.jobs == 0)
        return;
    status_->setText(QString::fromStdString(status.text));
    if (skipped_->count() != static_cast<int>(status.skipped.size())) {
        skipped_->clear();
        for (const std::string& line : status.skipped)
            skipped_->addItem(QString::fromStdString(line));
    }
    skipped_->setVisible(!status.skipped.empty());
    FitToContent();
    progress_->setValue(worker_->Percent());
    if (status.state == mirrolet::ConversionWorker::State::Done && reportedSkips_ != status.jobs) {
        // On the console too, for a conversion started from the command line.
        reportedSkips_ = status.jobs;
        for (const std::string& line : status.skipped)
            std::fprintf(stderr, "Mirrolet: %s\n", line.c_str());
    }
    if (status.state == mirrolet::ConversionWorker::State::Failed && reportedFailure_ != status.jobs) {
        reportedFailure_ = status.jobs;
        ShowError(QString::fromStdString(status.text));
    }
}

void MirroletDlg::FitToContent()
{
    QLayout* box = layout();
    if (!box || fitting_)
        return;
    fitting_ = true;
    box->activate();
    // A wrapped text's height depends on the width it gets, which the minimum size of a window
    // does not follow by itself.
    const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalMinimumSize().height();
    const int least = std::max(needed, box->totalMinimumSize().height());
    if (minimumHeight() != least)
        setMinimumHeight(least);
    const int want = std::max(least, skipped_->isVisible() ? box->totalSizeHint().height() : least);
    if (height() < want && isVisible())
        resize(width(), want);
    fitting_ = false;
}

void MirroletDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    FitToContent();
}

void MirroletDlg::ShowError(const QString& text)
{
    if (showMessage_)
        showMessage_(text);
}

void MirroletDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction("&About Mirrolet...", this,
                   [this] { QMessageBox::about(this, "About Mirrolet", "Mirrolet, Version 1.0"); });
    menu.exec(event->globalPos());
}
