# The Debian package: a fixture builds it with cpack from this build folder,
# then its contents and declared dependencies are checked, and in CI (as root)
# it is installed and bryth-mock started from the installed location.
#
# Not in sanitizer builds: the package is made from the normal build.
if(BRYTH_SANITIZE OR NOT TARGET tooltest_queuetool)
  return()
endif()

set(_programs "")
foreach(_program bryth bryth-mock bryth-record bryth-record-mock bryth-replay bryth-convert peakwatch procsweep
                 nsrun)
  if(TARGET ${_program})
    list(APPEND _programs ${_program})
  endif()
endforeach()
if(NOT _programs)
  return()
endif()
# Where the package puts the programs: the installation prefix, which defaults
# to BRYTH_PREFIX (cmake/packaging.cmake).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(_prefix "${BRYTH_PREFIX}")
else()
  set(_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
set(_deb_dir ${PROJECT_BINARY_DIR}/package)

add_test(NAME packaging.build_deb
  COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND}
          -DCONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake -DOUT=${_deb_dir}
          -P ${CMAKE_CURRENT_LIST_DIR}/build_deb.cmake)
set_tests_properties(packaging.build_deb PROPERTIES FIXTURES_SETUP bryth_deb TIMEOUT 600)

# Registered by hand rather than with bryth_add_gtest, which cannot attach the
# fixture; otherwise the same set-up, isolated.
add_executable(packaging_test ${CMAKE_CURRENT_LIST_DIR}/packaging_test.cpp)
target_link_libraries(packaging_test PRIVATE bryth_test_support GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(packaging_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(packaging_test tooltest_queuetool)
string(REPLACE ";" "," _program_list "${_programs}")
# The Python module's files and the queue library it loads.
set(_extra_files "")
set(_scripts "")
if(TARGET shmcourier_shared)
  file(GLOB _python_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/python
       ${PROJECT_SOURCE_DIR}/python/bryth/*.py)
  list(TRANSFORM _python_files PREPEND "/usr/lib/python3/dist-packages/")
  list(APPEND _extra_files ${_python_files} "${_prefix}/lib/libshmcourier.so.1")
  # Programs written in Python, executable like the others.
  set(_scripts "${_prefix}/bin/bryth-collect")
endif()
# The unit template of bryth-record, in the system's unit folder.
set(_unit_file "")
if(TARGET bryth-record)
  set(_unit_file "/lib/systemd/system/bryth-record@.service")
  list(APPEND _extra_files ${_unit_file})
endif()
string(REPLACE ";" "," _extra_list "${_extra_files}")
string(REPLACE ";" "," _script_list "${_scripts}")
target_compile_definitions(packaging_test PRIVATE
  BRYTH_DEB_DIR="${_deb_dir}"
  BRYTH_PACKAGE_VERSION="${PROJECT_VERSION}"
  BRYTH_PACKAGED_PROGRAMS="${_program_list}"
  BRYTH_PACKAGED_FILES="${_extra_list}"
  BRYTH_PACKAGED_SCRIPTS="${_script_list}"
  BRYTH_PACKAGED_UNIT="${_unit_file}"
  BRYTH_INSTALL_BINDIR="${_prefix}/bin"
  QUEUETOOL_PATH="$<TARGET_FILE:tooltest_queuetool>")
set_target_properties(packaging_test PROPERTIES CROSSCOMPILING_EMULATOR "${BRYTH_ISOLATE}")
gtest_discover_tests(packaging_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED bryth_deb LABELS packaging
             ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
