# The settings panels, the spectrum plot and its range dialog. The forms (*.ui)
# are compiled by AUTOUIC from the includes of the sources beside them.
add_library(bryth_panels STATIC
  ${CMAKE_CURRENT_LIST_DIR}/acquisitionoptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acquisitionoptions.h
  ${CMAKE_CURRENT_LIST_DIR}/acquisitionoptions.ui
  ${CMAKE_CURRENT_LIST_DIR}/generaloptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generaloptions.h
  ${CMAKE_CURRENT_LIST_DIR}/generaloptions.ui
  ${CMAKE_CURRENT_LIST_DIR}/paramspinbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paramspinbox.h
  ${CMAKE_CURRENT_LIST_DIR}/advancedplot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/advancedplot.h
  ${CMAKE_CURRENT_LIST_DIR}/rangedialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rangedialog.h
  ${CMAKE_CURRENT_LIST_DIR}/rangedialog.ui
  ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils.h
  ${CMAKE_CURRENT_LIST_DIR}/defaults.h)
target_include_directories(bryth_panels PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bryth_panels PUBLIC Qt5::Widgets Qt5::PrintSupport QCustomPlot::QCustomPlot)
