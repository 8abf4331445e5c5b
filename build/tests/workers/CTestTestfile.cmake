# CMake generated Testfile for 
# Source directory: /work/main/tests/workers
# Build directory: /work/main/build/tests/workers
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/workers/worker_tests[1]_include.cmake")
include("/work/main/build/tests/workers/run_tests[1]_include.cmake")
include("/work/main/build/tests/workers/cli_tests[1]_include.cmake")
