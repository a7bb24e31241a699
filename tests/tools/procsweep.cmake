# procsweep with real processes. Every case runs in a PID namespace of its own,
# since procsweep's kill commands reach every process of the namespace.
if(TARGET shmcourier)
  # Holds or finds a queue; also used by the packaging tests.
  add_executable(tooltest_queuetool ${CMAKE_CURRENT_LIST_DIR}/queuetool.cpp)
  set_target_properties(tooltest_queuetool PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  target_link_libraries(tooltest_queuetool PRIVATE shmcourier)
endif()

if(TARGET procsweep AND TARGET tooltest_queuetool)
  # Records procsweep's walks of /proc and its shell commands. Built without
  # the sanitizers, which cannot be preloaded into programs built without them.
  add_library(tooltest_probetrace SHARED ${CMAKE_CURRENT_LIST_DIR}/probetrace.c)
  set_target_properties(tooltest_probetrace PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  target_link_libraries(tooltest_probetrace PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(tooltest_probetrace PRIVATE -fno-sanitize=all)
  target_link_options(tooltest_probetrace PRIVATE -fno-sanitize=all)

  bryth_add_gtest(procsweep_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/procsweep_test.cpp
    LIBS bryth_test_support ISOLATED TIMEOUT 120)
  add_dependencies(procsweep_test procsweep tooltest_queuetool tooltest_probetrace)
  target_include_directories(procsweep_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(procsweep_test PRIVATE
    PROCSWEEP_PATH="$<TARGET_FILE:procsweep>"
    QUEUETOOL_PATH="$<TARGET_FILE:tooltest_queuetool>"
    PROBETRACE_PATH="$<TARGET_FILE:tooltest_probetrace>"
    BRYTH_GLIMMERSCAN_DIR="${BRYTH_GLIMMERSCAN_DIR}"
    BRYTH_NSTEST_DIR="${BRYTH_NSTEST_DIR}")
endif()
