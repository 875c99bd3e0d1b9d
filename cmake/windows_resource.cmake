# The program's icon and version resource, compiled by the resource compiler
# of Windows builds. TARVIK_WINDOWS_RESOURCE names the configured .rc file.
enable_language(RC)
set(TARVIK_ICON_FILE ${PROJECT_SOURCE_DIR}/resources/tarvik.ico)
set(TARVIK_WINDOWS_RESOURCE ${PROJECT_BINARY_DIR}/resources/tarvik.rc)
configure_file(${PROJECT_SOURCE_DIR}/resources/tarvik.rc.in ${TARVIK_WINDOWS_RESOURCE} @ONLY)

# The program itself (Tarvik32.exe) carries it.
if(TARGET tarvik)
  target_sources(tarvik PRIVATE ${TARVIK_WINDOWS_RESOURCE})
endif()
