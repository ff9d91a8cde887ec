# The front end's built files, compiled into the executable as Brotli bodies behind a perfect
# hash (scripts/embed_assets.mjs). When frontend/ holds a front-end project, its build
# (`npm run build`, into frontend/dist) runs first; without one, the small page committed under
# frontend/placeholder/ is embedded instead. Either way the table is regenerated whenever a file
# of the embedded directory changes, appears or disappears (the script writes a depfile).
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm)

set(FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(EMBEDDED_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(EMBEDDED_ASSET_SOURCE ${EMBEDDED_GENERATED_DIR}/embedded_asset_table.cpp)
file(MAKE_DIRECTORY ${EMBEDDED_GENERATED_DIR})

# CONFIGURE_DEPENDS: the arrival of a front-end project re-runs the configuration.
file(GLOB FRONTEND_PACKAGE CONFIGURE_DEPENDS ${FRONTEND_DIR}/package.json)
set(EMBEDDED_EXTRA_DEPENDS "")
if(FRONTEND_PACKAGE)
  if(NOT EXISTS ${FRONTEND_DIR}/node_modules)
    message(FATAL_ERROR "frontend/node_modules is missing: run scripts/bootstrap first")
  endif()
  if(NOT NPM_EXECUTABLE)
    message(FATAL_ERROR "npm is required to build the front end: run scripts/bootstrap first")
  endif()
  file(GLOB_RECURSE FRONTEND_INPUTS CONFIGURE_DEPENDS
    ${FRONTEND_DIR}/src/* ${FRONTEND_DIR}/public/* ${FRONTEND_DIR}/*.html ${FRONTEND_DIR}/*.json
    ${FRONTEND_DIR}/*.ts ${FRONTEND_DIR}/*.js ${FRONTEND_DIR}/*.mjs ${FRONTEND_DIR}/*.cjs)
  set(FRONTEND_BUILD_STAMP ${EMBEDDED_GENERATED_DIR}/frontend-build.stamp)
  add_custom_command(
    OUTPUT ${FRONTEND_BUILD_STAMP}
    COMMAND ${NPM_EXECUTABLE} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${FRONTEND_BUILD_STAMP}
    WORKING_DIRECTORY ${FRONTEND_DIR}
    DEPENDS ${FRONTEND_INPUTS}
    COMMENT "Building the front end (npm run build)"
    VERBATIM)
  set(EMBEDDED_SOURCE_DIR ${FRONTEND_DIR}/dist)
  set(EMBEDDED_EXTRA_DEPENDS ${FRONTEND_BUILD_STAMP})
else()
  set(EMBEDDED_SOURCE_DIR ${FRONTEND_DIR}/placeholder)
endif()

add_custom_command(
  OUTPUT ${EMBEDDED_ASSET_SOURCE}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed_assets.mjs
          ${EMBEDDED_SOURCE_DIR} ${EMBEDDED_ASSET_SOURCE} ${EMBEDDED_ASSET_SOURCE}.d
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/embed_assets.mjs ${EMBEDDED_EXTRA_DEPENDS}
  DEPFILE ${EMBEDDED_ASSET_SOURCE}.d
  COMMENT "Embedding the front end from ${EMBEDDED_SOURCE_DIR}"
  VERBATIM)

add_library(embedded_assets STATIC ${EMBEDDED_ASSET_SOURCE})
target_include_directories(embedded_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(embedded_assets PRIVATE -O1)
# Tests compare every embedded file with the directory it came from.
set(KESTROVA_EMBEDDED_SOURCE_DIR ${EMBEDDED_SOURCE_DIR})
target_compile_definitions(embedded_assets INTERFACE
  KESTROVA_EMBEDDED_SOURCE_DIR="${KESTROVA_EMBEDDED_SOURCE_DIR}")
