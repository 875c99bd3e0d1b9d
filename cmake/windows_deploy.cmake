# The portable Windows program: `cmake --build <build> --target deploy` makes
# deploy/Tarvik32-<version>-win64/ (the two programs, the Qt DLLs and the
# plugins the window loads, libarchive, the GCC runtime DLLs) and
# Tarvik32-<version>-win64.zip of it. Everything else the programs import is
# part of Windows. Only for builds against scripts/windows-deps' libraries.
set(tarvik_deploy_name Tarvik32-${PROJECT_VERSION}-win64)
set(tarvik_deploy_folder ${PROJECT_BINARY_DIR}/deploy/${tarvik_deploy_name})
set(tarvik_deploy_libraries Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libarchive.dll)
# Qt looks for its plugins in these folders beside the program.
set(tarvik_deploy_plugins platforms/qwindows.dll styles/qwindowsvistastyle.dll)

set(tarvik_deploy_copies)
set(tarvik_deploy_placed ${tarvik_deploy_folder}/Tarvik32.exe ${tarvik_deploy_folder}/tarvik-cli.exe)
foreach(file IN LISTS tarvik_deploy_libraries TARVIK_MINGW_RUNTIME_DLLS)
  get_filename_component(name "${file}" NAME)
  list(APPEND tarvik_deploy_placed ${tarvik_deploy_folder}/${name})
endforeach()
foreach(plugin IN LISTS tarvik_deploy_plugins)
  get_filename_component(kind "${plugin}" DIRECTORY)
  list(APPEND tarvik_deploy_copies COMMAND ${CMAKE_COMMAND} -E make_directory ${tarvik_deploy_folder}/${kind}
       COMMAND ${CMAKE_COMMAND} -E copy ${TARVIK_MINGW_DEPS}/plugins/${plugin} ${tarvik_deploy_folder}/${kind})
  list(APPEND tarvik_deploy_placed ${tarvik_deploy_folder}/${plugin})
endforeach()
list(TRANSFORM tarvik_deploy_libraries PREPEND ${TARVIK_MINGW_DEPS}/bin/)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deploy)

add_custom_target(deploy
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarvik_deploy_folder} ${tarvik_deploy_folder}.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tarvik_deploy_folder}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvik> $<TARGET_FILE:tarvik-cli> ${tarvik_deploy_libraries}
          ${TARVIK_MINGW_RUNTIME_DLLS} ${tarvik_deploy_folder}
  ${tarvik_deploy_copies}
  # Debugging information stays in the build; the zip carries the code alone.
  COMMAND ${CMAKE_STRIP} --strip-debug ${tarvik_deploy_placed}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${tarvik_deploy_name}.zip --format=zip ${tarvik_deploy_name}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/deploy
  DEPENDS tarvik tarvik-cli
  COMMENT "Portable folder and ${tarvik_deploy_name}.zip in ${PROJECT_BINARY_DIR}/deploy"
  VERBATIM)
