# The IMON backend on the Linux character device of the IMON kernel driver.
add_library(bryth_imon_linux OBJECT imon_linux.cpp)
target_link_libraries(bryth_imon_linux PUBLIC bryth_imon_table)

# The simulated driver: a preload library that serves the device node inside the
# process that loads it (LD_PRELOAD), so that bryth and its tests run without the
# hardware. Built beside the programs; nothing links it.
add_library(imonsim SHARED simdriver/simdevice.cpp simdriver/preload.cpp)
target_include_directories(imonsim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/simdriver)
target_link_libraries(imonsim PRIVATE bryth_imon_table ${CMAKE_DL_LIBS})
# The interposed functions must keep their plain names: no fortified redirects.
target_compile_options(imonsim PRIVATE -U_FORTIFY_SOURCE)
# Nothing of the linked table is exported (the program keeps its own), and only
# the libraries it really calls are loaded with it (the table's own dependencies,
# Qt among them, are not).
target_link_options(imonsim PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed)
set_target_properties(imonsim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/app
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
