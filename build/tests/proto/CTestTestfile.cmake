# CMake generated Testfile for 
# Source directory: /work/main/tests/proto
# Build directory: /work/main/build/tests/proto
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/proto/proto_tests[1]_include.cmake")
