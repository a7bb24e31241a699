# Widget tests of the settings panels, the spectrum plot and the range dialog, on
# the offscreen platform. panels_guitest provides the QApplication on a private
# home and the helpers that answer modal dialogs (an object library, so that its
# test environment is registered in every test binary).
add_library(bryth_panels_guitest OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/panels_guitest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panels_guitest.h)
target_include_directories(bryth_panels_guitest PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bryth_panels_guitest PUBLIC bryth_panels Qt5::Test GTest::gtest)
target_compile_definitions(bryth_panels_guitest PRIVATE BRYTH_BINARY_DIR="${PROJECT_BINARY_DIR}")

foreach(unit acquisitionoptions generaloptions advancedplot)
  bryth_add_gtest(test_${unit}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_${unit}.cpp
    LIBS bryth_panels_guitest bryth_panels Qt5::Test
    TIMEOUT 60
    LABELS gui)
endforeach()
