/*
 * Runs the survey check dialog: thirteen reading fields feed a calculation that fills six pairs of
 * distance and delta labels and can be recorded in a log file. OnCalculate stores the readings and
 * results; both record handlers refuse until it has run once, then lead to WriteRecord, which logs
 * those stored values and not later edits of the fields. OnSaveRecord chooses and starts a file,
 * and OnAppendRecord adds to it while it is open. A key filter on the child widgets gives Enter,
 * Escape and Ctrl-J their own meaning, and closing the dialog finishes the log.
 */
#include "target_check/window/FenwelDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "guikit/NumericEdit.h"
#include "target_check/window/SurveyDlg.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 4;
const char* const kCalculateFirst = "NOTE - you must calculate values first";

std::string Stamp() { return fenwel::LogTimeStamp(platform::LocalNow()); }

// A reading typed with more decimals than the field shows is taken, and enters rounded to the
// decimals shown (the plain spin box would refuse the extra keys).
class ReadingField : public NumericEdit {
public:
    using NumericEdit::NumericEdit;

    // Empty text, a lone sign or a lone point counts as unfinished, so a field can be cleared and
    // "-5" typed key by key. The number of decimals is not limited here: 12.34567 is acceptable in
    // a field of four.
    QValidator::State validate(QString& input, int&) const override
    {
        const QString number = Number(input);
        if (number.isEmpty() || number == "-" || number == "+" || number == "." || number == "-.")
            return QValidator::Intermediate;
        bool ok = false;
        locale().toDouble(number, &ok);
        return ok ? QValidator::Acceptable : QValidator::Invalid;
    }

    double valueFromText(const QString& text) const override
    {
        bool ok = false;
        const double value = locale().toDouble(Number(text), &ok);
        // Text that does not parse, such as a lone "-", leaves the field at the value it had.
        return ok ? value : this->value();
    }

private:
    QString Number(QString text) const
    {
        // Only the complete suffix is taken off: with " deg", "12.5 deg" gives "12.5", while "12.5
        // de" stays whole and then fails to parse as a number.
        if (!suffix().isEmpty() && text.endsWith(suffix()))
            text.chop(suffix().size());
        return text.trimmed();
    }
};

}  // namespace

