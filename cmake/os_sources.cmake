# Per-OS implementations live beside their OS-free header as NAME_win.cpp
# (Windows) and NAME_posix.cpp (everywhere else); this adds the right one of
# each named unit to a target.
function(tarvik_os_sources target)
  if(WIN32)
    set(suffix win)
  else()
    set(suffix posix)
  endif()
  foreach(unit IN LISTS ARGN)
    target_sources(${target} PRIVATE ${unit}_${suffix}.cpp)
  endforeach()
endfunction()
