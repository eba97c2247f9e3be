/*
 * Static wrappers over the application's QClipboard in its Clipboard mode, which QML calls
 * directly; without a clipboard, copying does nothing and reading gives an empty text.
 */
#include "kestu/Components/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace kestu {

void Clipboard::copyText(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        // The content is cleared first, so an empty text still replaces what was there before.
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(text, QClipboard::Clipboard);
    }
}

QString Clipboard::text() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text(QClipboard::Clipboard) : QString();
}

} // namespace kestu
