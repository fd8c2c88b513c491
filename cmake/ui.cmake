# The page: built by Vite from ui/, then compiled into the app as byte arrays.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TAVLO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TAVLO_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE TAVLO_UI_INPUTS CONFIGURE_DEPENDS
  ${TAVLO_UI_DIR}/src/* ${TAVLO_UI_DIR}/index.html ${TAVLO_UI_DIR}/vite.config.ts
  ${TAVLO_UI_DIR}/package.json ${TAVLO_UI_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${TAVLO_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env
    TAVLO_SERVICE_ORIGIN=${TAVLO_SERVICE_ORIGIN}
    TAVLO_AUTH_URL=${TAVLO_AUTH_URL}
    TAVLO_AUTH_PUBLISHABLE_KEY=${TAVLO_AUTH_PUBLISHABLE_KEY}
    TAVLO_UI_OUT_DIR=${TAVLO_UI_DIST}
    npm run --silent build -- --logLevel warn
  WORKING_DIRECTORY ${TAVLO_UI_DIR}
  DEPENDS ${TAVLO_UI_INPUTS}
  COMMENT "Building the page with Vite"
  VERBATIM)

add_custom_command(
  OUTPUT ${TAVLO_GENERATED_DIR}/embedded_assets.cpp
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/shell/embed_assets.py ${TAVLO_UI_DIST} ${TAVLO_GENERATED_DIR}/embedded_assets.cpp
  DEPENDS ${TAVLO_UI_DIST}/index.html ${CMAKE_SOURCE_DIR}/shell/embed_assets.py
  COMMENT "Embedding the page assets"
  VERBATIM)

file(GLOB TAVLO_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shell/gtk/*.cpp)
add_executable(tavlo ${TAVLO_GTK_SOURCES} ${TAVLO_GENERATED_DIR}/embedded_assets.cpp)
target_link_libraries(tavlo PRIVATE tavlo_core PkgConfig::WEBKIT)
target_compile_options(tavlo PRIVATE ${TAVLO_WARNINGS})
set_source_files_properties(${TAVLO_GENERATED_DIR}/embedded_assets.cpp PROPERTIES COMPILE_OPTIONS "-w")

# Peer of the start-up and memory benchmark.
add_executable(bare_webview ${CMAKE_SOURCE_DIR}/bench/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::WEBKIT)

# File-drag source for the end-to-end tests.
add_executable(e2e_drag_source ${CMAKE_SOURCE_DIR}/e2e/drag_source.cpp)
target_link_libraries(e2e_drag_source PRIVATE PkgConfig::WEBKIT)
