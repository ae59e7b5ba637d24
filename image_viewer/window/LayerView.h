#pragma once
// One image window: a recording's header, its own processing controller and engines, the
// window's points and the picture grids, drawn with OpenGL one point per grid cell in an
// orthographic view (row 0 at the bottom, the azimuth growing to the right). The main dialog
// owns up to eleven of them, one per slot.
#include <QString>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "guikit/GlViewBase.h"
#include "processing/HeldRecording.h"
#include "image_viewer/ImageController.h"
#include "image_viewer/ImagePoint.h"
#include "image_viewer/LayerImage.h"
#include "image_viewer/RecordingHeader.h"

namespace lumetta {

class OrvaneDlg;

// Thrown by a window whose point array cannot be had.
class PtArrayException : public std::runtime_error {
public:
    PtArrayException() : std::runtime_error("PtArrayException") {}
};

class LayerView : public GlViewBase {
    Q_OBJECT

public:
    // Builds the point array (PtArrayException when it cannot), starts the controller and its
    // engines on it, and allocates the grids.
    LayerView(int height, int width, OrvaneDlg* dialog, int slot, ControllerOptions options = {},
              uint32_t pointCapacity = kWindowArrayCapacity);
    ~LayerView() override;

    int Slot() const { return m_slot; }
    const std::string& Path() const { return m_path; }

    // Chooses (or, for a reprocess, reuses) the recording, reads its header and shows its
    // parameter lines in the dialog; false when cancelled or refused (the message is shown).
    bool OpenScanFile();
    // Hands the recording to the engines, returns sought from `start` to 50 m.
    void StartProcessing(float start);
    // The engines' points into the picture (after the controller reports it is done). Returns
    // the message of returns the data lost, for the caller to show once the picture is drawn
    // (a box opened first would stand over a window still reading "processing ...").
    QString BuildImage();
    void ComputeDisplay();
    // Repaints the picture (filling first when not yet filled).
    void DrawImage();
    // Draws the picture at once, as it stands (filling first when not yet filled, which a fill
    // size of 0 leaves empty), and shows the window.
    void DrawNow();
    // Shows the recording's lines in the dialog again (the window became the selected one).
    void ShowHeaderLines();

    LayerImage& Image() { return m_image; }
    const LayerImage& Image() const { return m_image; }
    ImageController& Controller() { return *m_controller; }
    const RecordingHeader& Header() const { return m_header; }
    PtArray& Points() { return m_points; }

    bool Processing() const { return m_processing; }
    // The message the last build returned for its one box (empty when it had none).
    const QString& BuildMessage() const { return m_buildMessage; }
    // What the picture says about itself when it shows nothing (drawn over it); empty otherwise.
    const QString& Hint() const { return m_hint; }
    bool ImageReady() const { return m_image.Ready(); }
    // The last build placed no return in the picture: it shows nothing but its hint.
    bool PictureEmpty() const { return m_image.Ready() && m_image.PlacedPoints() == 0; }
    // The last build shows no point: none placed, or every one drawn black on the black window
    // (one intensity for all); only the hint stands in the picture.
    bool ShowsNoPoint() const { return m_image.Ready() && (m_image.PlacedPoints() == 0 || !m_image.ShowsAnything()); }
    // Frames painted with the built picture (or its hint), not the "processing ..." text.
    int PictureFramesPainted() const { return m_pictureFrames; }
    // `message` goes to the dialog's message box once the next frame with the picture is drawn
    // (for a window the window system has not yet let draw).
    void ShowAfterNextPicture(const QString& message) { m_pendingMessage = message; }
    bool MessagePending() const { return !m_pendingMessage.isEmpty(); }
    void SetReusePath(bool reuse) { m_reusePath = reuse; }
    bool ReadoutOn() const { return m_active; }
    // The read-out for client point (x, y), sent to the dialog's position lines.
    void Readout(int x, int y);

protected:
    void InitializeScene() override;
    void ResizeScene(int width, int height) override;
    void PaintScene() override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void FillColours();

    OrvaneDlg* m_dialog;
    int m_slot;
    std::string m_path;
    RecordingHeader m_header{};
    bool m_headerShown = false;
    bool m_active = false;
    bool m_reusePath = false;
    bool m_processing = false;
    float m_start = 0.0f;
    QString m_hint;
    QString m_buildMessage;
    std::string m_loadNote;  // what the load found (a recording cut short), told after the picture
    int m_pictureFrames = 0;
    QString m_pendingMessage;
    bool m_messagePosted = false;
    HeldRecording m_recording;  // from OpenScanFile until it is handed to the controller
    PtArray m_points;
    std::unique_ptr<ImageController> m_controller;
    LayerImage m_image;
    std::vector<float> m_positions;   // two per cell, fixed
    std::vector<uint8_t> m_colours;   // three per cell, from the display grid
    bool m_dragging = false;
    QPoint m_dragOffset;
};

}  // namespace lumetta
