# Additional clean files
cmake_minimum_required(VERSION 3.16)

if("${CONFIG}" STREQUAL "" OR "${CONFIG}" STREQUAL "Release")
  file(REMOVE_RECURSE
  "tests/qt/CMakeFiles/app_main_form_test_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/app_main_form_test_autogen.dir/ParseCache.txt"
  "tests/qt/CMakeFiles/app_run_test_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/app_run_test_autogen.dir/ParseCache.txt"
  "tests/qt/CMakeFiles/app_settings_form_test_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/app_settings_form_test_autogen.dir/ParseCache.txt"
  "tests/qt/CMakeFiles/seedapptestkit_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/seedapptestkit_autogen.dir/ParseCache.txt"
  "tests/qt/CMakeFiles/seedflash-logbench_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/seedflash-logbench_autogen.dir/ParseCache.txt"
  "tests/qt/CMakeFiles/seedflash-screenshots_autogen.dir/AutogenUsed.txt"
  "tests/qt/CMakeFiles/seedflash-screenshots_autogen.dir/ParseCache.txt"
  "tests/qt/app_main_form_test_autogen"
  "tests/qt/app_run_test_autogen"
  "tests/qt/app_settings_form_test_autogen"
  "tests/qt/seedapptestkit_autogen"
  "tests/qt/seedflash-logbench_autogen"
  "tests/qt/seedflash-screenshots_autogen"
  "ui/qt/CMakeFiles/seedapp_autogen.dir/AutogenUsed.txt"
  "ui/qt/CMakeFiles/seedapp_autogen.dir/ParseCache.txt"
  "ui/qt/CMakeFiles/seedflash-make-icons_autogen.dir/AutogenUsed.txt"
  "ui/qt/CMakeFiles/seedflash-make-icons_autogen.dir/ParseCache.txt"
  "ui/qt/CMakeFiles/seedflash_autogen.dir/AutogenUsed.txt"
  "ui/qt/CMakeFiles/seedflash_autogen.dir/ParseCache.txt"
  "ui/qt/seedapp_autogen"
  "ui/qt/seedflash-make-icons_autogen"
  "ui/qt/seedflash_autogen"
  )
endif()
