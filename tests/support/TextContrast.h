#pragma once

// How readable the texts of a Qt Quick window are, as the window drew them: every visible, enabled
// text item under a root item (Text, Label, TextField, TextEdit…), its colour at the opacity it is
// drawn with, against the background the window's image shows round it (backgroundAround).

#include "support/Contrast.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kestu::testing {

struct TextContrast {
    QString text;
    QString objectName;
    QColor color;       // as drawn: the item's colour over the background at its opacity
    QColor background;  // what the window drew round the item
    double ratio = 0;

    QString describe() const {
        return QStringLiteral("\"%1\"%2: %3 on %4, contrast %5")
            .arg(text.left(40), objectName.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(objectName),
                 color.name(), background.name(), QString::number(ratio, 'f', 2));
    }
};

// What a measurement leaves out: texts in a font family (the symbol font, whose glyphs are
// pictures) and texts with one of some object names.
struct IgnoredTexts {
    QString fontFamily;
    QStringList objectNames;
};

namespace detail {

inline bool isTextItem(const QQuickItem* item) {
    return item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
}

// The item's opacity as drawn: its own times its ancestors'.
inline double drawnOpacity(const QQuickItem* item) {
    double opacity = 1;
    for (const QQuickItem* at = item; at != nullptr; at = at->parentItem()) opacity *= at->opacity();
    return opacity;
}

// What the window shows of the item's surroundings, in scene coordinates: the window cut by every
// clipping ancestor.
inline QRectF shownBounds(const QQuickItem* item) {
    QRectF bounds(0, 0, item->window()->width(), item->window()->height());
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (at->clip()) bounds &= at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
    return bounds;
}

inline QRect devicePixels(const QRectF& scene, double ratio) {
    return QRect(int(std::floor(scene.left() * ratio)), int(std::floor(scene.top() * ratio)),
                 int(std::ceil(scene.width() * ratio)), int(std::ceil(scene.height() * ratio)));
}

inline void collect(QQuickItem* item, const QImage& image, double ratio, const IgnoredTexts& ignored,
                    QList<TextContrast>& out) {
    if (!item->isVisible() || item->opacity() <= 0) return;
    if (isTextItem(item) && item->isEnabled()) {
        const QString text = item->property("text").toString();
        const QString family = item->property("font").value<QFont>().family();
        const QRect bounds = devicePixels(shownBounds(item), ratio) & image.rect();
        // A field's text is drawn inside its padding, on the field's own background.
        const auto padding = [item](const char* name) { return item->property(name).toReal(); };
        const QRectF content(padding("leftPadding"), padding("topPadding"),
                             item->width() - padding("leftPadding") - padding("rightPadding"),
                             item->height() - padding("topPadding") - padding("bottomPadding"));
        const QRect area = devicePixels(item->mapRectToScene(content), ratio) & bounds;
        const QColor color = item->property("color").value<QColor>();
        const double opacity = drawnOpacity(item);
        // A transparent text draws nothing (a field whose text another item draws while idle).
        const bool drawn = color.alphaF() * opacity > 0;
        const bool left = family == ignored.fontFamily || ignored.objectNames.contains(item->objectName());
        if (drawn && !left && !text.trimmed().isEmpty() && area.width() > 1 && area.height() > 1) {
            TextContrast entry;
            entry.text = text;
            entry.objectName = item->objectName();
            entry.background = backgroundAround(image, area, bounds);
            entry.color = composited(color, opacity, entry.background);
            entry.ratio = contrastRatio(entry.color, entry.background);
            out.append(entry);
        }
    }
    for (QQuickItem* child : item->childItems()) collect(child, image, ratio, ignored, out);
}

} // namespace detail

// Every text under `root` the window shows, with its contrast, but those `ignored` names. Grabs the
// window once.
inline QList<TextContrast> textContrasts(QQuickItem* root, const IgnoredTexts& ignored = {}) {
    QList<TextContrast> out;
    if (root == nullptr || root->window() == nullptr) return out;
    const QImage image = root->window()->grabWindow();
    if (image.isNull()) return out;
    const double ratio = image.width() / std::max(1.0, double(root->window()->width()));
    detail::collect(root, image, ratio, ignored, out);
    return out;
}

// Those of `texts` whose contrast is below `minimumTextContrast`, described.
inline QStringList lowContrastTexts(const QList<TextContrast>& texts) {
    QStringList out;
    for (const TextContrast& entry : texts)
        if (entry.ratio < minimumTextContrast) out.append(entry.describe());
    return out;
}

} // namespace kestu::testing
