# The update key setting must be what the launcher reads as a key: the base64 of a minisign
# public key file whose key line decodes to 42 bytes, "Ed" + key id + Ed25519 key. The check runs
# the launcher's own reader (config/update_key_check.cpp over src/update_signature.cpp), built in
# the build folder when its sources changed; the caller has found libsodium as PkgConfig::SODIUM.
# A caller may name a check already built in the global property ZOVA_UPDATE_KEY_CHECK.

# Sets `out` to why `key` cannot be the update key, or to "" when the launcher reads it.
function(zova_update_key_problem key out)
  get_property(tool GLOBAL PROPERTY ZOVA_UPDATE_KEY_CHECK)
  if(NOT tool)
    set(tool ${CMAKE_BINARY_DIR}/CMakeFiles/zova_update_key_check)
    set(sources ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/update_key_check.cpp
                ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/update_signature.cpp)
    # The check an earlier configure of this build folder built serves while it is newer than its
    # sources (a file as old as the check counts as newer).
    set(stale FALSE)
    foreach(source IN LISTS sources ITEMS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/update_signature.hpp)
      if(source IS_NEWER_THAN tool)
        set(stale TRUE)
      endif()
    endforeach()
    if(stale)
      try_compile(built
        SOURCES ${sources}
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src"
        CXX_STANDARD 23
        CXX_STANDARD_REQUIRED ON
        LINK_LIBRARIES PkgConfig::SODIUM
        OUTPUT_VARIABLE log
        COPY_FILE ${tool})
      if(NOT built)
        message(FATAL_ERROR "The check of ZOVA_UPDATE_PUBKEY could not be built:\n${log}")
      endif()
    endif()
    set_property(GLOBAL PROPERTY ZOVA_UPDATE_KEY_CHECK ${tool})
  endif()
  execute_process(COMMAND ${tool} ${key} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "${text}" PARENT_SCOPE)
  endif()
endfunction()
