# Every third-party library the suite uses is found here, once, and given a target name. A
# subsystem links the ones it uses in its own CMakeLists.txt; nothing else searches for them.
#
#   ZLIB::ZLIB           zlib (deflate streams, CRC-32 cross-checks)
#   BZip2::BZip2         bzip2
#   CURL::libcurl        libcurl
#   OpenSSL::Crypto      libcrypto (keyed digests)
#   PkgConfig::PCRE      PCRE 8
#   PkgConfig::LUA51     Lua 5.1
#   PkgConfig::BLKID     libblkid (partition tables and labels of drives and volumes)
#   PkgConfig::HIVEX     hivex (Windows registry hive files)
#   PkgConfig::UDEV      libudev (disks that come and go)
#   PkgConfig::NTFS3G    libntfs-3g (NTFS volumes read and written in-process)
#   TinyXML::TinyXML     TinyXML 2.6 (the TiXml... API)
#   wxWidgets::wxWidgets wxWidgets 3.2, core and base
#   GTest::gtest, GTest::gmock, Threads::Threads, benchmark::benchmark (when found)
#
# A new library gets its lines and its name here.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED)
# libcrypto: the keyed digest that seals what a TRIM run's record lets a later sweep run.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET GLOBAL libpcre)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET GLOBAL lua5.1)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET GLOBAL blkid)
pkg_check_modules(HIVEX REQUIRED IMPORTED_TARGET GLOBAL hivex)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET GLOBAL libudev)

# Debian's TinyXML ships neither a pkg-config file nor a CMake package.
find_library(TINYXML_LIBRARY NAMES tinyxml REQUIRED)
find_path(TINYXML_INCLUDE_DIR NAMES tinyxml.h REQUIRED)
add_library(TinyXML::TinyXML UNKNOWN IMPORTED GLOBAL)
set_target_properties(TinyXML::TinyXML PROPERTIES
  IMPORTED_LOCATION "${TINYXML_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${TINYXML_INCLUDE_DIR}")

# This CMake's FindwxWidgets gives variables only; one imported target carries them. Its
# headers are system headers (imported targets' include folders are), so their warnings are not
# ours.
find_package(wxWidgets REQUIRED COMPONENTS core base)
add_library(wxWidgets::wxWidgets INTERFACE IMPORTED GLOBAL)
set_target_properties(wxWidgets::wxWidgets PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS "${wxWidgets_DEFINITIONS}"
  INTERFACE_LINK_LIBRARIES "${wxWidgets_LIBRARIES}")

find_package(GTest REQUIRED)
if(VELDRIN_BENCHMARKS)
  find_package(benchmark QUIET)
endif()

# libntfs-3g: NTFS volumes read and written in-process by the file copier (ntfs-3g-dev).
pkg_check_modules(NTFS3G REQUIRED IMPORTED_TARGET GLOBAL libntfs-3g)
