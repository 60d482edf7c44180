# The embedded frontend: the Vite build of frontend/ (from its lock file) turned into a Brotli asset table
# by velkor_asset_gen, linked as the library velkor_frontend_assets. Before the pages are checked and bundled,
# velkor_command_types_gen writes their command and event types from the native declarations into
# frontend/src/generated/ (not committed; the pages' own checks in tests/frontend read them too).
#
# velkor_frontend_assets(GENERATOR <tool target> TYPES_GENERATOR <tool target>)

function(velkor_frontend_assets)
  cmake_parse_arguments(ARG "" "GENERATOR;TYPES_GENERATOR" "" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/frontend)
  set(dist ${PROJECT_BINARY_DIR}/frontend/dist)
  set(stamp ${PROJECT_BINARY_DIR}/frontend/dist.stamp)
  set(stem ${PROJECT_BINARY_DIR}/generated/frontend_assets)
  set(types_dir ${src}/src/generated)
  set(types_stamp ${PROJECT_BINARY_DIR}/frontend/types.stamp)
  add_custom_command(
    OUTPUT ${types_stamp}
    BYPRODUCTS ${types_dir}/commands.gen.ts ${types_dir}/events.gen.ts ${types_dir}/commands.gen.json
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${ARG_TYPES_GENERATOR}> ${types_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${types_stamp}
    DEPENDS ${ARG_TYPES_GENERATOR}
    COMMENT "Writing the pages' command and event types"
    VERBATIM)
  add_custom_target(velkor_frontend_types ALL DEPENDS ${types_stamp})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${src}/src/* ${src}/public/* ${src}/scripts/*)
  list(APPEND inputs ${src}/index.html ${src}/hud.html ${src}/splash.html ${src}/capture_overlay.html ${src}/mobile.html ${src}/package.json ${src}/package-lock.json
       ${src}/tsconfig.json ${src}/vite.config.ts ${src}/build.sh)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env VELKOR_TSC_CACHE=${PROJECT_BINARY_DIR}/frontend/tsc bash ${src}/build.sh ${dist}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${types_stamp}
    COMMENT "Building the frontend"
    VERBATIM)
  # Brotli at its highest quality takes seconds: the table is kept in the step cache, keyed by the bundle and
  # the generator's sources and libraries.
  get_target_property(generator_sources ${ARG_GENERATOR} SOURCES)
  get_target_property(generator_dir ${ARG_GENERATOR} SOURCE_DIR)
  set(generator_inputs ${PROJECT_SOURCE_DIR}/shell/src/window/csp_hash.hpp)
  foreach(source IN LISTS generator_sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${generator_dir})
    list(APPEND generator_inputs ${source})
  endforeach()
  velkor_cached_step(frontend_assets
    OUTPUTS ${stem}.cpp ${stem}.S ${stem}.bin
    INPUTS ${dist}/ ${generator_inputs}
    KEY "brotli ${brotli_libbrotlienc_VERSION} sodium ${sodium_VERSION}"
    DEPENDS ${stamp} ${ARG_GENERATOR}
    COMMENT "Packing the frontend into the asset table"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${ARG_GENERATOR}> ${dist} ${stem})
  # Assembled by the C compiler, as cmake/VelkorEmbed.cmake does, so no target needs the ASM language. The
  # blob comes in through .incbin, by its name in the folder given to the assembler, behind the compiler's
  # dependency scan, hence its explicit DEPENDS.
  get_filename_component(stem_dir ${stem} DIRECTORY)
  add_custom_command(
    OUTPUT ${stem}.o
    COMMAND ${CMAKE_C_COMPILER} -c ${stem}.S -Wa,-I,${stem_dir} -o ${stem}.o
    DEPENDS ${stem}.S ${stem}.bin
    VERBATIM)
  add_library(velkor_frontend_assets STATIC ${stem}.cpp ${stem}.o)
  target_include_directories(velkor_frontend_assets PRIVATE ${PROJECT_SOURCE_DIR}/shell ${PROJECT_SOURCE_DIR}/src)
endfunction()
