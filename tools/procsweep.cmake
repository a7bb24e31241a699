# procsweep: probes the two measurement programs of the installation through
# their queues and kills the leftover nstest helpers when neither answers.
#
# The two directories are pasted into shell commands
# ("pkill -f -9 '^DIR/nstest( |$)'") and read there as a pattern, so they are
# kept to plain absolute paths.
set(BRYTH_GLIMMERSCAN_DIR "/usr/lib/glimmerscan" CACHE PATH
    "Installation directory of glimmerscan, holding its nstest program")
set(BRYTH_NSTEST_DIR "/usr/lib/bryth" CACHE PATH
    "Installation directory of bryth's helpers, holding its nstest program")
foreach(dir BRYTH_GLIMMERSCAN_DIR BRYTH_NSTEST_DIR)
  if(NOT "${${dir}}" MATCHES "^/[A-Za-z0-9/._-]*$")
    message(FATAL_ERROR "${dir} must be an absolute path of letters, digits and /._- only: '${${dir}}'")
  endif()
endforeach()

if(TARGET shmcourier)
  add_executable(procsweep ${CMAKE_CURRENT_LIST_DIR}/procsweep.cpp)
  set_target_properties(procsweep PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  target_link_libraries(procsweep PRIVATE shmcourier)
  target_compile_definitions(procsweep PRIVATE
    BRYTH_GLIMMERSCAN_DIR="${BRYTH_GLIMMERSCAN_DIR}"
    BRYTH_NSTEST_DIR="${BRYTH_NSTEST_DIR}")
endif()
