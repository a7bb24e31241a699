#pragma once

#include <QDoubleSpinBox>

// A double spin box that shows its value with 6 significant digits in the
// shorter of fixed and exponent notation (0.5, 100000, 1.23457, 1e-05), so that
// a field with many decimals stays readable. Input is parsed as by the base.
class ParamSpinBox : public QDoubleSpinBox {
    Q_OBJECT

public:
    explicit ParamSpinBox(QWidget* parent = nullptr);

    QString textFromValue(double value) const override;
};
