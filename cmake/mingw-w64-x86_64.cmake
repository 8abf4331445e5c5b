# Cross-build for 64-bit Windows with Debian's mingw-w64, POSIX thread model (std::thread).
# Runtime libraries are linked in, so each .exe runs alone on a clean Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SEEDFLASH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SEEDFLASH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SEEDFLASH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SEEDFLASH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SEEDFLASH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests registered with ctest run through Wine.
find_program(SEEDFLASH_WINE wine)
if(SEEDFLASH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SEEDFLASH_WINE})
endif()
