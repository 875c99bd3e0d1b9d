# Cross build of the whole program, Qt layers included, for 64-bit Windows,
# against the Qt, libcurl and libarchive that scripts/windows-deps builds:
#   scripts/windows-deps
#   cmake -S . -B build/windows-qt -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-qt.cmake
# The libraries' folder: -DTARVIK_MINGW_DEPS=DIR, else $TARVIK_MINGW_CACHE,
# else the one scripts/windows-deps keeps for the installed versions.
#
# Unlike mingw-w64-x86_64.cmake (the Qt-free build), programs here use the
# GCC runtime as DLLs, the same copy the Qt DLLs use; TARVIK_MINGW_RUNTIME_DLLS
# names the three files that must travel with them.
if(NOT TARVIK_MINGW_DEPS)
  if(DEFINED ENV{TARVIK_MINGW_CACHE})
    set(TARVIK_MINGW_DEPS "$ENV{TARVIK_MINGW_CACHE}")
  else()
    execute_process(
      COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps" --print-prefix
      OUTPUT_VARIABLE TARVIK_MINGW_DEPS
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
if(NOT EXISTS "${TARVIK_MINGW_DEPS}/.tarvik-deps-complete")
  message(FATAL_ERROR "No complete build of the Windows libraries in ${TARVIK_MINGW_DEPS}: run scripts/windows-deps")
endif()
# try_compile projects read this file again; they get the folder handed on.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVIK_MINGW_DEPS)

# The compilers and search roots the libraries themselves were built with.
include("${TARVIK_MINGW_DEPS}/share/tarvik/toolchain.cmake")
list(APPEND CMAKE_PREFIX_PATH "${TARVIK_MINGW_DEPS}")
# Qt's build tools (moc, rcc, uic) are the build machine's Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

set(TARVIK_MINGW_RUNTIME_DLLS)
foreach(tarvik_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(
    COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${tarvik_dll}
    OUTPUT_VARIABLE tarvik_dll_path
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(tarvik_dll_path "${tarvik_dll_path}" REALPATH)
  list(APPEND TARVIK_MINGW_RUNTIME_DLLS "${tarvik_dll_path}")
endforeach()
unset(tarvik_dll)
unset(tarvik_dll_path)
