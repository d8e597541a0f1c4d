# The reference SHA-1 collision detection sources, as Debian installs them with
# librust-sha1collisiondetection-dev. They are compiled from their installed location into a
# static library; nothing is copied into this repository. Provides Sha1dc::sha1dc and
# SHA1DC_TEST_DIR (the package's test vectors).
#
# On x86-64 the library holds the code twice: once for any x86-64 processor and once for
# x86-64-v3 (BMI2's rotate and and-not instructions make the compression function noticeably
# faster), the second under other names (vorlan_sha1dc_v3_init, vorlan_sha1dc_v3_update,
# vorlan_sha1dc_v3_final); SHA1DC_X86_64_V3 is then ON, and the user picks one at run time.
file(GLOB _sha1dc_candidates LIST_DIRECTORIES true
     "/usr/share/cargo/registry/sha1collisiondetection-*")
list(SORT _sha1dc_candidates ORDER DESCENDING)
find_path(SHA1DC_ROOT NAMES lib/sha1.c lib/ubc_check.c PATHS ${_sha1dc_candidates} NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sha1dc REQUIRED_VARS SHA1DC_ROOT)
if(Sha1dc_FOUND AND NOT TARGET Sha1dc::sha1dc)
  set(_sha1dc_sources "${SHA1DC_ROOT}/lib/sha1.c" "${SHA1DC_ROOT}/lib/ubc_check.c")
  add_library(vorlan_sha1dc STATIC ${_sha1dc_sources})
  target_include_directories(vorlan_sha1dc SYSTEM PUBLIC "${SHA1DC_ROOT}/lib")
  set_target_properties(vorlan_sha1dc PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(vorlan_sha1dc PRIVATE -w)
  # The code reads each 64-byte block as sixteen 32-bit words. On x86-64 it loads them straight
  # from the caller's bytes, wherever they lie; the undefined-behaviour sanitizer reports such
  # misaligned loads, so sanitized builds copy each block to an aligned buffer first.
  if(CMAKE_C_FLAGS MATCHES "-fsanitize")
    set(_sha1dc_defs SHA1DC_FORCE_ALIGNED_ACCESS)
  else()
    set(_sha1dc_defs "")
  endif()
  target_compile_definitions(vorlan_sha1dc PRIVATE ${_sha1dc_defs})

  set(SHA1DC_X86_64_V3 OFF)
  include(CheckCCompilerFlag)
  check_c_compiler_flag(-march=x86-64-v3 SHA1DC_HAVE_X86_64_V3)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND SHA1DC_HAVE_X86_64_V3)
    add_library(vorlan_sha1dc_v3 OBJECT ${_sha1dc_sources})
    target_include_directories(vorlan_sha1dc_v3 SYSTEM PRIVATE "${SHA1DC_ROOT}/lib")
    set_target_properties(vorlan_sha1dc_v3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(vorlan_sha1dc_v3 PRIVATE -w -march=x86-64-v3)
    # Every external name of the second copy is renamed, so both link into one program.
    target_compile_definitions(
      vorlan_sha1dc_v3
      PRIVATE ${_sha1dc_defs}
              SHA1DCInit=vorlan_sha1dc_v3_init
              SHA1DCUpdate=vorlan_sha1dc_v3_update
              SHA1DCFinal=vorlan_sha1dc_v3_final
              SHA1DCSetSafeHash=vorlan_sha1dc_v3_set_safe_hash
              SHA1DCSetUseUBC=vorlan_sha1dc_v3_set_use_ubc
              SHA1DCSetUseDetectColl=vorlan_sha1dc_v3_set_use_detect_coll
              SHA1DCSetDetectReducedRoundCollision=vorlan_sha1dc_v3_set_detect_reduced_round
              SHA1DCSetCallback=vorlan_sha1dc_v3_set_callback
              sha1_compression_states=vorlan_sha1dc_v3_compression_states
              ubc_check=vorlan_sha1dc_v3_ubc_check
              sha1_dvs=vorlan_sha1dc_v3_dvs)
    target_sources(vorlan_sha1dc PRIVATE $<TARGET_OBJECTS:vorlan_sha1dc_v3>)
    set(SHA1DC_X86_64_V3 ON)
  endif()
  add_library(Sha1dc::sha1dc ALIAS vorlan_sha1dc)
  set(SHA1DC_TEST_DIR "${SHA1DC_ROOT}/test" CACHE PATH "SHA-1 collision test vectors")
endif()
