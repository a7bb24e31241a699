# Installation of every program and the Debian package.
#
# Included at the end of the top-level CMakeLists.txt, once every subsystem has
# defined its targets; a program whose target does not exist is left out.
#
#   cmake --install BUILD          programs into /opt/bryth/bin, desktop
#                                  entries and icon into /usr/share
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                  the same as bryth_VERSION_ARCH.deb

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
foreach(_program bryth bryth-mock bryth-record bryth-record-mock bryth-replay bryth-convert peakwatch procsweep
                 nsrun)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION bin)
  endif()
endforeach()
set(_bryth_has_gui FALSE)
foreach(_program bryth bryth-mock)
  if(TARGET ${_program})
    configure_file(${_bryth_data}/${_program}.desktop.in
                   ${PROJECT_BINARY_DIR}/data/${_program}.desktop @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/data/${_program}.desktop DESTINATION ${BRYTH_DESKTOP_DIR})
    set(_bryth_has_gui TRUE)
  endif()
endforeach()
if(_bryth_has_gui)
  install(FILES ${_bryth_data}/bryth.svg DESTINATION ${BRYTH_ICON_DIR})
endif()

# The systemd unit template of unattended recordings, where Debian keeps the
# units of its packages.
set(BRYTH_SYSTEMD_DIR /lib/systemd/system)
if(TARGET bryth-record)
  configure_file(${_bryth_data}/bryth-record@.service.in
                 ${PROJECT_BINARY_DIR}/data/bryth-record@.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/data/bryth-record@.service DESTINATION ${BRYTH_SYSTEMD_DIR})
endif()

# The Python package goes where Debian's python3 finds it; the queue library it
# loads through ctypes goes beside the programs (the package looks there).
set(BRYTH_PYTHON_DIR /usr/lib/python3/dist-packages)
if(TARGET shmcourier_shared)
  install(TARGETS shmcourier_shared LIBRARY DESTINATION lib NAMELINK_SKIP)
  install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../python/bryth DESTINATION ${BRYTH_PYTHON_DIR}
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  # The MQTT-to-PostgreSQL collector of the package, as a program.
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/../python/bryth-collect DESTINATION bin)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bryth)
set(CPACK_PACKAGE_VENDOR Veltr)
set(CPACK_PACKAGE_CONTACT "bryth maintainers <bryth@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FBG spectrum monitor for the IMON spectrometer")
set(CPACK_PACKAGE_DESCRIPTION [=[
bryth reads spectra from a 512-pixel IMON spectrometer, finds the reflection
peaks of fibre Bragg grating sensors, plots and records them and publishes
them on a shared-memory queue. bryth-mock is the same program on a mock
spectrometer and needs no hardware. bryth-record (and bryth-record-mock)
record without a display, also as a systemd service (bryth-record@.service);
bryth-replay finds the peaks again in recorded raw spectra; bryth-convert turns
raw text files into HDF5 and back.

The Python module bryth reads the live peaks, the recording files and the
MQTT messages. Also: peakwatch prints the published peaks, procsweep cleans
up leftover helper processes, and nsrun starts bryth-mock inside the
namespaces of another process.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries' packages come from dpkg-shlibdeps; the rest are
# programs started through the shell.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_bryth_depends "")
if(TARGET procsweep)
  list(APPEND _bryth_depends procps)  # pkill
endif()
if(TARGET shmcourier_shared)
  list(APPEND _bryth_depends python3)  # the module bryth
endif()
list(JOIN _bryth_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
if(TARGET shmcourier_shared)
  # Arrays for the file readers (lists without), bryth.mqtt and bryth-collect.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-numpy, python3-paho-mqtt, python3-psycopg2")
endif()
include(CPack)
