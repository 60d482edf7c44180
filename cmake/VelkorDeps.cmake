# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)

find_package(tomlplusplus REQUIRED)
find_package(date REQUIRED)
find_package(utf8cpp REQUIRED)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(uuid REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)

# Header-only libraries without a CMake package of their own.
find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
add_library(velkor_hnswlib INTERFACE)
target_include_directories(velkor_hnswlib SYSTEM INTERFACE ${HNSWLIB_INCLUDE_DIR})

add_library(velkor_boost INTERFACE)
target_link_libraries(velkor_boost INTERFACE Boost::headers Threads::Threads)
# Asio's and Beast's compiled code (the reactor, the scheduler, sockets, TLS, Beast's parser, fields, zlib and
# hashes) is built once, in velkor_utils (boost_*_sources.cpp); every other unit reads their headers as
# declarations instead of compiling that code again.
target_compile_definitions(velkor_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
                                                  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
