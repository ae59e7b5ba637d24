// What the point view draws over the points: the world and LAP grids, axes and markers, the
// picked points and ruler lines, the camera diagnostic, and the text overlays (mode lines, layer
// legend, diagnostics) painted over the frame in window pixels.
#include "point_viewer/window/CChildView.h"

#include <QFont>
#include <QPainter>

#include <GL/glu.h>

#include <algorithm>
#include <cmath>

namespace pollenar {

namespace {

// Sets the current colour, which holds for the vertices that follow until the next call, so a
// drawing routine must set its colour before its first vertex.
void Colour(double r, double g, double b, double a = 1.0)
{
    glColor4d(r, g, b, a);
}

void Vertex(double x, double y, double z)
{
    glVertex3d(x, y, z);
}

void Vertex(const Vec3d& v)
{
    glVertex3d(v[0], v[1], v[2]);
}

// Adds the same amount to each channel and caps it at 1: {0.11, 0.16, 0.25} with 0.11 gives {0.22,
// 0.27, 0.36}. There is no lower cap, so add should not be negative.
Vec3d Brighter(const Vec3d& c, double add)
{
    return {std::min(1.0, c[0] + add), std::min(1.0, c[1] + add), std::min(1.0, c[2] + add)};
}

// Multiplying keeps the channels' proportions until one reaches the cap: {0.35, 0.77, 0.92} by
// 1.55 gives {0.5425, 1, 1}.
Vec3d Scaled(const Vec3d& c, double factor)
{
    return {std::min(1.0, c[0] * factor), std::min(1.0, c[1] * factor), std::min(1.0, c[2] * factor)};
}

// Red sits in the lowest byte, then green, then blue, and the top byte is ignored: 0x00FF8000
// gives red 0, green 128, blue 255.
QColor FromColourRef(uint32_t c)
{
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

// The level must lie in 0 to 1, since QColor takes channels of 0 to 255. Halves round away from
// zero: 0.5 gives 127.5, then 128.
QColor Grey(double level)
{
    const int v = static_cast<int>(std::lround(level * 255.0));
    return QColor(v, v, v);
}

}  // namespace

// --- toggles ----------------------------------------------------------------------------------

void CChildView::ToggleGrid(int selector)
{
    // The flags live in decorations_, which the drawing methods read afresh on each frame, so a
    // change shows only once Redraw has brought a new one. The other toggles work the same way.
    decorations_.ToggleGrid(selector);
    Redraw();
}

void CChildView::ToggleMarker(int selector)
{
    decorations_.ToggleMarker(selector);
    Redraw();
}

void CChildView::ToggleLayersOverlay()
{
    decorations_.layersOverlayShown = !decorations_.layersOverlayShown;
    Redraw();
}

void CChildView::ToggleDiagnosticsOverlay()
{
    decorations_.diagnosticsOverlayShown = !decorations_.diagnosticsOverlayShown;
    Redraw();
}

// --- primitives -------------------------------------------------------------------------------

void CChildView::DrawAxesMarker(double x, double y, double z, bool showAxes, bool showSquare, double s, double l,
                                double w, double r, double g, double b)
{
    // s is the axis length, l the letter size and w half the side of the ground square. The
    // letters start beyond the axis tips: with s = 1 and l = 0.2 the X spans x + 1.2 to x + 1.4.
    glLineWidth(1.0f);
    glBegin(GL_LINES);
    if (showAxes) {
        Colour(r, g, b);
        Vertex(x, y, z), Vertex(x + s, y, z);
        Vertex(x, y, z), Vertex(x, y + s, z);
        Vertex(x, y, z), Vertex(x, y, z + s);
        // X
        Vertex(x + s + l, y + l / 2, z), Vertex(x + s + 2 * l, y - l / 2, z);
        Vertex(x + s + l, y - l / 2, z), Vertex(x + s + 2 * l, y + l / 2, z);
        // Y
        Vertex(x, y + s + l, z), Vertex(x, y + s + 1.5 * l, z);
        Vertex(x, y + s + 1.5 * l, z), Vertex(x + l / 2, y + s + 2 * l, z);
        Vertex(x, y + s + 1.5 * l, z), Vertex(x - l / 2, y + s + 2 * l, z);
        // Z
        Vertex(x - l / 2, y, z + s + 2 * l), Vertex(x + l / 2, y, z + s + 2 * l);
        // The Z stands in the XZ plane as top bar, diagonal and bottom bar, while the X and Y
        // letters lie flat in the XY plane.
        Vertex(x + l / 2, y, z + s + 2 * l), Vertex(x - l / 2, y, z + s + l);
        Vertex(x - l / 2, y, z + s + l), Vertex(x + l / 2, y, z + s + l);
    }
    glEnd();
    if (!showSquare)
        return;
    // The square and the cross lines lie at the ground's height, not the marker's, so they show
    // where the point stands over the ground.
    const double h = decorations_.GroundHeight();
    Colour(r, g, b);
    glBegin(GL_LINE_LOOP);
    Vertex(x - w, y - w, h), Vertex(x + w, y - w, h), Vertex(x + w, y + w, h), Vertex(x - w, y + w, h);
    glEnd();
    glBegin(GL_LINES);
    Colour(0.6 * r, 0.6 * g, 0.6 * b);
    // Without axes, or with the ground below the point, no axis or letter lies along the way, so
    // the line can start at the point itself.
    if (!showAxes || h < z) {
        Vertex(x, y, z), Vertex(x, y, h);
    } else if (z + s + 2.5 * l < 0) {
        Vertex(x, y, z + s + 2.5 * l), Vertex(x, y, h);
    }
    Colour(0.4 * r, 0.4 * g, 0.4 * b);
    // The cross lines pass through the marker's x and y but run from -50 to 50 whatever its
    // position, the same span as the unraised world grid in DrawGrids.
    Vertex(x, -50.0, h), Vertex(x, 50.0, h);
    Vertex(-50.0, y, h), Vertex(50.0, y, h);
    glEnd();
}

// Here a is half the edge, so the cube spans x - a to x + a. Two level squares are drawn first,
// then the four uprights that join them.
void CChildView::DrawWireCube(double x, double y, double z, double a, double lineWidth, double r, double g, double b)
{
    glLineWidth(static_cast<float>(lineWidth));
    Colour(r, g, b);
    for (const double zz : {z - a, z + a}) {
        glBegin(GL_LINE_LOOP);
        Vertex(x + a, y + a, zz), Vertex(x - a, y + a, zz), Vertex(x - a, y - a, zz), Vertex(x + a, y - a, zz);
        glEnd();
    }
    glBegin(GL_LINES);
    for (const double dx : {-a, a})
        for (const double dy : {-a, a})
            Vertex(x + dx, y + dy, z - a), Vertex(x + dx, y + dy, z + a);
    glEnd();
}

// Three closed loops, one in each coordinate plane through the centre, cover the twelve edges once
// each; a is the distance from the centre to a corner.
void CChildView::DrawWireOctahedron(double x, double y, double z, double a, double lineWidth, double r, double g,
                                    double b)
{
    glLineWidth(static_cast<float>(lineWidth));
    Colour(r, g, b);
    glBegin(GL_LINE_LOOP);
    Vertex(x + a, y, z), Vertex(x, y + a, z), Vertex(x - a, y, z), Vertex(x, y - a, z);
    glEnd();
    glBegin(GL_LINE_LOOP);
    Vertex(x, y + a, z), Vertex(x, y, z + a), Vertex(x, y - a, z), Vertex(x, y, z - a);
    glEnd();
    glBegin(GL_LINE_LOOP);
    Vertex(x + a, y, z), Vertex(x, y, z + a), Vertex(x - a, y, z), Vertex(x, y, z - a);
    glEnd();
}

// Draws n cells of size d centred on (cx, cy, cz). The plane number matters only inside the at
// helper, so the loops below work in u and v alone; a number other than 1 or 2 means the XY plane.
void CChildView::DrawGrid(int plane, double cx, double cy, double cz, double d, int n, const Vec3d& minor,
                          const Vec3d& major)
{
    // In-plane axes u and v of the grid's plane, as offsets from the centre.
    const auto at = [&](double u, double v) {
        switch (plane) {
        case 1: Vertex(cx, cy + u, cz + v); break;  // YZ
        case 2: Vertex(cx + u, cy, cz + v); break;  // XZ
        default: Vertex(cx + u, cy + v, cz); break;
        }
    };
    // The halving is in integers, so an odd n loses a cell: 21 gives ten cells on either side, as
    // 20 does.
    const int half = n / 2;
    const double e = half * d;
    glLineWidth(1.0f);
    glBegin(GL_LINES);
    for (int i = -half; i <= half; ++i) {
        // Lines are counted from the centre, so major ones fall on multiples of ten either way.
        // With half = 50 they are -50, -40 and so on to 50; with half = 10 they are the two edges
        // and the centre line.
        const Vec3d& c = i % 10 == 0 ? major : minor;
        Colour(c[0], c[1], c[2]);
        at(i * d, -e), at(i * d, e);
        at(-e, i * d), at(e, i * d);
    }
    glEnd();
    Colour(major[0], major[1], major[2]);
    const auto diamond = [&](double a) {
        glBegin(GL_LINE_LOOP);
        at(a, 0), at(0, a), at(-a, 0), at(0, -a);
        glEnd();
    };
    if (plane == 0) {
        // Gives two diamonds, at d / 2 and d. The limit of 1.1 * d lets the second through without
        // an exact comparison of doubles and still stops before 2 * d.
        for (double a = d / 2; a < 1.1 * d; a *= 2)
            diamond(a);
    } else {
        diamond(d);
    }
}

// --- the scene's decorations ------------------------------------------------------------------

void CChildView::DrawDecorations()
{
    const ViewDecorations& v = decorations_;
    const bool lapCentric = controls_.IsLapCentric(Keys());
    // The world axes are sized from the LAP distance under LAP-centric controls and from the eye's
    // distance to the POI otherwise.
    const double D = lapCentric ? camera_.distance : camera_.EyeToPoiDistance();
    double A = AxisLength(D);
    double L = LetterSize(A);
    if (v.wcoAxesShown)
        DrawAxesMarker(0, 0, 0, true, false, A, L, 0.0, 0.7, 0.7, 0.4);
    if (v.comMarkerShown) {
        const Vec3d& c = camera_.centreOfMass;
        // With the axes off, the two lengths passed here have no effect: only the square, its
        // cross lines and the drop line are drawn.
        DrawAxesMarker(c[0], c[1], c[2], false, true, A / 1.2, L, 0.2, 1.0, 0.6, 0.2);
    }
    if (v.lapMarkerShown) {
        // A and L are overwritten here and again for the POI, so whatever uses the values taken
        // from D has to be drawn before this.
        A = AxisLength(camera_.distance);
        L = LetterSize(A);
        // k is half the cube's edge, and 2 * k half the square's side, so the ground square is
        // twice as wide as the cube.
        const double k = MarkerHalfSize(camera_.EyeToLapDistance());
        const Vec3d& p = camera_.lap;
        // The style is a set of bits, each tested by itself, so axes, square and cube can appear
        // in any combination.
        DrawAxesMarker(p[0], p[1], p[2], v.lapMarkerStyle & kMarkerAxes, v.lapMarkerStyle & kMarkerSquare, A / 1.4, L,
                       2 * k, 0.0, 0.7, 1.0);
        if (v.lapMarkerStyle & kMarkerCube)
            DrawWireCube(p[0], p[1], p[2], k, 1.0, 0.0, 0.5, 0.8);
    }
    if (v.poiMarkerShown) {
        A = AxisLength(camera_.EyeToPoiDistance());
        L = LetterSize(A);
        const double k = MarkerHalfSize(camera_.EyeToPoiDistance());
        const Vec3d& p = camera_.poi;
        DrawAxesMarker(p[0], p[1], p[2], v.poiMarkerStyle & kMarkerAxes, v.poiMarkerStyle & kMarkerSquare, A / 1.4, L,
                       2 * k, 1.0, 1.0, 1.0);
        if (v.poiMarkerStyle & kMarkerCube)
            DrawWireCube(p[0], p[1], p[2], k, 1.0, 0.7, 0.7, 0.7);
    }
    if (v.cameraDiagnosticShown)
        DrawCameraDiagnostic();
}

void CChildView::DrawGrids()
{
    const ViewDecorations& v = decorations_;
    if (v.wcoGridShown) {
        const Vec3d base{0.11, 0.16, 0.25};
        // Both world grids take their major colour from base; only the minor colour tells the
        // raised grid from the one at the origin.
        const Vec3d major = Brighter(base, 0.11);
        if (v.wcoGridRaised)
            DrawGrid(0, v.wcoGridOrigin[0], v.wcoGridOrigin[1], v.wcoGridOrigin[2], 1.0, 100, {0.2, 0.16, 0.19}, major);
        else
            DrawGrid(0, 0, 0, 0, 1.0, 100, base, major);
    }
    if (v.lapGridShown) {
        const Vec3d& c = controls_.IsLapCentric(Keys()) ? camera_.lap : camera_.poi;
        const Vec3d minor{0.35, 0.77, 0.92};
        // Twenty cells of 0.1 reach 1.0 to each side of the centre.
        DrawGrid(v.lapGridOrientation, c[0], c[1], c[2], 0.1, 20, minor, Scaled(minor, 1.55));
    }
}

void CChildView::DrawPointMarkers()
{
    // OpenGL does not accept a change of point size between glBegin and glEnd, so the size is set
    // first, and the larger target marker below needs a block of its own.
    glPointSize(5.0f);
    glBegin(GL_POINTS);
    // A LAP style of zero, with no shape selected, drops the LAP's dot too; the POI's dot does not
    // depend on its style.
    if (decorations_.lapMarkerStyle != 0) {
        Colour(0.0, 0.7, 1.0);
        Vertex(camera_.lap);
    }
    Colour(1.0, 1.0, 1.0);
    Vertex(camera_.poi);
    Colour(1.0, 0.2, 0.6);
    Vertex(pointInfoPoint_.value_or(Vec3d{}));
    glEnd();
    glLineWidth(1.0f);
    glBegin(GL_LINES);
    if (ruler_.lineShown) {
        Colour(0.44, 0.77, 0.55);
        Vertex(ruler_.first), Vertex(ruler_.second);
    }
    if (leica_.lineShown) {
        Colour(0.9, 0.6, 0.8);
        Vertex(leica_.first), Vertex(leica_.second);
    }
    glEnd();
    // The survey target's centre found last, in the markers' own colour, while its layer is
    // shown: a hidden or emptied layer takes its marker with it.
    if (targetCentre_ && targetCentreLayer_ >= 0 &&
        !(renderer_ && renderer_->IsEnabled(targetCentreLayer_) && renderer_->IsBuilt(targetCentreLayer_)))
        targetCentre_.reset();
    // A negative targetCentreLayer_ ties the marker to no layer, so it is kept. The reset above is
    // lasting: showing the layer again does not bring the marker back.
    if (targetCentre_) {
        glPointSize(8.0f);
        glBegin(GL_POINTS);
        glColor4ub(255, 0, 1, 255);
        Vertex(*targetCentre_);
        glEnd();
    }
}

void CChildView::DrawCameraDiagnostic()
{
    const Vec3d& E = camera_.eye;
    const Vec3d& Lp = camera_.lap;
    const Vec3d& P = camera_.poi;
    const double a = MarkerHalfSize(1.2 * camera_.EyeToPoiDistance());
    // True when the eye and the LAP lie strictly on the same side of the POI's height, except that
    // an eye level with the POI counts as below. With the eye at 10, the LAP at 5 and the POI at 2
    // the shoe goes first; a LAP at the POI's height always puts the fin first.
    const bool shoeFirst = (E[2] <= P[2] && Lp[2] < P[2]) || (E[2] > P[2] && Lp[2] > P[2]);
    glLineWidth(1.0f);
    glBegin(GL_LINES);
    Colour(0.5, 0.3, 0.9);
    // An upright from height zero to the POI's height, under the middle corner of the shoe.
    Vertex(Lp[0], P[1], 0.0), Vertex(Lp[0], P[1], P[2]);
    glEnd();
    // The fin runs level from the POI to the spot above or below the LAP, then vertically to the
    // LAP.
    const auto fin = [&] {
        Colour(0.2, 0.5, 1.0, 0.4);
        glBegin(GL_LINE_STRIP);
        Vertex(P), Vertex(Lp[0], Lp[1], P[2]), Vertex(Lp);
        glEnd();
    };
    // The shoe reaches that same spot from the POI along x and then along y, so the two paths
    // together split the POI-to-LAP offset into its components.
    const auto shoe = [&] {
        Colour(0.5, 0.3, 0.9, 0.4);
        glBegin(GL_LINE_STRIP);
        Vertex(P), Vertex(Lp[0], P[1], P[2]), Vertex(Lp[0], Lp[1], P[2]);
        glEnd();
    };
    if (shoeFirst) {
        shoe();
        fin();
    } else {
        fin();
        shoe();
    }

    // The inset: the same geometry small, in its own panel (see InsetPanelIn), cleared first so
    // that the scene does not show through it, and framed.
    const InsetPanel panel = InsetPanelIn(clientWidth_, clientHeight_);
    if (!panel.Empty()) {
        // For example, a client height of 600 with a panel 150 high at y = 10 gives 600 - 10 - 150
        // = 440.
        const int glY = clientHeight_ - panel.y - panel.height;  // OpenGL's rows count from the foot
        // Saves the viewport, the scissor box and its switch, the clear colour and the depth
        // settings for glPopAttrib below. Matrices are not part of these groups, so the projection
        // is pushed separately.
        glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT | GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glViewport(panel.x, glY, panel.width, panel.height);
        glScissor(panel.x, glY, panel.width, panel.height);
        // glClear ignores the viewport but obeys the scissor box; without this test it would wipe
        // the whole frame.
        glEnable(GL_SCISSOR_TEST);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glLoadIdentity();
        gluPerspective(camera_.fieldOfView, static_cast<double>(panel.width) / panel.height, camera_.nearPlane,
                       camera_.farPlane);
        // The camera goes onto the projection matrix too, so the single push and pop restores
        // everything and the modelview matrix is left as it was.
        gluLookAt(E[0], E[1], E[2], Lp[0], Lp[1], Lp[2], 0.0, 0.0, 1.0);
        glScaled(0.6, 0.6, 0.6);
        glTranslated(-((E[0] - Lp[0]) * 0.4 - (E[1] - Lp[1]) * 0.4 / 2),
                     -((E[0] - Lp[0]) * 0.4 / 2 + (E[1] - Lp[1]) * 0.4), -(E[2] - Lp[2]) / 5);
        glMatrixMode(GL_MODELVIEW);
        const Vec3d minor{0.25, 0.16, 0.11};
        DrawGrid(0, 0, 0, 0, 1.0, 100, minor, Brighter(minor, 0.11));
        DrawAxesMarker(0, 0, 0, true, true, 10 * a, 2 * a, 1.0, minor[0], minor[1], minor[2]);
        DrawWireCube(-E[0], -E[1], -E[2], a, 1.0, 0, 1, 0);
        DrawAxesMarker(-E[0], -E[1], -E[2], true, true, 10 * a, 2 * a, 1.0, 0, 1, 0);
        DrawWireCube(Lp[0], Lp[1], Lp[2], a, 1.0, 0.0, 0.7, 1.0);
        DrawAxesMarker(Lp[0], Lp[1], Lp[2], true, true, 10 * a, 2 * a, 1.0, 0.0, 0.7, 1.0);
        DrawWireOctahedron(P[0], P[1], P[2], a, 1.0, 1, 1, 1);
        DrawAxesMarker(P[0], P[1], P[2], true, true, 10 * a, 2 * a, 1.0, 1, 1, 1);
        // The frame, in panel pixels.
        glMatrixMode(GL_PROJECTION);
        // Replaces the inset's projection in place with no further push, so the one glPopMatrix
        // below brings back the scene's own.
        glLoadIdentity();
        glOrtho(0, panel.width, 0, panel.height, -1, 1);
        glLineWidth(1.0f);
        glBegin(GL_LINE_LOOP);
        Colour(Brighter(minor, 0.11)[0], Brighter(minor, 0.11)[1], Brighter(minor, 0.11)[2]);
        // The half-pixel offsets put the lines through pixel centres, which keeps all four sides
        // of the frame inside the panel.
        Vertex(0.5, 0.5, 0.0), Vertex(panel.width - 0.5, 0.5, 0.0), Vertex(panel.width - 0.5, panel.height - 0.5, 0.0),
            Vertex(0.5, panel.height - 0.5, 0.0);
        glEnd();
        glPopMatrix();
        // The matrix mode is not among the attributes saved above, so it has to be set back by
        // hand.
        glMatrixMode(GL_MODELVIEW);
        glPopAttrib();
    }

    const Vec3d& axis = controls_.lastRotationAxis;
    // The last rotation axis is drawn from the POI to this point, scaled by 25 * a so that it
    // grows with the markers, and a cube marks its far end.
    const Vec3d end{P[0] + 25 * a * axis[0], P[1] + 25 * a * axis[1], P[2] + 25 * a * axis[2]};
    glBegin(GL_LINES);
    Colour(1, 0, 1);
    Vertex(P), Vertex(end);
    Colour(0, 1, 0);
    Vertex(E), Vertex(Lp);
    Colour(0, 1, 1);
    Vertex(E), Vertex(P);
    glEnd();
    DrawWireCube(end[0], end[1], end[2], a, 1.0, 1, 0, 1);
}

// --- text overlays ----------------------------------------------------------------------------

void CChildView::PaintScene()
{
    // The order matters: the overlays are painted with QPainter on top of the finished frame, and
    // the scene drawn later would cover them.
    RenderScene(GL_RENDER);
    DrawOverlays();
}

void CChildView::SetNotice(const QString& text)
{
    // Setting the same text again costs no repaint, so callers may repeat it freely. An empty text
    // removes the notice.
    if (text == notice_)
        return;
    notice_ = text;
    Redraw();
}

void CChildView::DrawNotice()
{
    if (notice_.isEmpty() || clientWidth_ <= 0)
        return;
    QPainter painter(this);
    QFont font = painter.font();
    font.setPixelSize(15);
    font.setBold(true);
    painter.setFont(font);
    // At the foot of the view: the overlays (the layer legend with its file names, the mode
    // lines, the diagnostics) fill the view's top left, and the notice must cover none of them.
    const int height = clientHeight_ > 0 ? clientHeight_ : this->height();
    // With a height of 600 the box starts at 464 and is 120 high, ending 16 pixels above the foot.
    // With a height of 100 it starts at 0 and shrinks to 84.
    const QRect box(20, std::max(height - 16 - 120, 0), clientWidth_ - 40, std::min(120, height - 16));
    const int flags = Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap;
    // Measured with the same box and flags as the drawing below, so the backing lands exactly
    // behind the wrapped text, however many lines it takes.
    const QRect used = painter.boundingRect(box, flags, notice_);
    painter.fillRect(used.adjusted(-10, -6, 10, 6), QColor(40, 40, 0, 220));
    painter.setPen(QColor(255, 230, 80));
    painter.drawText(box, flags, notice_);
}

void CChildView::DrawOverlays()
{
    // Cleared before any return, so the record never keeps lines from an earlier frame. It holds
    // what the text helper draws; the notice is not entered.
    lastOverlay_.clear();
    // The notice comes before the check, so it shows even with the overlays off. Its painter is
    // gone when the call returns, which is needed because Qt allows one active painter on a widget
    // at a time.
    DrawNotice();
    const ViewDecorations& v = decorations_;
    if (!v.OverlaysDrawn())
        return;
    const int W = clientWidth_;
    const int H = clientHeight_;
    QPainter painter(this);
    // One fixed-pitch face at fixed pixel sizes: the same picture on every machine that has it.
    static const int kSizes[3] = {12, 13, 11};
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::TypeWriter);
    // The clamp keeps an out-of-range font choice inside the table: -1 gives 12 pixels and 7 gives
    // 11.
    font.setPixelSize(kSizes[std::clamp(v.overlayFont, 0, 2)]);
    font.setStyleStrategy(QFont::NoAntialias);
    painter.setFont(font);
    // Positions are window pixels from the lower left, as the overlay rows are counted.
    const auto text = [&](int x, int y, const std::string& line, const QColor& colour) {
        lastOverlay_.push_back({x, y, line});
        painter.setPen(colour);
        // Qt counts rows from the top and takes y as the text's baseline: with H = 600, y = 20
        // puts the baseline at row 580.
        painter.drawText(x, H - y, QString::fromStdString(line));
    };
    const auto cell = [&](int column, int row, const std::string& line, const QColor& colour) {
        const OverlayPixel at = CellPixel(W, H, column, row);
        text(at.x, at.y, line, colour);
    };

