# Installation layout and the Debian package (cpack -G DEB in the build folder, or
# scripts/package.sh from a fresh clone).
include(GNUInstallDirs)

install(TARGETS seedflash-cli seedsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's reference pages and their pictures, so its links hold in the installed copy.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The technician's manual, where the installed window looks for it (../share/seedflash/help
# from its own folder); in the build tree beside the programs, for a copy run from there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/help/ DESTINATION ${CMAKE_INSTALL_DATADIR}/seedflash/help)
add_custom_target(seedflash-help ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/help ${CMAKE_BINARY_DIR}/bin/help
  COMMENT "The manual beside the programs")

# Manual pages from the programs' own --help, so they never drift apart. The line naming this
# build's config.ini is dropped: an installed copy reads another one. They run the programs
# just built, so the rest is for native builds only.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(CMAKE_CROSSCOMPILING)
  return()
elseif(HELP2MAN AND GZIP)
  set(_man_dir ${CMAKE_BINARY_DIR}/man)
  set(_pages)
  foreach(_prog seedflash-cli seedsim)
    if(_prog STREQUAL "seedflash-cli")
      set(_name "load firmware into seed-flow sensors on an RS-485 line")
    else()
      set(_name "a virtual bus of seed-flow sensors on a pseudo-terminal")
    endif()
    set(_page ${_man_dir}/${_prog}.1.gz)
    # The page is English whatever the builder's language (seedflash-cli follows LC_ALL).
    add_custom_command(
      OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_dir}
      COMMAND sh -c "LC_ALL=C.UTF-8 \"$1\" --no-info --no-discard-stderr --version-string=\"$2\" --name=\"$3\" \"$4\" | sed '/^This copy reads:/d' | \"$5\" -9n > \"$6\""
              sh ${HELP2MAN} ${PROJECT_VERSION} ${_name} $<TARGET_FILE:${_prog}> ${GZIP} ${_page}
      DEPENDS ${_prog}
      COMMENT "Manual page for ${_prog}"
      VERBATIM)
    list(APPEND _pages ${_page})
  endforeach()
  add_custom_target(seedflash-man ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man or gzip not found: no manual pages")
endif()

set(SEEDFLASH_MAINTAINER "seedflash developers <seedflash@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME seedflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "seedflash")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for seed-flow sensors on an RS-485 line")
# The summary above is the first line; CPack indents this text and marks its empty lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "seedflash loads new firmware into seed-flow (sowing) sensors that share one
RS-485 line behind a serial port, over Modbus RTU and the sensors' bootloader
protocol. It has a window (seedflash), a command line (seedflash-cli) and a
virtual sensor bus for practice and tests (seedsim). The user interface is
in Russian.

Serial ports belong to the group dialout: a user who is not in it is refused
the port. Add the user with: sudo usermod -aG dialout $USER - then log in
again.

Settings are kept in ~/.config/seedflash/config.ini.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SEEDFLASH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
