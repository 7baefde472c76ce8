#pragma once
// Soft shadows and glows as images: a rounded rectangle blurred once on the CPU, drawn as a
// nine-patch (BorderImage) that stretches to any size. Unlike a shader effect it draws with every
// Qt Quick renderer, the software scene graph included, and costs nothing per frame.

#include <QImage>
#include <QQuickImageProvider>

namespace wenlow {

// A w × h rounded rectangle of `radius` in `color`, blurred (Gaussian of sigma blur / 2), centred in
// an image with `shadowExtent(blur)` transparent pixels on every side for the blur to spread into.
QImage softShadowImage(int w, int h, double radius, double blur, QColor color);
int shadowExtent(double blur);

// "image://wenlowshadow/<w>/<h>/<radius>/<blur>/<r>/<g>/<b>/<a>" (colour components 0–255).
class ShadowImageProvider : public QQuickImageProvider {
public:
    ShadowImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace wenlow
