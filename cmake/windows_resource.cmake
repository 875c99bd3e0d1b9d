# The programs' icon, version resource and application manifest, compiled by
# the resource compiler of Windows builds. TARVIK_WINDOWS_RESOURCE names the
# window program's configured version .rc file (a test reads it back).
enable_language(RC)
set(TARVIK_ICON_FILE ${PROJECT_SOURCE_DIR}/resources/tarvik.ico)
set(tarvik_resource_folder ${PROJECT_BINARY_DIR}/resources)

# The icon and the version resource, with `internal_name`, as the .rc file `file`.
function(tarvik_version_resource file internal_name)
  set(TARVIK_INTERNAL_NAME ${internal_name})
  configure_file(${PROJECT_SOURCE_DIR}/resources/tarvik.rc.in ${file} @ONLY)
endfunction()

# Gives `target` (file name `program_file`) a manifest asking for `execution_level`.
function(tarvik_manifest target program_file internal_name execution_level)
  set(TARVIK_PROGRAM_FILE ${program_file})
  set(TARVIK_INTERNAL_NAME ${internal_name})
  set(TARVIK_EXECUTION_LEVEL ${execution_level})
  set(TARVIK_MANIFEST_FILE ${tarvik_resource_folder}/${target}.manifest)
  set(rc ${tarvik_resource_folder}/${target}-manifest.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/tarvik.manifest.in ${TARVIK_MANIFEST_FILE} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/resources/manifest.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The resource compiler's dependency scan does not see the manifest it reads.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${TARVIK_MANIFEST_FILE})
endfunction()

set(TARVIK_WINDOWS_RESOURCE ${tarvik_resource_folder}/tarvik.rc)
tarvik_version_resource(${TARVIK_WINDOWS_RESOURCE} ${TARVIK_INTERNAL_NAME})

# The window asks for the highest rights its user has: an administrator is
# asked once to elevate, since products installed per machine (Program Files)
# can only be replaced so, and a standard user still upgrades what is theirs.
# The command line runs with the rights it is started with: it is run from
# scripts and the Task Scheduler, where an elevation prompt would open a
# console of its own (its output and exit status lost to the caller) or fail
# unattended; a task that needs the rights asks for them (schtasks /rl highest).
if(TARGET tarvik)
  target_sources(tarvik PRIVATE ${TARVIK_WINDOWS_RESOURCE})
  tarvik_manifest(tarvik Tarvik32.exe ${TARVIK_INTERNAL_NAME} highestAvailable)
  tarvik_version_resource(${tarvik_resource_folder}/tarvik-cli.rc tarvik-cli)
  target_sources(tarvik-cli PRIVATE ${tarvik_resource_folder}/tarvik-cli.rc)
  tarvik_manifest(tarvik-cli tarvik-cli.exe tarvik-cli asInvoker)
endif()
