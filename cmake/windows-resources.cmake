# Windows resources of a program: the application manifest, the icon and a version resource
# whose numbers are the project's VERSION (CMakeLists.txt), the one version of the build.
set(WINDOWS_RESOURCE_DIR ${CMAKE_SOURCE_DIR}/app/win32/resources)
set(RESOURCE_PRODUCT "Platewyn USDA Nutritional Database Restructure Utility")
set(RESOURCE_COMPANY "Platewyn")
set(RESOURCE_COPYRIGHT "Copyright (C) 2026 the Platewyn USDA table restructure authors")

# add_windows_resources(target description): embeds the resources into target's .exe.
function(add_windows_resources target description)
  set(RESOURCE_NAME ${target})
  set(RESOURCE_DESCRIPTION "${description}")
  set(RESOURCE_DIR ${WINDOWS_RESOURCE_DIR})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${WINDOWS_RESOURCE_DIR}/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The .rc names the manifest and the icon by path: a change to either rebuilds it.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${WINDOWS_RESOURCE_DIR}/windows.manifest;${WINDOWS_RESOURCE_DIR}/usda6.ico")
endfunction()
