# CMake generated Testfile for 
# Source directory: /work/main/tests/qt
# Build directory: /work/main/build/tests/qt
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[app_main_form_test]=] "/work/main/build/tests/qt/app_main_form_test")
set_tests_properties([=[app_main_form_test]=] PROPERTIES  ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/main/tests/qt/CMakeLists.txt;8;add_test;/work/main/tests/qt/CMakeLists.txt;19;seed_add_qtest;/work/main/tests/qt/CMakeLists.txt;0;")
add_test([=[app_run_test]=] "/work/main/build/tests/qt/app_run_test")
set_tests_properties([=[app_run_test]=] PROPERTIES  ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/main/tests/qt/CMakeLists.txt;8;add_test;/work/main/tests/qt/CMakeLists.txt;20;seed_add_qtest;/work/main/tests/qt/CMakeLists.txt;0;")
add_test([=[app_settings_form_test]=] "/work/main/build/tests/qt/app_settings_form_test")
set_tests_properties([=[app_settings_form_test]=] PROPERTIES  ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/main/tests/qt/CMakeLists.txt;8;add_test;/work/main/tests/qt/CMakeLists.txt;21;seed_add_qtest;/work/main/tests/qt/CMakeLists.txt;0;")
