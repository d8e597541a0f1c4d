# The reference SHA-1 collision detection sources, as Debian installs them with
# librust-sha1collisiondetection-dev. They are compiled from their installed location into a
# static library; nothing is copied into this repository. Provides Sha1dc::sha1dc and
# SHA1DC_TEST_DIR (the package's test vectors).
file(GLOB _sha1dc_candidates LIST_DIRECTORIES true
     "/usr/share/cargo/registry/sha1collisiondetection-*")
list(SORT _sha1dc_candidates ORDER DESCENDING)
find_path(SHA1DC_ROOT NAMES lib/sha1.c lib/ubc_check.c PATHS ${_sha1dc_candidates} NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sha1dc REQUIRED_VARS SHA1DC_ROOT)
if(Sha1dc_FOUND AND NOT TARGET Sha1dc::sha1dc)
  add_library(vorlan_sha1dc STATIC "${SHA1DC_ROOT}/lib/sha1.c" "${SHA1DC_ROOT}/lib/ubc_check.c")
  target_include_directories(vorlan_sha1dc SYSTEM PUBLIC "${SHA1DC_ROOT}/lib")
  set_target_properties(vorlan_sha1dc PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(vorlan_sha1dc PRIVATE -w)
  # Copy each block to an aligned buffer instead of loading words from unaligned input.
  target_compile_definitions(vorlan_sha1dc PRIVATE SHA1DC_FORCE_ALIGNED_ACCESS)
  add_library(Sha1dc::sha1dc ALIAS vorlan_sha1dc)
  set(SHA1DC_TEST_DIR "${SHA1DC_ROOT}/test" CACHE PATH "SHA-1 collision test vectors")
endif()
