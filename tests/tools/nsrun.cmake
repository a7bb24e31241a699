# nsrun with real processes and real namespaces (needs root; skips otherwise).
if(TARGET nsrun)
  bryth_add_gtest(nsrun_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/nsrun_test.cpp
    LIBS bryth_test_support TIMEOUT 120)
  add_dependencies(nsrun_test nsrun)
  target_include_directories(nsrun_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(nsrun_test PRIVATE
    NSRUN_PATH="$<TARGET_FILE:nsrun>"
    NSRUN_COMMAND="${BRYTH_PREFIX}/bin/bryth-mock")
endif()