    const QColor modeColour = QColor::fromRgbF(0.2f, 0.9f, 1.0f);
    const ModifierKeys keys = Keys();
    const auto modes = ModeLines(!keys.tab, controls_.IsLapCentric(keys), GetEffectiveDblClickMode(dblClickMode_));
    for (int i = 0; i < 3; ++i)
        cell(0, v.ModeLinesRow() + i, modes[i], modeColour);

    if (v.layersOverlayShown) {
        // Without a renderer the legend keeps the entries it already had.
        if (renderer_)
            renderer_->GetLayerInfo(legend_);
        for (int i = 0; i < 5; ++i) {
            const LayerInfo& layer = legend_[i];
            const int y = LegendSwatchY(H, i);
            const int top = H - y;  // the swatch's lower edge in Qt's rows
            // Each layer gets two swatches, for the start and end of its colour range. They span x
            // 10 to 29 and 34 to 53, which leaves the file name clear at 58.
            for (const auto& [x, colour] : {std::pair{10, layer.startColour}, std::pair{34, layer.endColour}}) {
                // Three states: a grey outline for a layer not built, a filled square for one that
                // is enabled, and the upper left half of the square for one built but disabled.
                if (!layer.built) {
                    // Four one-pixel strips: exactly the 20 x 20 square, whatever the pen rules.
                    const QColor grey = Grey(0.7);
                    painter.fillRect(x, top - 20, 20, 1, grey);
                    painter.fillRect(x, top - 1, 20, 1, grey);
                    painter.fillRect(x, top - 20, 1, 20, grey);
                    painter.fillRect(x + 19, top - 20, 1, 20, grey);
                } else if (layer.enabled) {
                    painter.fillRect(x, top - 19, 19, 19, FromColourRef(colour));
                } else {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(FromColourRef(colour));
                    const QPoint triangle[3] = {{x, top}, {x, top - 19}, {x + 19, top - 19}};
                    painter.drawPolygon(triangle, 3);
                    // The brush is put back for the next drawing; the pen can stay off because the
                    // text helper sets its own.
                    painter.setBrush(Qt::NoBrush);
                }
            }
            if (layer.built) {
                // The length is bounded by the array, so a name that fills it with no closing zero
                // is not read past its end.
                const std::string name(layer.fileName, strnlen(layer.fileName, sizeof layer.fileName));
                // The name is passed as an argument, not as the format, so a percent sign in a
                // file name is not taken for a conversion.
                text(58, LegendNameY(H, i), OverlayText("%s", name.c_str()), layer.enabled ? Qt::white : Grey(0.5));
            }
        }
    }

    if (v.diagnosticsOverlayShown) {
        DiagnosticsInput in;
        in.elevation = camera_.elevation;
        in.azimuth = camera_.azimuth;
        in.distance = camera_.distance;
        in.lap = camera_.lap;
        in.eye = camera_.eye;
        in.poi = camera_.poi;
        in.centreOfMass = camera_.centreOfMass;
        in.lapGridOrientation = v.lapGridOrientation;
        // Without a renderer the counts and extents stay as DiagnosticsInput starts them, and the
        // camera lines are still shown.
        if (renderer_) {
            for (int i = 0; i < 5; ++i)
                in.counts[i] = renderer_->GetDisplayedCount(i);
            double imin = 0, imax = 0;
            uint32_t count = 0;
            auto& e = in.extents;
            // The last three results are required by the call but not shown, so they go to locals
            // and are dropped.
            renderer_->GetExtents(e[0], e[1], e[2], e[3], e[4], e[5], imin, imax, count);
        }
        const QColor colour = QColor::fromRgbF(0.5f, 1.0f, 0.6f);
        int row = v.DiagnosticsRow();
        for (const std::string& line : DiagnosticsLines(in))
            cell(0, row++, line, colour);
    }
}

}  // namespace pollenar
