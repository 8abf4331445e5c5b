# What the about box says about the maker: build settings, so that a company shipping the
# utility puts its own name and contacts in (cmake -DSEEDFLASH_ABOUT_MAKER="..." ...). The
# defaults are empty: nothing given, no numbers or addresses invented; the about box leaves out
# what is not given (common/AboutUnit.cpp).
set(SEEDFLASH_ABOUT_MAKER "" CACHE STRING "About box: the maker's name")
set(SEEDFLASH_ABOUT_PHONE_FAX_1 "" CACHE STRING "About box: first telephone and fax number")
set(SEEDFLASH_ABOUT_PHONE_FAX_2 "" CACHE STRING "About box: second telephone and fax number")
set(SEEDFLASH_ABOUT_MOBILE_1 "" CACHE STRING "About box: first mobile number")
set(SEEDFLASH_ABOUT_MOBILE_2 "" CACHE STRING "About box: second mobile number")
set(SEEDFLASH_ABOUT_EMAIL "" CACHE STRING "About box: e-mail address")
set(SEEDFLASH_ABOUT_WEB "" CACHE STRING "About box: web address")

# As C string literals.
foreach(_v MAKER PHONE_FAX_1 PHONE_FAX_2 MOBILE_1 MOBILE_2 EMAIL WEB)
  string(REPLACE "\\" "\\\\" _e "${SEEDFLASH_ABOUT_${_v}}")
  string(REPLACE "\"" "\\\"" _e "${_e}")
  string(REPLACE "\n" " " _e "${_e}")
  set(SEEDFLASH_ABOUT_${_v}_LITERAL "\"${_e}\"")
endforeach()
# The version as the about box writes it: 1.0 is "1.00".
if(PROJECT_VERSION_MINOR LESS 10)
  set(SEEDFLASH_ABOUT_VERSION "${PROJECT_VERSION_MAJOR}.0${PROJECT_VERSION_MINOR}")
else()
  set(SEEDFLASH_ABOUT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/AboutInfo.h.in ${CMAKE_BINARY_DIR}/generated/AboutInfo.h @ONLY)
