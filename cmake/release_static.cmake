# Dependencies of the release installer: static libcurl (built by release/build), the static
# OpenSSL, nghttp2 and zlib of the -dev packages, static libstdc++; glibc and libgcc_s stay
# shared and come from ORVEX_RELEASE_SYSROOT, so the binary asks for no newer glibc symbol.
if(NOT EXISTS "${ORVEX_RELEASE_CURL_DIR}/lib/libcurl.a" OR NOT IS_DIRECTORY "${ORVEX_RELEASE_SYSROOT}/usr/lib/x86_64-linux-gnu")
  message(FATAL_ERROR "ORVEX_RELEASE_STATIC needs ORVEX_RELEASE_CURL_DIR and ORVEX_RELEASE_SYSROOT (use release/build)")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_library(ORVEX_NGHTTP2_STATIC NAMES libnghttp2.a REQUIRED)

add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_include_directories(PkgConfig::CURL INTERFACE "${ORVEX_RELEASE_CURL_DIR}/include")
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE "${ORVEX_RELEASE_CURL_DIR}/lib/libcurl.a" "${ORVEX_NGHTTP2_STATIC}"
                      OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})

# Objects keep their own sections so that the linker drops what nothing calls.
add_compile_options(-ffunction-sections -fdata-sections)
# Source paths in the binary (assertion texts) do not depend on where the checkout lies, so
# the same commit builds the same file anywhere.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
set(sysroot_lib "${ORVEX_RELEASE_SYSROOT}/usr/lib/x86_64-linux-gnu")
add_link_options(--sysroot=${ORVEX_RELEASE_SYSROOT} -B${sysroot_lib}/ -L${sysroot_lib}
                 -L${ORVEX_RELEASE_SYSROOT}/lib/x86_64-linux-gnu -static-libstdc++ -Wl,--gc-sections
                 # glibc 2.31 keeps the threads in libpthread (from 2.34 on they are in libc).
                 -pthread)

# What glibc 2.31 lacks of the functions the objects and libstdc++ call (see the file).
add_library(orvex_release_glibc_compat OBJECT ${PROJECT_SOURCE_DIR}/release/glibc_compat.c)
