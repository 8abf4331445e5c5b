# CMake generated Testfile for 
# Source directory: /work/main/tests/sim
# Build directory: /work/main/build/tests/sim
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/sim/sim_tests[1]_include.cmake")
include("/work/main/build/tests/sim/sim_libmodbus_tests[1]_include.cmake")
