# The shipped programs. Call tavro_ship(<target> DESCRIPTION <text> [COMMON_CONTROLS]) for each, then
# tavro_ship_finish() once. A shipped program gets:
#   - a VERSIONINFO resource from the project's version (cmake/VersionInfo.rc.in),
#   - its manifest (cmake/Program.manifest.in) with the same version: asInvoker, Windows 10 and 11,
#     per-monitor DPI, and with COMMON_CONTROLS version 6 of the common controls (for dialogs),
#   - ProductVersion.h on its include path (for --version),
#   - the terminal-server-aware flag (it runs once per log-on session),
#   - in release builds its debug information moved into build/symbols (MinGW: <file>.debug with
#     a debug link in the stripped program; MSVC: the PDB),
#   - an install() rule: cmake --install puts exactly the files that the MSI installs.
set(TAVRO_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

if(PROJECT_VERSION_TWEAK)
  set(TAVRO_VERSION_BUILD ${PROJECT_VERSION_TWEAK})
else()
  set(TAVRO_VERSION_BUILD 0)
endif()
# Windows Installer compares three fields; anything below this one is replaced by a major upgrade.
math(EXPR TAVRO_NEXT_PATCH "${PROJECT_VERSION_PATCH} + 1")
set(TAVRO_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${TAVRO_NEXT_PATCH}")
set(TAVRO_PACKAGE_TITLE "${TAVRO_PRODUCT} background programs")

configure_file(${TAVRO_CMAKE_DIR}/ProductVersion.h.in ${CMAKE_BINARY_DIR}/generated/ProductVersion.h @ONLY)
add_library(tavro_version INTERFACE)
target_include_directories(tavro_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# cmake --install without --prefix puts the programs where the MSI does.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "C:/Program Files/${TAVRO_PRODUCT}/${PROJECT_NAME}" CACHE PATH
      "Install folder of the shipped programs" FORCE)
endif()

function(tavro_ship target)
  cmake_parse_arguments(ARG "COMMON_CONTROLS" "DESCRIPTION" "" ${ARGN})
  if(NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "tavro_ship(${target}): DESCRIPTION is required")
  endif()
  set(TAVRO_FILE_DESCRIPTION "${ARG_DESCRIPTION}")
  set(TAVRO_INTERNAL_NAME "${target}")
  set(TAVRO_ORIGINAL_FILENAME "${target}.exe")
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}-version.rc)
  configure_file(${TAVRO_CMAKE_DIR}/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})

  set(TAVRO_MANIFEST_VERSION
      "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${TAVRO_VERSION_BUILD}")
  set(TAVRO_MANIFEST_DEPENDENCIES "")
  if(ARG_COMMON_CONTROLS)
    string(CONCAT TAVRO_MANIFEST_DEPENDENCIES
      "  <dependency>\n"
      "    <dependentAssembly>\n"
      "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
      "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
      "    </dependentAssembly>\n"
      "  </dependency>\n")
  endif()
  set(manifest ${CMAKE_BINARY_DIR}/generated/${target}.manifest)
  configure_file(${TAVRO_CMAKE_DIR}/Program.manifest.in ${manifest} @ONLY)
  set(manifest_rc ${CMAKE_BINARY_DIR}/generated/${target}-manifest.rc)
  file(WRITE ${manifest_rc}.in "#include <windows.h>\n1 RT_MANIFEST \"${target}.manifest\"\n")
  configure_file(${manifest_rc}.in ${manifest_rc} COPYONLY)
  target_sources(${target} PRIVATE ${manifest_rc})
  # The resource compiler reads the manifest itself; without this a new version leaves a stale program.
  set_source_files_properties(${manifest_rc} PROPERTIES OBJECT_DEPENDS ${manifest})
  target_link_libraries(${target} PRIVATE tavro_version)

  if(MSVC)
    target_link_options(${target} PRIVATE /TSAWARE)
    set_target_properties(${target} PROPERTIES PDB_OUTPUT_DIRECTORY ${TAVRO_SYMBOLS_DIR})
  else()
    target_link_options(${target} PRIVATE -Wl,--tsaware)
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
      set(debug ${TAVRO_SYMBOLS_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
      # The debug link records the file name and a checksum; gdb finds the file with
      # "set debug-file-directory" or when it is copied next to the program.
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVRO_SYMBOLS_DIR}
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
        COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
        COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
        VERBATIM)
    endif()
  endif()

  install(TARGETS ${target} RUNTIME DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY TAVRO_SHIPPED_TARGETS ${target})
endfunction()

# build/package.env: what scripts/package.sh needs, in shell syntax. The license and the third-party
# notices ship beside the programs (build/bin, the installer, cmake --install).
function(tavro_ship_finish)
  set(docs LICENSE.txt THIRD-PARTY-NOTICES.txt)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/LICENSE.txt COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/THIRD-PARTY-NOTICES.txt
                 COPYONLY)
  foreach(doc IN LISTS docs)
    install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${doc} DESTINATION .)
  endforeach()
  list(JOIN docs " " docs)
  get_property(targets GLOBAL PROPERTY TAVRO_SHIPPED_TARGETS)
  set(files "")
  foreach(target IN LISTS targets)
    list(APPEND files "$<TARGET_FILE_NAME:${target}>")
  endforeach()
  list(JOIN files " " files)
  # make package builds only these.
  add_custom_target(tavro_shipped)
  add_dependencies(tavro_shipped ${targets})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package.env CONTENT
"TAVRO_NAME='${PROJECT_NAME}'
TAVRO_VERSION='${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}'
TAVRO_NEXT_VERSION='${TAVRO_NEXT_VERSION}'
TAVRO_PACKAGE_TITLE='${TAVRO_PACKAGE_TITLE}'
TAVRO_MANUFACTURER='${TAVRO_COMPANY}'
TAVRO_UPGRADE_CODE='${TAVRO_UPGRADE_CODE}'
TAVRO_FILE_VERSION='${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${TAVRO_VERSION_BUILD}'
TAVRO_CONTACT='${TAVRO_CONTACT}'
TAVRO_HELP_LINK='${TAVRO_HELP_LINK}'
TAVRO_ABOUT_LINK='${TAVRO_ABOUT_LINK}'
TAVRO_ICON='${PROJECT_SOURCE_DIR}/agent/res/tavRoCertProp.ico'
TAVRO_SHIPPED='${files}'
TAVRO_SHIPPED_DOCS='${docs}'
")
endfunction()
