# The embedded frontend: the Vite build of frontend/ (from its lock file) turned into a Brotli asset table
# by velkor_asset_gen, linked as the library velkor_frontend_assets.
#
# velkor_frontend_assets(GENERATOR <tool target>)

function(velkor_frontend_assets)
  cmake_parse_arguments(ARG "" "GENERATOR" "" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/frontend)
  set(dist ${PROJECT_BINARY_DIR}/frontend/dist)
  set(stamp ${PROJECT_BINARY_DIR}/frontend/dist.stamp)
  set(stem ${PROJECT_BINARY_DIR}/generated/frontend_assets)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${src}/src/* ${src}/public/*)
  list(APPEND inputs ${src}/index.html ${src}/hud.html ${src}/splash.html ${src}/package.json ${src}/package-lock.json
       ${src}/tsconfig.json ${src}/vite.config.ts ${src}/build.sh)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND bash ${src}/build.sh ${dist}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs}
    COMMENT "Building the frontend"
    VERBATIM)
  add_custom_command(
    OUTPUT ${stem}.cpp ${stem}.S ${stem}.bin
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${ARG_GENERATOR}> ${dist} ${stem}
    DEPENDS ${stamp} ${ARG_GENERATOR}
    COMMENT "Packing the frontend into the asset table"
    VERBATIM)
  # Assembled by the C compiler, as cmake/VelkorEmbed.cmake does, so no target needs the ASM language. The
  # blob comes in through .incbin, behind the compiler's dependency scan, hence its explicit DEPENDS.
  add_custom_command(
    OUTPUT ${stem}.o
    COMMAND ${CMAKE_C_COMPILER} -c ${stem}.S -o ${stem}.o
    DEPENDS ${stem}.S ${stem}.bin
    VERBATIM)
  add_library(velkor_frontend_assets STATIC ${stem}.cpp ${stem}.o)
  target_include_directories(velkor_frontend_assets PRIVATE ${PROJECT_SOURCE_DIR}/shell ${PROJECT_SOURCE_DIR}/src)
endfunction()
