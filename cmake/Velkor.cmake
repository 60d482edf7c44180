# Helpers shared by every area of the tree.

option(VELKOR_UNITY_BUILD "Compile each target in batches of sources (faster clean builds)" ON)
# Sources that must stay alone in a unity build (file-local helpers that share a name with another
# file's, or a per-file log target); paths relative to the source tree.
set(VELKOR_UNITY_SKIP
  src/agent/turn_meta.cpp
  src/llm/client.cpp
  src/llm/client_factory.cpp
  src/llm/providers/anthropic.cpp
  src/llm/providers/builtin_provider.cpp
  src/llm/providers/bytedance.cpp
  src/llm/providers/custom.cpp
  src/llm/providers/deepseek.cpp
  src/llm/providers/google.cpp
  src/llm/providers/http_status.cpp
  src/llm/providers/kimi.cpp
  src/llm/providers/kimi_schema.cpp
  src/llm/providers/local.cpp
  src/llm/providers/minimax.cpp
  src/llm/providers/model_catalogue.cpp
  src/llm/providers/openai.cpp
  src/llm/providers/opencode_go.cpp
  src/llm/providers/opencode_session.cpp
  src/llm/providers/openrouter.cpp
  src/llm/providers/provider.cpp
  src/llm/providers/provider_transport.cpp
  src/llm/providers/qwen.cpp
  src/llm/providers/registry.cpp
  src/llm/providers/stepfun.cpp
  src/llm/providers/vision_bootstrap.cpp
  src/llm/providers/xai.cpp
  src/llm/providers/zhipu.cpp
  src/llm/transport.cpp
  src/llm/transports/anthropic.cpp
  src/llm/transports/chat_completions.cpp
  src/llm/transports/chat_stream.cpp
  src/llm/transports/live_call.cpp
  src/llm/transports/reply_decoder.cpp
  src/llm/transports/responses.cpp
  src/net/http_client.cpp
  src/net/proxy.cpp
  src/session/session.cpp
  src/store/embedding_index.cpp
  src/utils/log_pipeline.cpp
  tests/agent/pause_test.cpp
  tests/agent/security_gate_test.cpp
  tests/agent/stream_processing_test.cpp
  tests/agent/stream_transport_test.cpp
  tests/agent/tool_routing_test.cpp
  tests/config/model_registry_test.cpp
  tests/llm/catalogue_cache_test.cpp
  tests/llm/catalogue_lookup_test.cpp
  tests/llm/providers_auth_test.cpp
  tests/llm/providers_builtin_test.cpp
  tests/llm/providers_kimi_schema_test.cpp
  tests/llm/providers_registry_test.cpp
  tests/llm/responses_test.cpp
  tests/llm/vision_bootstrap_test.cpp
  tests/store/session_test.cpp
  tests/tools/tool_specs_test.cpp
)

function(velkor_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELKOR_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST VELKOR_UNITY_SKIP)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Warnings that apply to our own code only (third-party headers are included as SYSTEM).
set(VELKOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# GCC 12's flow analysis reports false positives inside libstdc++'s string and optional code once the
# optimiser inlines it; optimised builds keep these as warnings, the sanitizer build keeps them as errors.
list(APPEND VELKOR_WARNINGS
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow>
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)

# Heavy third-party headers that most translation units pull in; precompiled per target.
set(VELKOR_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# velkor_add_areas(<dir> [EXCLUDE names...]): add every direct subfolder holding a CMakeLists.txt.
function(velkor_add_areas dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# velkor_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [NO_PCH])
# A static library of our own code; include paths are rooted at src/, shell/ or libs/.
function(velkor_library target)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/shell ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${VELKOR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${target} PRIVATE ${VELKOR_PCH_HEADERS})
  endif()
  velkor_unity(${target})
endfunction()

# velkor_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [WHOLE_TIMEOUT seconds])
# One GoogleTest executable per area, registered with CTest test by test, and once more as `<target>.whole`
# (label `whole`), which runs every test of the binary in one process: state one test leaves behind in a
# process-wide static, or order dependence between tests, fails there and nowhere else.
function(velkor_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;WHOLE_TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VELKOR_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} velkor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE ${VELKOR_PCH_HEADERS} <gtest/gtest.h>)
  velkor_unity(${target})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  set(test_env "VELKOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELKOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ENVIRONMENT "${test_env}")
  if(NOT ARG_WHOLE_TIMEOUT)
    set(ARG_WHOLE_TIMEOUT 1500)
  endif()
  set(whole_labels whole ${ARG_LABELS})
  add_test(NAME ${target}.whole COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target}.whole PROPERTIES
    TIMEOUT ${ARG_WHOLE_TIMEOUT} LABELS "${whole_labels}" ENVIRONMENT "${test_env}")
endfunction()

# velkor_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark program, run by `make bench`.
function(velkor_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${VELKOR_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
