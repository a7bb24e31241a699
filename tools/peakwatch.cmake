# peakwatch: the demo consumer of the peaks that bryth publishes.
add_executable(peakwatch peakwatch.cpp)
target_link_libraries(peakwatch PRIVATE shmcourier)
