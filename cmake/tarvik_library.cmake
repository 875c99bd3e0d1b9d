# One of the project's libraries, declared in one call:
#
#   tarvik_library(NAME [IF <condition>...]
#                  [SOURCES <file>...]        compiled on every system
#                  [OS_SOURCES <unit>...]     UNIT_posix.cpp or UNIT_win.cpp (tarvik_os_sources)
#                  [POSIX_SOURCES <file>...]  compiled everywhere but on Windows
#                  [PUBLIC <lib>...]          what its headers need, passed on to its users
#                  [PRIVATE <lib>...]         what its sources alone need
#                  [WIN_PRIVATE <lib>...]     the Windows system libraries its sources call
#                  [POSIX_PRIVATE <lib>...])  the same outside Windows
#
# A static library whose headers are included from the source tree's root
# ("common/text.h"), the same root for every library, and which takes the
# language level and the warnings of tarvik_options. With IF, the library is
# declared only where the condition (as if() reads it) holds.
function(tarvik_library name)
  cmake_parse_arguments(ARG "" "" "IF;SOURCES;OS_SOURCES;POSIX_SOURCES;PUBLIC;PRIVATE;WIN_PRIVATE;POSIX_PRIVATE"
                        ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvik_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED ARG_IF AND NOT (${ARG_IF}))
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  tarvik_os_sources(${name} ${ARG_OS_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC tarvik_options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(WIN32)
    target_link_libraries(${name} PRIVATE ${ARG_WIN_PRIVATE})
  else()
    if(ARG_POSIX_SOURCES)
      target_sources(${name} PRIVATE ${ARG_POSIX_SOURCES})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_POSIX_PRIVATE})
  endif()
endfunction()
