# Third-party libraries, all from Debian packages (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)

# BLAKE3: the official C sources shipped by librust-blake3-dev, built here with the x86-64 assembly.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_SOURCE_DIR)
if(NOT BLAKE3_SOURCE_DIR OR NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_options(blake3 PRIVATE -w)
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Everything our libraries may call. Static linking keeps only what is used. fmt's compiled part
# is built once in src/commons/fmt_impl.cpp, so neither its shared library nor its header-only
# mode (which compiles the formatting core into every translation unit) is used.
add_library(trovane_third_party INTERFACE)
target_link_libraries(trovane_third_party INTERFACE
  Threads::Threads Boost::headers OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json CLI11::CLI11 ICU::uc ICU::i18n
  PkgConfig::SODIUM PkgConfig::LMDB blake3)
# Asio and Beast are compiled once (src/runtime/asio_impl.cpp), not in every translation unit.
target_compile_definitions(trovane_third_party INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
