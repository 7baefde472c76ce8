/*
 * Renders a soft drop shadow as an image and serves it to QML by an id of the form
 * w/h/radius/blur/red/green/blue/alpha. A rounded rectangle is painted into an 8-bit coverage mask
 * with a margin of shadowExtent on each side. The mask is blurred by three rounds of horizontal
 * and vertical box passes, then tinted with the colour and premultiplied by its alpha. An id with
 * the wrong number of parts yields one transparent pixel.
 */
#include "shell/shadow_image.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace wenlow {

namespace {
// One pass of a box blur of `r` pixels either side over `n` values spaced `stride` apart.
void boxPass(uchar *data, int n, int stride, int r, std::vector<int> &line) {
    if (r <= 0 || n <= 0) return;
    // The values are copied into line first because the blur writes in place and must read the
    // values from before the pass.
    line.assign(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        line[size_t(i)] = data[i * stride];
    int sum = 0;
    const int width = 2 * r + 1;
    // Pixels beyond either end count as 0, so edges fade. With r = 1, the values 0,255,0 become
    // 85,85,85.
    for (int i = -r; i <= r; ++i)
        sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
    for (int i = 0; i < n; ++i) {
        data[i * stride] = uchar(sum / width);
        const int out = i - r, in = i + r + 1;
        if (out >= 0) sum -= line[size_t(out)];
        if (in < n) sum += line[size_t(in)];
    }
}
} // namespace

// The margin leaves room for the blur to spread outside the shape. A blur of 4 gives ceil(6) + 1 =
// 7 pixels on each side.
int shadowExtent(double blur) { return blur <= 0 ? 0 : int(std::ceil(blur * 1.5)) + 1; }

QImage softShadowImage(int w, int h, double radius, double blur, QColor color) {
    w = std::clamp(w, 1, 2048);
    h = std::clamp(h, 1, 2048);
    blur = std::clamp(blur, 0.0, 200.0);
    const int e = shadowExtent(blur);
    // The shape's coverage as an 8-bit mask, blurred, then tinted.
    QImage mask(w + 2 * e, h + 2 * e, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        // Capping the corner radius at half the shorter side keeps a large radius from warping the
        // shape; at that cap the result is a pill.
        const double r = std::clamp(radius, 0.0, std::min(w, h) / 2.0);
        p.drawRoundedRect(QRectF(e, e, w, h), r, r);
    }
    if (blur > 0) {
        // Three box passes approximate a Gaussian of sigma = blur / 2.
        const double sigma = blur / 2;
        // Box radius for the sigma. A blur of 4 gives sigma 2, (sqrt(17) - 1) / 2 ≈ 1.56, and so a
        // radius of 2; it is never below 1.
        const int box = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
        std::vector<int> line;
        for (int pass = 0; pass < 3; ++pass) {
            for (int y = 0; y < mask.height(); ++y)
                boxPass(mask.scanLine(y), mask.width(), 1, box, line);
            for (int x = 0; x < mask.width(); ++x)
                boxPass(mask.bits() + x, mask.height(), int(mask.bytesPerLine()), box, line);
        }
    }
    QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
    const double alpha = color.alphaF();
    for (int y = 0; y < out.height(); ++y) {
        const uchar *m = mask.constScanLine(y);
        auto *o = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const double a = alpha * m[x] / 255.0;
            // Each colour channel is scaled by the combined alpha because the format is
            // premultiplied, and +0.5 rounds to the nearest value.
            o[x] = qRgba(int(color.red() * a + 0.5), int(color.green() * a + 0.5), int(color.blue() * a + 0.5),
                         int(255 * a + 0.5));
        }
    }
    return out;
}

QImage ShadowImageProvider::requestImage(const QString &id, QSize *size, const QSize &) {
    const QStringList parts = id.split(QLatin1Char('/'));
    QImage image;
    if (parts.size() == 8) {
        // Parts that are not numbers read as 0.
        auto num = [&](int i) { return parts[i].toDouble(); };
        const QColor color(std::clamp(int(num(4)), 0, 255), std::clamp(int(num(5)), 0, 255),
                           std::clamp(int(num(6)), 0, 255), std::clamp(int(num(7)), 0, 255));
        image = softShadowImage(int(num(0)), int(num(1)), num(2), num(3), color);
    } else {
        image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size) *size = image.size();
    return image;
}

} // namespace wenlow
