# The Windows program as it is handed out: `cmake --build <build> --target
# deploy` makes, in deploy/,
#   Tarvik32-<version>-win64/ (the two programs, the Qt DLLs and the plugins
#     the window loads, libarchive, the GCC runtime DLLs; everything else the
#     programs import is part of Windows),
#   Tarvik32-<version>-win64.zip of that folder, and, where NSIS's makensis
#     is installed, Tarvik32-<version>-setup.exe (resources/tarvik-setup.nsi).
# With TARVIK_SIGN_CERT and TARVIK_SIGN_KEY (and, best, TARVIK_SIGN_TIMESTAMP),
# from the cache or the environment, the programs, the installer and its
# uninstaller carry an Authenticode signature (scripts/authenticode-sign).
# Only for builds against scripts/windows-deps' libraries.
set(TARVIK_SIGN_CERT "$ENV{TARVIK_SIGN_CERT}" CACHE FILEPATH
    "Code-signing certificate (PEM, with its CA chain) for the Windows programs; empty: unsigned")
set(TARVIK_SIGN_KEY "$ENV{TARVIK_SIGN_KEY}" CACHE FILEPATH "Private key (PEM) of TARVIK_SIGN_CERT")
set(TARVIK_SIGN_TIMESTAMP "$ENV{TARVIK_SIGN_TIMESTAMP}" CACHE STRING
    "RFC 3161 timestamp service for the signatures, e.g. http://timestamp.digicert.com; empty: none")
find_program(TARVIK_MAKENSIS makensis)

set(tarvik_deploy_name Tarvik32-${PROJECT_VERSION}-win64)
set(tarvik_deploy_folder ${PROJECT_BINARY_DIR}/deploy/${tarvik_deploy_name})
set(tarvik_setup ${PROJECT_BINARY_DIR}/deploy/Tarvik32-${PROJECT_VERSION}-setup.exe)
set(tarvik_deploy_libraries Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libarchive.dll)
# Qt looks for its plugins in these folders beside the program.
set(tarvik_deploy_plugins platforms/qwindows.dll styles/qwindowsvistastyle.dll)

# Every file of the folder, by its name there.
set(tarvik_deploy_files Tarvik32.exe tarvik-cli.exe ${tarvik_deploy_libraries})
foreach(file IN LISTS TARVIK_MINGW_RUNTIME_DLLS)
  get_filename_component(name "${file}" NAME)
  list(APPEND tarvik_deploy_files ${name})
endforeach()
list(APPEND tarvik_deploy_files ${tarvik_deploy_plugins})
list(TRANSFORM tarvik_deploy_files PREPEND ${tarvik_deploy_folder}/ OUTPUT_VARIABLE tarvik_deploy_placed)

set(tarvik_deploy_copies)
foreach(plugin IN LISTS tarvik_deploy_plugins)
  get_filename_component(kind "${plugin}" DIRECTORY)
  list(APPEND tarvik_deploy_copies COMMAND ${CMAKE_COMMAND} -E make_directory ${tarvik_deploy_folder}/${kind}
       COMMAND ${CMAKE_COMMAND} -E copy ${TARVIK_MINGW_DEPS}/plugins/${plugin} ${tarvik_deploy_folder}/${kind})
endforeach()
list(TRANSFORM tarvik_deploy_libraries PREPEND ${TARVIK_MINGW_DEPS}/bin/)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deploy)

set(tarvik_sign_commands)
set(tarvik_nsis_sign)
if(TARVIK_SIGN_CERT AND TARVIK_SIGN_KEY)
  set(tarvik_sign ${PROJECT_SOURCE_DIR}/scripts/authenticode-sign --cert ${TARVIK_SIGN_CERT} --key ${TARVIK_SIGN_KEY})
  if(TARVIK_SIGN_TIMESTAMP)
    list(APPEND tarvik_sign --timestamp ${TARVIK_SIGN_TIMESTAMP})
  endif()
  set(tarvik_sign_commands COMMAND ${tarvik_sign} ${tarvik_deploy_folder}/Tarvik32.exe
                           ${tarvik_deploy_folder}/tarvik-cli.exe)
  # makensis runs it on the installer and on the uninstaller it carries.
  list(JOIN tarvik_sign "\" \"" tarvik_nsis_sign)
  set(tarvik_nsis_sign "-DSIGN=\"${tarvik_nsis_sign}\" \"%1\"")
  message(STATUS "The Windows programs are signed with ${TARVIK_SIGN_CERT}")
elseif(TARVIK_SIGN_CERT OR TARVIK_SIGN_KEY)
  message(FATAL_ERROR "Signing the Windows programs needs both TARVIK_SIGN_CERT and TARVIK_SIGN_KEY")
endif()

# The installer's lists of what it writes and what its uninstaller removes.
set(tarvik_setup_files ${PROJECT_BINARY_DIR}/deploy/setup-files.nsh)
set(install_lines)
set(remove_lines)
set(folders)
foreach(file IN LISTS tarvik_deploy_files)
  get_filename_component(folder "${file}" DIRECTORY)
  string(REPLACE "/" "\\" windows_name "${file}")
  if(folder)
    string(REPLACE "/" "\\" windows_folder "${folder}")
    list(APPEND folders ${windows_folder})
    string(APPEND install_lines "  SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
  else()
    string(APPEND install_lines "  SetOutPath \"$INSTDIR\"\n")
  endif()
  string(APPEND install_lines "  File \"${tarvik_deploy_folder}/${file}\"\n")
  string(APPEND remove_lines "  Delete \"$INSTDIR\\${windows_name}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  string(APPEND remove_lines "  RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()
file(WRITE ${tarvik_setup_files}
     "!macro TARVIK_INSTALL_FILES\n${install_lines}!macroend\n!macro TARVIK_REMOVE_FILES\n${remove_lines}!macroend\n")

set(tarvik_setup_commands)
if(TARVIK_MAKENSIS)
  set(tarvik_setup_commands
      COMMAND ${TARVIK_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION} -DFILES=${tarvik_setup_files}
              -DOUTFILE=${tarvik_setup} ${tarvik_nsis_sign} ${PROJECT_SOURCE_DIR}/resources/tarvik-setup.nsi)
else()
  message(STATUS "No makensis (Debian's nsis): the deploy target makes no installer")
endif()

add_custom_target(deploy
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarvik_deploy_folder} ${tarvik_deploy_folder}.zip ${tarvik_setup}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tarvik_deploy_folder}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvik> $<TARGET_FILE:tarvik-cli> ${tarvik_deploy_libraries}
          ${TARVIK_MINGW_RUNTIME_DLLS} ${tarvik_deploy_folder}
  ${tarvik_deploy_copies}
  # Debugging information stays in the build; the zip carries the code alone.
  COMMAND ${CMAKE_STRIP} --strip-debug ${tarvik_deploy_placed}
  ${tarvik_sign_commands}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${tarvik_deploy_name}.zip --format=zip ${tarvik_deploy_name}
  ${tarvik_setup_commands}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/deploy
  DEPENDS tarvik tarvik-cli ${PROJECT_SOURCE_DIR}/resources/tarvik-setup.nsi
  COMMENT "Portable folder, ${tarvik_deploy_name}.zip and the installer in ${PROJECT_BINARY_DIR}/deploy"
  VERBATIM)
