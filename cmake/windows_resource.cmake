# The program's icon and version resource, compiled by the resource compiler
# of Windows builds. TARVIK_WINDOWS_RESOURCE names the configured .rc file.
enable_language(RC)
set(TARVIK_ICON_FILE ${PROJECT_SOURCE_DIR}/resources/tarvik.ico)
set(TARVIK_WINDOWS_RESOURCE ${PROJECT_BINARY_DIR}/resources/tarvik.rc)
configure_file(${PROJECT_SOURCE_DIR}/resources/tarvik.rc.in ${TARVIK_WINDOWS_RESOURCE} @ONLY)

# The program itself: a window program (no console) carrying the resource.
if(TARGET Tarvik32)
  target_sources(Tarvik32 PRIVATE ${TARVIK_WINDOWS_RESOURCE})
  set_target_properties(Tarvik32 PROPERTIES WIN32_EXECUTABLE ON)
endif()
