#pragma once

// The contrast of colours as WCAG measures it: the ratio of two relative luminances,
// (L1 + 0.05) / (L2 + 0.05), and what a picture shows behind a text.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestu::testing {

// The least contrast a text needs to be readable.
inline constexpr double minimumTextContrast = 4.5;

inline double relativeLuminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `foreground` at its alpha times `opacity`, drawn over the opaque `background`.
inline QColor composited(const QColor& foreground, double opacity, const QColor& background) {
    const double alpha = foreground.alphaF() * opacity;
    const auto mix = [alpha](double front, double back) { return front * alpha + back * (1 - alpha); };
    return QColor::fromRgbF(float(mix(foreground.redF(), background.redF())),
                            float(mix(foreground.greenF(), background.greenF())),
                            float(mix(foreground.blueF(), background.blueF())));
}

// The colour most pixels of `area` have: the background of a text drawn there, whose glyphs cover
// far fewer pixels than the background does.
inline QColor mostCommonColour(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y) | 0xff000000u;
            const int count = ++counts[pixel];
            if (count > bestCount) {
                bestCount = count;
                best = pixel;
            }
        }
    return QColor::fromRgb(best);
}

// The background of a text drawn in `area`: the median colour, channel by channel, of the ring two
// pixels wide round it, one pixel off the area (what the text is drawn on, also where that is a
// gradient or a blur, which a text's own pixels outnumber), inside `bounds` (what is shown of
// the text's surroundings). The most common colour of the area where no such ring is left.
inline QColor backgroundAround(const QImage& image, const QRect& area, const QRect& bounds) {
    const QRect inner = area.adjusted(-1, -1, 1, 1);
    const QRect outer = area.adjusted(-3, -3, 3, 3) & bounds & image.rect();
    std::vector<int> reds, greens, blues;
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (inner.contains(x, y)) continue;
            const QRgb pixel = image.pixel(x, y);
            reds.push_back(qRed(pixel));
            greens.push_back(qGreen(pixel));
            blues.push_back(qBlue(pixel));
        }
    if (reds.size() < 8) return mostCommonColour(image, area & image.rect());
    const auto median = [](std::vector<int>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    return QColor(median(reds), median(greens), median(blues));
}

// How a text drawn in `area` of a picture reads: the contrast of the pixel that stands out most from
// the background (a glyph's core) against the background.
inline double strongestContrast(const QImage& image, const QRect& area) {
    const QRect inside = area & image.rect();
    if (inside.isEmpty()) return 1;
    const QColor background = mostCommonColour(image, inside);
    double best = 1;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = std::max(best, contrastRatio(image.pixelColor(x, y), background));
    return best;
}

} // namespace kestu::testing
