# The updater's signing key set, the build setting UPDATER_SIGNING_KEY: PEM Ed25519 public keys,
# the blocks one after the other as `cat old.pub new.pub` writes them, or as a CMake list of
# their lines (";" for each line feed). The cache keeps the set as that list: CMake cuts a cached
# value at its first line feed when it writes CMakeCache.txt, and the next configure would
# build with a broken key.

# An Ed25519 public key in PEM: its DER always starts with the same 12 bytes (the algorithm
# 1.3.101.112), which base64 writes as "MCowBQYDK2VwAyEA"; 43 characters and "=" follow.
string(REPEAT "[A-Za-z0-9+/]" 43 orvex_ed25519_key_tail)
set(orvex_ed25519_pem_block
    "-----BEGIN PUBLIC KEY-----[ \t\n]*(MCowBQYDK2VwAyEA${orvex_ed25519_key_tail}=)[ \t\n]*-----END PUBLIC KEY-----")

# Checks the set in the cache variable UPDATER_SIGNING_KEY: nothing but whole PEM blocks of
# Ed25519 public keys and white space between them. A fault stops the configuration: a key
# that cannot be read is never left out quietly. Keeps the set in the cache as its list of
# lines and sets UPDATER_SIGNING_KEY_PEM, the PEM text compiled into the installer (empty: no
# signature check).
function(orvex_check_updater_key_set)
  string(REPLACE "\r" "" text "${UPDATER_SIGNING_KEY}")
  string(REPLACE ";" "\n" text "${text}")
  string(STRIP "${text}" text)
  if(text STREQUAL "")
    set(UPDATER_SIGNING_KEY_PEM "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----" begins "${text}")
  string(REGEX MATCHALL "-----END PUBLIC KEY-----" ends "${text}")
  list(LENGTH begins begin_count)
  list(LENGTH ends end_count)
  if(NOT begin_count EQUAL end_count)
    message(FATAL_ERROR "UPDATER_SIGNING_KEY holds ${begin_count} BEGIN PUBLIC KEY and ${end_count} "
                        "END PUBLIC KEY lines: each key must be a whole PEM block")
  endif()
  if(begin_count EQUAL 0)
    message(FATAL_ERROR "UPDATER_SIGNING_KEY holds no PEM public key (no BEGIN PUBLIC KEY line)")
  endif()
  string(REGEX MATCHALL "${orvex_ed25519_pem_block}" blocks "${text}")
  string(REGEX REPLACE "${orvex_ed25519_pem_block}" "" rest "${text}")
  list(LENGTH blocks key_count)
  if(NOT key_count EQUAL begin_count)
    message(FATAL_ERROR "UPDATER_SIGNING_KEY: only ${key_count} of its ${begin_count} PEM blocks hold an "
                        "Ed25519 public key")
  endif()
  if(NOT rest MATCHES "^[ \t\n]*$")
    string(STRIP "${rest}" rest)
    string(REGEX REPLACE "\n.*" "" first_line "${rest}")
    message(FATAL_ERROR "UPDATER_SIGNING_KEY holds text outside its PEM blocks: \"${first_line}\"")
  endif()
  set(pem "")
  foreach(block IN LISTS blocks)
    string(REGEX REPLACE "^${orvex_ed25519_pem_block}$" "\\1" key "${block}")
    string(APPEND pem "-----BEGIN PUBLIC KEY-----\n${key}\n-----END PUBLIC KEY-----\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" lines "${pem}")
  string(REPLACE "\n" ";" lines "${lines}")
  set_property(CACHE UPDATER_SIGNING_KEY PROPERTY VALUE "${lines}")
  set(UPDATER_SIGNING_KEY_PEM "${pem}" PARENT_SCOPE)
endfunction()
