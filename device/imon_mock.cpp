// The mock backend: no device, a recorded spectrum with uniform noise from the
// process-wide rand() generator, and one debug line per call.
#include <QDebug>
#include <cstdlib>

#include "data.h"
#include "imon.h"
#include "imon_mock_count.h"

IMON::IMON() : initialized(false), fd(0) {
    qDebug() << "Mock IMON constructed";
}

IMON::~IMON() {
    qDebug() << "Mock IMON destroyed";
}

void IMON::initialize(double cycle, double exposure, const char* device) {
    qDebug() << "Mock IMON initialized with exposure cycle" << cycle << "and exposure time"
             << exposure << ", driver name " << device;
}

void IMON::acquire(Data& data) {
    data.checkSize(IMON_N_WAVELENGHTS);
    double* x = data.x.data();
    double* y = data.y.data();
    for (int i = 0; i < IMON_N_WAVELENGHTS; ++i) {
        x[i] = IMON_WAVELENGTHS[i] / 1000.0;
        y[i] = COUNT[i] + std::rand() % 500;
    }
    qDebug() << "Mock IMON acquired";
}

void IMON::finalize() {
    initialized = false;
    qDebug() << "Mock IMON Finalized";
}
