#pragma once

#include <qcustomplot.h>

#include <QDialog>

class Ui_RangeDialog;

// Modal dialog that fixes the range of each plot axis or lets it follow the data.
class RangeDialog : public QDialog {
    Q_OBJECT

public:
    explicit RangeDialog(QWidget* parent = nullptr);
    ~RangeDialog() override;

    using QDialog::exec;
    // Shows the dialog pre-filled with the four values and writes the edited
    // values back only when the user accepts. Returns QDialog::Accepted (1) or
    // QDialog::Rejected (0). The ranges are written back even for an axis left
    // automatic; a range given in reverse order comes back ordered.
    int exec(QCPRange& rangeX, bool& autoX, QCPRange& rangeY, bool& autoY);

private:
    Ui_RangeDialog* ui;
};
