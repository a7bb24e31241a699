/*
 * exec copies the caller's ranges and auto flags into the designer fields, runs the modal loop
 * and, on acceptance, writes them back through the same references.
 */
#include "rangedialog.h"

#include "ui_rangedialog.h"

RangeDialog::RangeDialog(QWidget* parent) : QDialog(parent), ui(new Ui_RangeDialog) {
    ui->setupUi(this);
}

RangeDialog::~RangeDialog() {
    delete ui;
}

int RangeDialog::exec(QCPRange& rangeX, bool& autoX, QCPRange& rangeY, bool& autoY) {
    ui->auto_x->setChecked(autoX);
    ui->from_x->setValue(rangeX.lower);
    ui->to_x->setValue(rangeX.upper);
    ui->auto_y->setChecked(autoY);
    ui->from_y->setValue(rangeY.lower);
    ui->to_y->setValue(rangeY.upper);

    const int result = QDialog::exec();
    // On rejection the caller's four values stay as they were.
    if (result != QDialog::Accepted) return result;

    rangeX = QCPRange(ui->from_x->value(), ui->to_x->value());
    autoX = ui->auto_x->isChecked();
    rangeY = QCPRange(ui->from_y->value(), ui->to_y->value());
    autoY = ui->auto_y->isChecked();
    return result;
}
