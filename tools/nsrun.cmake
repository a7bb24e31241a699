# nsrun: joins four namespaces of another process and starts bryth-mock from
# the installation prefix inside them. Links nothing of ours.
add_executable(nsrun ${CMAKE_CURRENT_LIST_DIR}/nsrun.c)
set_target_properties(nsrun PROPERTIES AUTOMOC OFF AUTOUIC OFF)
target_compile_definitions(nsrun PRIVATE BRYTH_MOCK_COMMAND="${BRYTH_PREFIX}/bin/bryth-mock")
