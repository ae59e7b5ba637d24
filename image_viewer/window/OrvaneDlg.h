#pragma once
// Lumetta's main dialog: a narrow control panel at the top left of the screen that loads raw
// recordings into up to eleven image windows, keeps the processing start distance, follows the
// processing with its progress slide every 500 ms, shows the recording's scan parameters and the
// read-out under the mouse, and sets the grey scale and the filling of the selected window.
//
// Only one window processes at a time: a load while another processes asks to stop and close
// it. Esc and Enter never close anything (they move the focus on); Ctrl+G / Ctrl+O load,
// Ctrl+I puts the Intensity slider back, Ctrl+R reprocesses, Ctrl+W redraws.
//
// The Intensity slider redraws the selected window at once as it moves, without filling empty
// pixels, so the picture keeps up with the thumb; the filled picture is drawn when the mouse
// lets go of the thumb. Steps without the thumb held (keys, page clicks, the wheel) draw the
// unfilled picture too and leave the window's filling off until the next release or Redraw.
//
// The dialog's own menu (the system menu; a right click on the dialog opens it) holds the
// About box.
#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "image_viewer/ImageController.h"
#include "image_viewer/LayerImage.h"
#include "image_viewer/OrvaneSettings.h"
#include "image_viewer/RecordingHeader.h"

class QKeyEvent;
class QContextMenuEvent;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class NumericEdit;
class SlideControl;

namespace lumetta {

class LayerView;

class OrvaneDlg : public QDialog {
    Q_OBJECT

public:
    // screenHeight 0: the primary screen's.
    explicit OrvaneDlg(int screenHeight = 0, QWidget* parent = nullptr);
    ~OrvaneDlg() override;

    // What the operator is asked and told; message boxes and the file dialog by default.
    void SetFileChooser(std::function<std::string()> choose) { m_choose = std::move(choose); }
    void SetMessageHandler(std::function<void(const QString&)> show) { m_show = std::move(show); }
    void SetQuestionHandler(std::function<bool(const QString&)> ask) { m_ask = std::move(ask); }
    // The engines' settings for the windows made from now on.
    void SetControllerOptions(const ControllerOptions& options) { m_options = options; }
    void SetWindowPoints(uint32_t capacity) { m_windowPoints = capacity; }

    // Shows the dialog as the program's main window: modeless, so that the image windows (windows
    // of their own, beside it) take the mouse, the keys, the focus and their close box while it
    // is open. The program ends when the dialog is closed (`finished`).
    void ShowAsMainWindow();

    void LoadFile();
    void Reprocess();
    void Redraw();
    bool LoadFileIntoSlot(int slot);
    // Timer 1: progress, and the picture once the processing has ended.
    void Tick();

    // Called by the image windows.
    std::string ChooseFile();
    void ShowMessage(const QString& text);
    void SetScanTypeLine(const QString& text);
    void SetParameterLines(const ParameterLines& lines);
    void ClearParameterLines();
    void ClearFileParameters();
    void SetReadout(const ReadoutLines& lines);
    void SelectWindow(int slot);
    void WindowClosed(int slot);
    bool HandleKey(QKeyEvent* event);

    int ImageSize() const { return m_imageSize; }
    int SelectedSlot() const { return m_selected; }
    int ProcessingSlot() const { return m_processingSlot; }
    LayerView* Window(int slot) const;
    int OpenWindows() const;
    float StartDistance() const;
    void SetStartDistance(float metres);
    int IntensityPosition() const;
    void SetIntensityPosition(int position);
    int Progress() const;
    QString Line(int id) const;
    // The line as it is drawn: a folder or file name too long for the dialog's width is shown
    // with its middle left out ("…"), whole in its tool tip.
    QString ShownLine(int id) const;
    // A separator and "&About Lumetta ..." that opens the About box.
    QMenu* SystemMenu() const { return m_systemMenu; }
    // The About box, modal.
    void ShowAbout();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The Intensity slider's three cases: a step without the thumb held, a move of the held
    // thumb, the thumb let go; each for the selected window when it is not processing.
    void SliderScrolled(int position);
    void SliderDragged(int position);
    void SliderReleased(int position);
    LayerView* SliderWindow() const;
    void DestroyWindow(int slot);
    void DrainMessages(LayerView& view);

    int m_imageSize;
    int m_selected = -1;
    int m_processingSlot = -1;
    bool m_processingStarted = false;
    bool m_stopRequested = false;
    bool m_loading = false;
    std::string m_path;
    std::array<std::unique_ptr<LayerView>, kSlots> m_windows;
    std::array<std::string, kSlots> m_paths;
    ControllerOptions m_options;
    uint32_t m_windowPoints;
    std::function<std::string()> m_choose;
    std::function<void(const QString&)> m_show;
    std::function<bool(const QString&)> m_ask;

    QPushButton* m_load = nullptr;
    QPushButton* m_reprocess = nullptr;
    QPushButton* m_redraw = nullptr;
    QLabel* m_folder = nullptr;     // 1034
    QLabel* m_file = nullptr;       // 1003
    NumericEdit* m_startDist = nullptr;  // 1002
    NumericEdit* m_fillSize = nullptr;   // 1005
    SlideControl* m_progress = nullptr;  // 1031
    QLabel* m_scanType = nullptr;   // 1004
    std::array<QLabel*, 9> m_lines{};  // 1014 to 1022
    QLabel* m_range = nullptr;      // 1029
    QSlider* m_intensity = nullptr; // 1010
    QTimer* m_timer = nullptr;
    QMenu* m_systemMenu = nullptr;
};

}  // namespace lumetta
