# Compile settings for the system's own code.
include(GNUInstallDirs)
# Installed headers sit in one folder of the project's own, so that folders
# with generic names (common/, utils/, buffer/ ...) never meet another
# package's at the top of the prefix's include folder; the installed targets
# put this folder on their users' include path, so their #include lines stay
# those of the source tree.
set(ORVANTA_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/orvanta)
#
# Exact numeric results are tested, so floating-point contraction (fused
# multiply-add) is off everywhere: a result must not depend on whether the
# compiler chose to fuse.
add_compile_options(-ffp-contract=off)

# RelWithDebInfo keeps line tables only (-g1): debuggers and sanitizer
# reports still name every function, file and line, and the build takes about
# a quarter less time (configure with CMAKE_BUILD_TYPE=Debug for local
# variables). The sanitizer builds also optimise less (-O1), which halves their
# compile time. Flags a developer set on the command line are left alone.
if(ORVANTA_SANITIZE OR ORVANTA_TSAN)
  set(orvanta_relwithdebinfo "-O1 -g1 -DNDEBUG")
else()
  set(orvanta_relwithdebinfo "-O2 -g1 -DNDEBUG")
endif()
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${orvanta_relwithdebinfo}")
  endif()
endforeach()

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

# orvanta_add_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library made of every *.cpp file below src/ of the calling folder;
# include/ is its public header root, src/ its private one. Sources are found,
# never listed: a new file under src/ is built on the next build (the glob is
# checked again at build time), so adding a device, parser or record needs no
# edit here. A source that needs an optional toolkit keeps its body under the
# toolkit's compile definition (see devhub's CUDA staging).
function(orvanta_add_library name)
  cmake_parse_arguments(A "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvanta_add_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS} "
                        "(sources are taken from src/, not listed)")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "orvanta_add_library(${name}): no source under ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                            $<INSTALL_INTERFACE:${ORVANTA_INCLUDE_INSTALL_DIR}>
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  orvanta_target_defaults(${name})
  orvanta_install_library(${name})
endfunction()

# orvanta_install_library(<target>): installs the library and its public
# headers (the calling folder's include/) as part of the package "orvanta"
# (find_package(orvanta), target orvanta::<target>; see OrvantaInstall.cmake).
# Installed libraries find each other in their own folder.
function(orvanta_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  orvanta_install_built_targets(${target})
  install(TARGETS ${target} EXPORT orvantaTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${ORVANTA_INCLUDE_INSTALL_DIR})
  endif()
endfunction()

# orvanta_install_built_targets(<targets>...): the files of targets that an
# install rule copies, for the check before an install (OrvantaInstall.cmake).
function(orvanta_install_built_targets)
  foreach(target ${ARGN})
    set_property(GLOBAL APPEND PROPERTY ORVANTA_INSTALLED_BUILT "$<TARGET_FILE:${target}>")
  endforeach()
endfunction()
