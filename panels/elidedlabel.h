#pragma once

#include <QLabel>

// A one-line label whose text is cut at the right with an ellipsis when it
// does not fit the label's width; the whole text is always its tooltip. Set
// the text with setFullText (QLabel::setText would bypass the eliding). The
// label never asks for more width than it gets, so a long text does not
// widen the window.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return whole; }
    // Whether the shown text is shorter than the whole text.
    bool isElided() const { return text() != whole; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateShown();

    QString whole;
};
