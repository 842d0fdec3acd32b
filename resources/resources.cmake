# Resources of the Windows executable: manifest, icon group, version
# information. Included by the top-level CMakeLists.txt for Windows builds; sets
# TUVELU_RESOURCE_SCRIPT to the .rc file to compile into the executable.

set(TUVELU_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TUVELU_RESOURCES_OUT ${CMAKE_BINARY_DIR}/generated/resources)
file(MAKE_DIRECTORY ${TUVELU_RESOURCES_OUT})

# Common controls 6 are loaded only when the manifest names the build's own
# architecture.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TUVELU_MANIFEST_ARCH amd64)
else()
  set(TUVELU_MANIFEST_ARCH x86)
endif()

set(TUVELU_MANIFEST_FILE ${TUVELU_RESOURCES_OUT}/tuvelu.manifest)
set(TUVELU_ICON_FILE ${TUVELU_RESOURCES_OUT}/tuvelu.ico)
set(TUVELU_RESOURCE_SCRIPT ${TUVELU_RESOURCES_OUT}/tuvelu.rc)

configure_file(${TUVELU_RESOURCES_DIR}/tuvelu.manifest.in ${TUVELU_MANIFEST_FILE} @ONLY)
configure_file(${TUVELU_RESOURCES_DIR}/tuvelu.rc.in ${TUVELU_RESOURCE_SCRIPT} @ONLY)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${TUVELU_ICON_FILE}
  COMMAND Python3::Interpreter ${TUVELU_RESOURCES_DIR}/make_icon.py ${TUVELU_ICON_FILE}
  DEPENDS ${TUVELU_RESOURCES_DIR}/make_icon.py
  COMMENT "Drawing the program icon"
  VERBATIM)
add_custom_target(tuvelu_icon DEPENDS ${TUVELU_ICON_FILE})

set_source_files_properties(${TUVELU_RESOURCE_SCRIPT} PROPERTIES
  OBJECT_DEPENDS "${TUVELU_ICON_FILE};${TUVELU_MANIFEST_FILE};${TUVELU_RESOURCES_DIR}/resource_ids.h")