FenwelDlg::FenwelDlg(QWidget* parent) : QDialog(parent)
{
    // The minor number is padded to two digits, so the title reads v1.04.
    setWindowTitle(QString("Fenwel Survey Check    v%1.%2 (validated)").arg(kVersionMajor).arg(kVersionMinor, 2, 10, QChar('0')));

    for (size_t i = 0; i < fields_.size(); ++i) {
        auto* field = new ReadingField(this);
        // Fields follow the order of TargetReadings: azimuth, elevation, range for each target, so
        // 2, 5, 8 and 11 are ranges. The offset at 12 needs its own test because 12 % 3 is 0.
        const bool range = i % 3 == 2 || i == 12;
        field->SetDecimals(i == 12 ? 5 : 4);
        field->SetUnit(range ? " m" : " deg");
        // The calculation reads the text the field shows, so it is shown the same in every
        // locale.
        field->setLocale(QLocale::c());
        field->setMinimumWidth(110);
        fields_[i] = field;
    }
    for (size_t i = 0; i < 6; ++i) {
        distanceLabels_[i] = new QLabel(this);
        differenceLabels_[i] = new QLabel(this);
        for (QLabel* label : {distanceLabels_[i], differenceLabels_[i]}) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setMinimumWidth(70);
            label->setFont(QFont("Monospace"));
        }
    }

    // The board: 108 top left, 106 top right, 102 bottom left, 100 bottom right, each distance
    // between the targets it joins and the diagonals in the middle.
    auto* board = new QGridLayout;
    // The helpers only place fields and labels, which must therefore exist by now. The numbers
    // given to MakePairBox index kPairs: 5 is 108 to 100 and 4 is 106 to 102, the same
    // left-to-right order as in a log record.
    board->addWidget(MakeTargetGroup(fenwel::T108), 0, 0);
    board->addWidget(MakePairBox(0), 0, 1, Qt::AlignCenter);
    board->addWidget(MakeTargetGroup(fenwel::T106), 0, 2);
    board->addWidget(MakePairBox(1), 1, 0, Qt::AlignCenter);
    auto* diagonals = new QHBoxLayout;
    diagonals->addWidget(MakePairBox(5));
    diagonals->addWidget(MakePairBox(4));
    board->addLayout(diagonals, 1, 1);
    board->addWidget(MakePairBox(3), 1, 2, Qt::AlignCenter);
    board->addWidget(MakeTargetGroup(fenwel::T102), 2, 0);
    board->addWidget(MakePairBox(2), 2, 1, Qt::AlignCenter);
    board->addWidget(MakeTargetGroup(fenwel::T100), 2, 2);

    sensorId_ = new QLineEdit(this);
    notes_ = new QPlainTextEdit(this);
    notes_->setPlainText("<text to include in each log-file record>\n<use ctrl-J to enter a newline>");
    notes_->setFixedHeight(70);
    status_ = new QLineEdit(this);
    status_->setEnabled(false);

    calculate_ = new QPushButton("CALCULATE", this);
    toggleSurvey_ = new QPushButton("toggle survey", this);
    appendRecord_ = new QPushButton("append record", this);
    saveRecord_ = new QPushButton("save record", this);
    clear_ = new QPushButton("clear", this);
    close_ = new QPushButton("close", this);
    // In a QDialog an auto-default button can be triggered by Enter, which here is meant to move
    // the focus.
    for (QPushButton* b : {calculate_, toggleSurvey_, appendRecord_, saveRecord_, clear_, close_})
        b->setAutoDefault(false);

    auto* record = new QGridLayout;
    record->addWidget(new QLabel("range offset", this), 0, 0);
    record->addWidget(fields_[12], 0, 1);
    record->addWidget(new QLabel("sensor ID", this), 0, 2);
    record->addWidget(sensorId_, 0, 3);
    record->addWidget(new QLabel("notes", this), 1, 0, Qt::AlignTop);
    record->addWidget(notes_, 1, 1, 1, 3);
    record->addWidget(clear_, 1, 4, Qt::AlignTop);
    record->addWidget(status_, 2, 0, 1, 5);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {calculate_, toggleSurvey_, appendRecord_, saveRecord_})
        buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(board);
    layout->addLayout(record);
    layout->addLayout(buttons);

    connect(calculate_, &QPushButton::clicked, this, &FenwelDlg::OnCalculate);
    connect(toggleSurvey_, &QPushButton::clicked, this, &FenwelDlg::OnToggleSurvey);
    connect(appendRecord_, &QPushButton::clicked, this, &FenwelDlg::OnAppendRecord);
    connect(saveRecord_, &QPushButton::clicked, this, &FenwelDlg::OnSaveRecord);
    connect(clear_, &QPushButton::clicked, notes_, &QPlainTextEdit::clear);
    // accept() goes through done(), where the log is finished.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);

    // The file dialog does not ask about replacing: it would ask about the name typed, and the
    // log goes to that name with ".txt" added when it has no extension. The question is asked
    // once the name of the file to be written is known.
    chooseLogFile_ = [this](const QString& suggested) {
        // A cancelled dialog returns an empty string, which OnSaveRecord takes as no choice.
        return QFileDialog::getSaveFileName(this, QString(), suggested, "TXT files (*.txt)", nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    confirmReplace_ = [this](const QString& path) {
        // Any answer but Yes, including dismissing the box, keeps the existing file.
        return QMessageBox::question(this, "Confirm Save As",
                                     QString("%1 already exists.\nDo you want to replace it?")
                                         .arg(QDir::toNativeSeparators(path))) == QMessageBox::Yes;
    };

    // Enter moves on and Escape deletes wherever the focus is, so neither closes the dialog.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

FenwelDlg::~FenwelDlg()
{
    // Does nothing when done() has already closed the log; it covers a dialog destroyed without
    // being closed that way.
    log_.Finish(Stamp());
    delete survey_;  // made without a parent, so it can stand beside the dialog
}

QWidget* FenwelDlg::MakeTargetGroup(fenwel::Target target)
{
    auto* group = new QGroupBox(QString("target %1").arg(fenwel::kTargetNumbers[static_cast<size_t>(target)]), this);
    auto* grid = new QGridLayout(group);
    const char* names[] = {"azimuth", "elevation", "range"};
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(new QLabel(names[i], group), i, 0);
        // The enum value selects a block of three fields: T102 is 2, so it gets fields 6, 7 and 8.
        // Adding them to the grid also makes them children of the group.
        grid->addWidget(fields_[static_cast<size_t>(3 * target + i)], i, 1);
    }
    return group;
}

QWidget* FenwelDlg::MakePairBox(int pair)
{
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(new QLabel("distance", box), 0, 0);
    grid->addWidget(distanceLabels_[static_cast<size_t>(pair)], 0, 1);
    grid->addWidget(new QLabel("delta", box), 1, 0);
    grid->addWidget(differenceLabels_[static_cast<size_t>(pair)], 1, 1);
    return box;
}

void FenwelDlg::OnCalculate()
{
    // Stays set for the life of the dialog; editing a field afterwards does not clear it.
    calculated_ = true;
    // Each value enters as its field shows it: rounded to the decimals shown, unit ignored.
    for (size_t i = 0; i < fields_.size(); ++i)
        readings_.values[i] = fenwel::LeadingNumber(fields_[i]->Text().toStdString());
    result_ = fenwel::Calculate(readings_);
    for (size_t i = 0; i < 6; ++i) {
        distanceLabels_[i]->setText(QString::fromStdString(fenwel::FormatResult(result_.distances[i])));
        differenceLabels_[i]->setText(QString::fromStdString(fenwel::FormatResult(result_.differences[i])));
    }
}

// The survey window is made on first use and afterwards only hidden or shown. The early return
// matters: falling through to the toggle would hide the window just shown.
void FenwelDlg::OnToggleSurvey()
{
    if (!survey_) {
        survey_ = new SurveyDlg(nullptr);
        survey_->show();
        return;
    }
    survey_->setVisible(!survey_->isVisible());
}

void FenwelDlg::OnSaveRecord()
{
    if (!calculated_) {
        status_->setText(kCalculateFirst);
        return;
    }
    const QString suggested = QString("fenwel_%1.txt").arg(QString::fromStdString(fenwel::ShortLogTimeStamp(platform::LocalNow())));
    QString path = chooseLogFile_ ? chooseLogFile_(suggested) : QString();
    if (path.isEmpty())
        return;  // cancelled: an open log stays open
    // Only the file name is tested, so a dot in a folder name does not count: "check1" becomes
    // "check1.txt", while "check.v2" is kept.
    if (!QFileInfo(path).fileName().contains('.'))
        path += ".txt";
    // The file that will be written is the one asked about; declining keeps it as it is, and
    // an open log stays open.
    if (QFileInfo(path).exists() && !(confirmReplace_ && confirmReplace_(path)))
        return;
    // Start closes the previous log before it creates the new one, so after a failure no log is
    // open and the next append asks for a file again.
    if (!log_.Start(path.toStdString(), Stamp())) {
        status_->setText(QString::fromStdString(log_.Error()));
        return;
    }
    WriteRecord();
}

void FenwelDlg::OnAppendRecord()
{
    if (!calculated_) {
        status_->setText(kCalculateFirst);
        return;
    }
    // OnSaveRecord writes the record itself once a file is started; without the return it would be
    // logged twice.
    if (!log_.IsOpen()) {
        OnSaveRecord();
        return;
    }
    WriteRecord();
}

void FenwelDlg::WriteRecord()
{
    // The sensor id and notes are read now, while the readings and results are those of the last
    // calculation, so the numbers in one record belong together.
    const fenwel::RecordContent content{sensorId_->text().toStdString(), notes_->toPlainText().toStdString(), readings_,
                                        result_};
    if (!log_.WriteRecord(content, Stamp())) {
        status_->setText(QString::fromStdString(log_.Error()));
        return;
    }
    status_->setText(QString::fromStdString(log_.StatusText()));
}

// Sees key presses before the child they are aimed at; returning true keeps them from it. Other
// keys go on as usual.
bool FenwelDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter is taken for moving the focus in the notes as well, so Ctrl-J is the key that starts a
    // new line there.
    if (watched == notes_ && key->key() == Qt::Key_J && (key->modifiers() & Qt::ControlModifier)) {
        notes_->insertPlainText("\n");
        return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        if (auto* field = qobject_cast<NumericEdit*>(watched))
            field->interpretText();  // the typed value counts before the focus moves on
        focusNextChild();
        return true;
    }
    if (key->key() == Qt::Key_Escape) {
        // The synthetic Delete passes through this same filter, matches none of its branches and
        // reaches the widget, so it does not loop.
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(watched, &del);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Handles these keys when they arrive at the dialog itself. QDialog would press the default button
// on Enter and reject on Escape.
void FenwelDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Both accept() and reject() end here, so the log gets its closing line either way. The survey
// window has no parent and would stay on screen, so it is hidden; the destructor deletes it.
void FenwelDlg::done(int result)
{
    log_.Finish(Stamp());
    if (survey_)
        survey_->hide();
    QDialog::done(result);
}

void FenwelDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction("&About Fenwel...", this, [this] { QMessageBox::about(this, "About Fenwel", "Fenwel, Version 1.04"); });
    // exec() blocks until the menu closes, so the menu can live on the stack; it expects screen
    // coordinates, hence globalPos().
    menu.exec(event->globalPos());
}
