/*
 * Sets up an OpenGL widget whose drawn colours can be read back unchanged. The constructor fixes
 * the surface format, and the final Qt callbacks pass control on to the scene methods that derived
 * views override. ReadPixelsRgb makes the context current and releases it afterwards, so code
 * already inside a paint pass uses ReadCurrentPixelsRgb instead.
 */
#include "guikit/GlViewBase.h"

#include <GL/gl.h>
#include <GL/glu.h>

GlViewBase::GlViewBase(QWidget* parent) : QOpenGLWidget(parent)
{
    // The format has to be set before the widget's context is created, hence in the constructor.
    setFormat(LegacyFormat());
}

QSurfaceFormat GlViewBase::LegacyFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setVersion(2, 1);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setAlphaBufferSize(8);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    format.setSamples(0);  // picking compares exact colours
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    return format;
}

QImage GlViewBase::GrabFrame()
{
    return grabFramebuffer();
}

std::vector<uint8_t> GlViewBase::ReadPixelsRgb(int x, int y, int width, int height)
{
    if (!isValid())
        return {};
    makeCurrent();  // also binds the view's framebuffer
    std::vector<uint8_t> pixels = ReadCurrentPixelsRgb(x, y, width, height);
    doneCurrent();
    return pixels;
}

std::vector<uint8_t> GlViewBase::ReadCurrentPixelsRgb(int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return {};
    // Three bytes a pixel without padding, so 5 by 2 pixels take 30 bytes. With the default pack
    // alignment of 4 the second row would start at byte 16 and end past the buffer.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);  // RGB rows are not 4-byte multiples
    glReadPixels(x, y, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

void GlViewBase::ResizeScene(int width, int height)
{
    glViewport(0, 0, width, height);
}

void GlViewBase::initializeGL()
{
    glDisable(GL_DITHER);  // picking reads back the exact colours drawn
    InitializeScene();
}

void GlViewBase::resizeGL(int width, int height)
{
    ResizeScene(width, height);
}

void GlViewBase::paintGL()
{
    PaintScene();
    ++framesPainted_;
}
