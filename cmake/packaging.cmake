# Installation of every program and the Debian package.
#
# Included at the end of the top-level CMakeLists.txt, once every subsystem has
# defined its targets; a program whose target does not exist is left out.
#
#   cmake --install BUILD          programs into /opt/bryth/bin, desktop
#                                  entries and icon into /usr/share
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                  the same as two packages:
#                                  bryth-headless_VERSION_ARCH.deb (no GUI
#                                  library) and bryth_VERSION_ARCH.deb (the
#                                  window programs; depends on the first)

# The programs live under their own prefix (nsrun starts bryth-mock from there);
# an explicit -DCMAKE_INSTALL_PREFIX still wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${BRYTH_PREFIX}" CACHE PATH "Install path prefix" FORCE)
endif()
set(BRYTH_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")

# The desktop looks for entries and icons only in the system's data folders,
# whatever the prefix of the programs.
set(BRYTH_DESKTOP_DIR /usr/share/applications)
set(BRYTH_ICON_DIR /usr/share/icons/hicolor/scalable/apps)

set(_bryth_data ${CMAKE_CURRENT_LIST_DIR}/../data)
# Two components: "headless" and "gui", one package each.
include(${CMAKE_CURRENT_LIST_DIR}/packagecontents.cmake)
foreach(_component headless gui)
  string(TOUPPER ${_component} _upper)
  foreach(_program ${BRYTH_${_upper}_PROGRAMS})
    if(TARGET ${_program})
      install(TARGETS ${_program} RUNTIME DESTINATION bin COMPONENT ${_component})
    endif()
  endforeach()
endforeach()
set(_bryth_has_gui FALSE)
foreach(_program ${BRYTH_GUI_PROGRAMS})
  if(TARGET ${_program})
    configure_file(${_bryth_data}/${_program}.desktop.in
                   ${PROJECT_BINARY_DIR}/data/${_program}.desktop @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/data/${_program}.desktop DESTINATION ${BRYTH_DESKTOP_DIR}
            COMPONENT gui)
    set(_bryth_has_gui TRUE)
  endif()
endforeach()
if(_bryth_has_gui)
  install(FILES ${_bryth_data}/bryth.svg DESTINATION ${BRYTH_ICON_DIR} COMPONENT gui)
endif()

# The systemd units of unattended recordings and of the collector, where Debian
# keeps the units of its packages.
set(BRYTH_SYSTEMD_DIR /lib/systemd/system)
# Both are configured in every build, so that their sandbox can be rated.
foreach(_unit bryth-record@ bryth-collect)
  string(REPLACE "@" "" _program ${_unit})
  configure_file(${_bryth_data}/${_unit}.service.in ${PROJECT_BINARY_DIR}/data/${_unit}.service
                 @ONLY)
  # bryth-collect is a Python program, installed with the module.
  if(TARGET ${_program} OR (_program STREQUAL "bryth-collect" AND TARGET shmcourier_shared))
    install(FILES ${PROJECT_BINARY_DIR}/data/${_unit}.service DESTINATION ${BRYTH_SYSTEMD_DIR}
            COMPONENT headless)
  endif()
endforeach()

# The Python package goes where Debian's python3 finds it; the queue library it
# loads through ctypes goes beside the programs (the package looks there).
set(BRYTH_PYTHON_DIR /usr/lib/python3/dist-packages)
if(TARGET shmcourier_shared)
  install(TARGETS shmcourier_shared LIBRARY DESTINATION lib NAMELINK_SKIP COMPONENT headless)
  install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../python/bryth DESTINATION ${BRYTH_PYTHON_DIR}
          COMPONENT headless FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  # The MQTT-to-PostgreSQL collector of the package, as a program.
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/../python/bryth-collect DESTINATION bin
          COMPONENT headless)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL headless)
if(_bryth_has_gui)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_PACKAGE_NAME bryth)
set(CPACK_PACKAGE_VENDOR Veltr)
set(CPACK_PACKAGE_CONTACT "bryth maintainers <bryth@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FBG spectrum monitor for the IMON spectrometer")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME bryth-headless)
set(CPACK_COMPONENT_HEADLESS_DESCRIPTION [=[FBG spectrum monitor for the IMON spectrometer, without a display
bryth-record (and bryth-record-mock) acquire spectra of a 512-pixel IMON
spectrometer, find the reflection peaks of fibre Bragg grating sensors and
record and publish them without a display, also as a systemd service
(bryth-record@.service); bryth-replay finds the peaks again in recorded raw
spectra; bryth-convert turns raw text files into HDF5 and back. The
package creates the system user bryth that the services run as.

The Python module bryth reads the live peaks, the recording files and the
MQTT messages. Also: peakwatch prints the published peaks, procsweep cleans
up leftover helper processes, and nsrun starts bryth-mock inside the
namespaces of another process. No graphical library is needed.]=])
set(CPACK_DEBIAN_GUI_PACKAGE_NAME bryth)
set(CPACK_COMPONENT_GUI_DESCRIPTION [=[FBG spectrum monitor for the IMON spectrometer, with its window
bryth reads spectra from a 512-pixel IMON spectrometer, finds the reflection
peaks of fibre Bragg grating sensors, plots and records them and publishes
them on a shared-memory queue. bryth-mock is the same program on a mock
spectrometer and needs no hardware. The programs without a window are in
bryth-headless.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries' packages come from dpkg-shlibdeps; the rest are
# programs started through the shell.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_bryth_depends adduser)  # the maintainer scripts create the user bryth
if(TARGET procsweep)
  list(APPEND _bryth_depends procps)  # pkill
endif()
if(TARGET shmcourier_shared)
  list(APPEND _bryth_depends python3)  # the module bryth
endif()
list(JOIN _bryth_depends ", " CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "bryth-headless (= ${PROJECT_VERSION})")
if(TARGET shmcourier_shared)
  # Arrays for the file readers (lists without), bryth.mqtt and bryth-collect.
  set(CPACK_DEBIAN_HEADLESS_PACKAGE_RECOMMENDS "python3-numpy, python3-paho-mqtt, python3-psycopg2")
endif()
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA ${_bryth_data}/debian/postinst
                                                ${_bryth_data}/debian/postrm)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
