# Builds the Debian packages afresh into OUT:
# cmake -DCPACK=... -DCONFIG=... -DOUT=... -DCOUNT=N -P build_deb.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}")
endif()
file(GLOB debs "${OUT}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL COUNT)
  message(FATAL_ERROR "expected ${COUNT} package(s) in ${OUT}, found: ${debs}")
endif()
