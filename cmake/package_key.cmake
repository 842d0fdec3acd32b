# The publisher's public key, embedded at build time into the updater: a PEM
# SubjectPublicKeyInfo of an ECDSA P-256 key with an uncompressed point, as
#   openssl pkey -in PRIVATE.pem -pubout
# and `tuvelu-release keygen` write it.

# Writes DIRECTORY/generated/package_key.h for KEY_FILE (empty: no key).
function(tuvelu_package_key_header key_file directory)
  set(TUVELU_PACKAGE_PUBLIC_KEY_PEM "")
  if(key_file)
    if(NOT EXISTS "${key_file}")
      message(FATAL_ERROR "TUVELU_PACKAGE_PUBLIC_KEY: no such file: ${key_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
    file(READ "${key_file}" text)
    string(REGEX MATCH "-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\r\n\t ]*)-----END PUBLIC KEY-----"
           block "${text}")
    string(REGEX REPLACE "[\r\n\t ]" "" body "${CMAKE_MATCH_1}")
    string(LENGTH "${body}" body_length)
    # Every P-256 public key with an uncompressed point is 91 bytes of DER
    # that begin with the same 27: its base64 is 124 characters with this
    # fixed start.
    if(NOT block OR NOT body_length EQUAL 124 OR
       NOT body MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+==$")
      message(FATAL_ERROR "TUVELU_PACKAGE_PUBLIC_KEY: ${key_file} is not a PEM public key of an "
                          "ECDSA P-256 key pair with an uncompressed point "
                          "(openssl pkey -in PRIVATE.pem -pubout writes one)")
    endif()
    set(TUVELU_PACKAGE_PUBLIC_KEY_PEM
        "-----BEGIN PUBLIC KEY-----\\n${body}\\n-----END PUBLIC KEY-----\\n")
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../programs/package_key.h.in
                 ${directory}/generated/package_key.h @ONLY)
endfunction()
