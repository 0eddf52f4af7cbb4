# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which has
# std::thread), run on this machine under wine.
#
#   cmake --preset windows      (build/windows; hex2table and GoogleTest as the preset says)
#
# scripts/windows.sh does all of it, including the host's hex2table and GoogleTest built with
# this same toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(velmar_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${velmar_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${velmar_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${velmar_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${velmar_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables that run on a bare Windows: no libstdc++, libgcc or winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CLI11 and nlohmann-json are header-only. Only their own folders are put on the include path:
# the rest of /usr/include belongs to the host's C library.
set(velmar_header_dir ${CMAKE_BINARY_DIR}/header-only-include)
foreach(velmar_header CLI/CLI.hpp nlohmann/json.hpp)
  get_filename_component(velmar_header_folder ${velmar_header} DIRECTORY)
  if(EXISTS /usr/include/${velmar_header} AND NOT EXISTS ${velmar_header_dir}/${velmar_header_folder})
    file(MAKE_DIRECTORY ${velmar_header_dir})
    file(CREATE_LINK /usr/include/${velmar_header_folder} ${velmar_header_dir}/${velmar_header_folder}
         SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${velmar_header_dir})

# Tests, and gtest_discover_tests at build time, run the .exe files under wine: headless,
# quiet, in a prefix of this build's own.
# Debian keeps wine64 in /usr/lib/wine; the mono and gecko installers are never wanted.
find_program(VELMAR_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(VELMAR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "WINEPREFIX for running tests")
if(VELMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env -u DISPLAY WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      WINEPREFIX=${VELMAR_WINEPREFIX} ${VELMAR_WINE})
endif()
