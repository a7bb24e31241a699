# The wavelength table, the mock's recorded spectrum and the mock backend.
bryth_add_gtest(test_imon_mock SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_imon_mock.cpp
                LIBS bryth_imon_mock Qt5::Core)
