# peakwatch against a real publisher (tests/recording), in a PID namespace of
# its own so that it attaches to no other test's queue.
if(TARGET peakwatch AND TARGET bryth_test_publisher)
  bryth_add_gtest(test_peakwatch
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peakwatch.cpp
    LIBS Qt5::Core
    ISOLATED TIMEOUT 60)
  add_dependencies(test_peakwatch peakwatch bryth_test_publisher)
  target_include_directories(test_peakwatch PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(test_peakwatch PRIVATE
    PEAKWATCH_PATH="$<TARGET_FILE:peakwatch>"
    PUBLISHER_PATH="$<TARGET_FILE:bryth_test_publisher>")
endif()
