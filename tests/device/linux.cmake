# The driver backend, run in probe processes under the simulated driver, and the
# program bryth end to end on the simulated driver.
if(TARGET bryth_imon_linux AND TARGET imonsim)
  add_library(bryth_simtest STATIC ${CMAKE_CURRENT_LIST_DIR}/simprocess.cpp)
  target_include_directories(bryth_simtest PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                             ${PROJECT_SOURCE_DIR}/device/simdriver)
  target_compile_definitions(bryth_simtest PRIVATE IMONSIM_LIBRARY="$<TARGET_FILE:imonsim>")
  target_link_libraries(bryth_simtest PUBLIC bryth_test_support ${CMAKE_DL_LIBS})
  add_dependencies(bryth_simtest imonsim)

  add_executable(imon_probe ${CMAKE_CURRENT_LIST_DIR}/imon_probe.cpp)
  target_include_directories(imon_probe PRIVATE ${PROJECT_SOURCE_DIR}/app)
  target_link_libraries(imon_probe PRIVATE bryth_imon_linux)

  bryth_add_gtest(test_imon_linux SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_imon_linux.cpp
                  LIBS bryth_simtest)
  target_compile_definitions(test_imon_linux PRIVATE IMON_PROBE="$<TARGET_FILE:imon_probe>")
  add_dependencies(test_imon_linux imon_probe)

  if(TARGET bryth AND TARGET shmcourier)
    bryth_add_gtest(test_bryth_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bryth_e2e.cpp
                    LIBS bryth_simtest shmcourier ISOLATED TIMEOUT 120)
    target_compile_definitions(test_bryth_e2e PRIVATE BRYTH_PROGRAM="$<TARGET_FILE:bryth>")
    add_dependencies(test_bryth_e2e bryth)
  endif()
endif()
