# The programs of the two Debian packages: bryth-headless (everything that runs
# without a display, Qt Core at most) and bryth (the window programs, which
# depend on it). Read by cmake/packaging.cmake and by the package's tests.
set(BRYTH_HEADLESS_PROGRAMS bryth-record bryth-record-mock bryth-replay bryth-convert bryth-collect
                            peakwatch procsweep nsrun)
set(BRYTH_GUI_PROGRAMS bryth bryth-mock)
