/*
 * Keeps the full text in whole and shows through QLabel only the part that fits. setFullText, each
 * resize and each font change call updateShown, which elides at the right to the content width
 * less the margins.
 */
#include "elidedlabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
    whole = text;
    setToolTip(text);
    updateShown();
}

QSize ElidedLabel::minimumSizeHint() const {
    // A zero minimum width lets the layout shrink the label below its text, while the height stays
    // that of one line.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return QSize(metrics.horizontalAdvance(whole) + 2 * margin() + m.left() + m.right(),
                 QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateShown();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateShown();
}

void ElidedLabel::updateShown() {
    // A label narrower than its own margins gives a negative width, which is clamped to zero
    // below.
    const int width = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().elidedText(whole, Qt::ElideRight, std::max(0, width));
    if (shown != text()) QLabel::setText(shown);
}
