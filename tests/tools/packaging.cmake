# The Debian package: a fixture builds it with cpack from this build folder,
# then its contents and declared dependencies are checked, and in CI (as root)
# it is installed and bryth-mock started from the installed location.
#
# Not in sanitizer builds: the package is made from the normal build.
if(BRYTH_SANITIZE OR NOT TARGET tooltest_queuetool)
  return()
endif()

# The programs of each package, as cmake/packaging.cmake splits them.
include(${PROJECT_SOURCE_DIR}/cmake/packagecontents.cmake)
set(_programs "")
set(_headless_programs "")
set(_gui_programs "")
foreach(_program ${BRYTH_HEADLESS_PROGRAMS})
  if(TARGET ${_program})
    list(APPEND _headless_programs ${_program})
  endif()
endforeach()
foreach(_program ${BRYTH_GUI_PROGRAMS})
  if(TARGET ${_program})
    list(APPEND _gui_programs ${_program})
  endif()
endforeach()
set(_programs ${_headless_programs} ${_gui_programs})
if(NOT _programs)
  return()
endif()
set(_package_count 1)
if(_gui_programs)
  set(_package_count 2)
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
          -DCOUNT=${_package_count}
          -P ${CMAKE_CURRENT_LIST_DIR}/build_deb.cmake)
set_tests_properties(packaging.build_deb PROPERTIES FIXTURES_SETUP bryth_deb TIMEOUT 600)

# Registered by hand rather than with bryth_add_gtest, which cannot attach the
# fixture; otherwise the same set-up, isolated.
add_executable(packaging_test ${CMAKE_CURRENT_LIST_DIR}/packaging_test.cpp)
target_link_libraries(packaging_test PRIVATE bryth_test_support GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(packaging_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(packaging_test tooltest_queuetool)
string(REPLACE ";" "," _headless_list "${_headless_programs}")
string(REPLACE ";" "," _gui_list "${_gui_programs}")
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
# The units of bryth-record and bryth-collect, in the system's unit folder.
set(_unit_files "")
foreach(_unit bryth-record@ bryth-collect)
  string(REPLACE "@" "" _program ${_unit})
  if(TARGET ${_program} OR (_program STREQUAL "bryth-collect" AND TARGET shmcourier_shared))
    list(APPEND _unit_files "/lib/systemd/system/${_unit}.service")
  endif()
endforeach()
list(APPEND _extra_files ${_unit_files})
string(REPLACE ";" "," _unit_list "${_unit_files}")
string(REPLACE ";" "," _extra_list "${_extra_files}")
string(REPLACE ";" "," _script_list "${_scripts}")
target_compile_definitions(packaging_test PRIVATE
  BRYTH_DEB_DIR="${_deb_dir}"
  BRYTH_PACKAGE_VERSION="${PROJECT_VERSION}"
  BRYTH_HEADLESS_PROGRAMS="${_headless_list}"
  BRYTH_GUI_PROGRAMS="${_gui_list}"
  BRYTH_PACKAGED_FILES="${_extra_list}"
  BRYTH_PACKAGED_UNITS="${_unit_list}"
  BRYTH_CONFIGURED_UNITS="${PROJECT_BINARY_DIR}/data/bryth-record@.service,${PROJECT_BINARY_DIR}/data/bryth-collect.service"
  BRYTH_PACKAGED_SCRIPTS="${_script_list}"
  BRYTH_INSTALL_BINDIR="${_prefix}/bin"
  QUEUETOOL_PATH="$<TARGET_FILE:tooltest_queuetool>")
set_target_properties(packaging_test PROPERTIES CROSSCOMPILING_EMULATOR "${BRYTH_ISOLATE}")
gtest_discover_tests(packaging_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED bryth_deb LABELS packaging
             ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
