# The main window and the two programs. A program links exactly one IMON
# implementation; it is an object library, so its objects come before the
# static libraries on the link line and resolve the monitor's references.
add_library(bryth_window STATIC mainwindow.h mainwindow.cpp mainwindow.ui)
target_include_directories(bryth_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bryth_window PUBLIC bryth_acquisition bryth_recording bryth_panels
  bryth_processing Qt5::Widgets)

if(TARGET bryth_imon_mock)
  add_executable(bryth-mock main.cpp)
  target_link_libraries(bryth-mock PRIVATE bryth_imon_mock bryth_window)
endif()

if(TARGET bryth_imon_linux)
  add_executable(bryth main.cpp)
  target_link_libraries(bryth PRIVATE bryth_imon_linux bryth_window)
endif()
