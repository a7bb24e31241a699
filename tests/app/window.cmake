# The main window on the IMON double, and the real bryth-mock program end to end.
# Both link the recorder, which creates the queue "brythpeaks": isolated.
bryth_add_gtest(test_mainwindow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow.cpp
  LIBS bryth_imon_double bryth_window bryth_panels_guitest bryth_gui_wait
  ISOLATED TIMEOUT 120 LABELS gui)

if(TARGET bryth-mock AND TARGET peakwatch)
  bryth_add_gtest(test_bryth_mock_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bryth_mock_e2e.cpp
    LIBS Qt5::Core
    ISOLATED TIMEOUT 120 LABELS gui)
  add_dependencies(test_bryth_mock_e2e bryth-mock peakwatch)
  target_include_directories(test_bryth_mock_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools)
  target_compile_definitions(test_bryth_mock_e2e PRIVATE
    BRYTH_MOCK_PATH="$<TARGET_FILE:bryth-mock>"
    PEAKWATCH_PATH="$<TARGET_FILE:peakwatch>")
endif()
