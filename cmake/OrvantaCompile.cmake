# Compile settings for the system's own code.
#
# Exact numeric results are tested, so floating-point contraction (fused
# multiply-add) is off everywhere: a result must not depend on whether the
# compiler chose to fuse.
add_compile_options(-ffp-contract=off)

if(ORVANTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer over the whole tree. GCC warns (-Wtsan, an error under
# -Werror) that it does not instrument std::atomic_thread_fence, which
# Boost.Asio uses; the fence is covered by the atomics around it.
if(ORVANTA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()

# The fuzzing configuration (clang): every library carries libFuzzer's
# coverage hooks and the address and undefined-behaviour checks; only the
# harnesses under fuzz/ link libFuzzer itself.
if(ORVANTA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/../fuzz/sanitizer_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

# orvanta_target_defaults(<target>): warnings as errors for own code.
function(orvanta_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ORVANTA_FUZZ)
    # clang only: reserved fields of the pinned shared-memory layouts are never read.
    target_compile_options(${target} PRIVATE -Wno-unused-private-field)
  endif()
endfunction()

# orvanta_add_library(<name> [SHARED|INTERFACE] SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# A module library with include/ as its public header root.
function(orvanta_add_library name)
  cmake_parse_arguments(A "INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  orvanta_target_defaults(${name})
endfunction()
