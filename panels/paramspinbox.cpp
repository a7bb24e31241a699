/*
 * Overrides only the conversion of value to text.
 */
#include "paramspinbox.h"

ParamSpinBox::ParamSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {}

QString ParamSpinBox::textFromValue(double value) const {
    return QString::number(value, 'g', 6);
}
