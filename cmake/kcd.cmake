# Helpers shared by the folders' CMakeLists.

# What every test process gets in sanitizer builds: our suppressions for the libraries we
# do not build, and a stop at the first report.
set(KCD_SANITIZER_ENV "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/asan.supp;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp:halt_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# kcd_threaded_needs(target...): what the tests labelled "threaded" run, so that the
# ThreadSanitizer build makes only those (target threaded_tests, defined once every folder is in).
function(kcd_threaded_needs)
  set_property(GLOBAL APPEND PROPERTY KCD_THREADED_TARGETS ${ARGN})
endfunction()

# kcd_test(NAME name SOURCES ... LIBS ... [USB] [THREADED] [GUI] [TIMEOUT s])
#   USB:      the test runs under umockdev-wrapper (emulated drawers).
#   THREADED: the test is also run in the ThreadSanitizer build (label "threaded").
#   GUI:      the test needs Qt (label "gui").
function(kcd_test)
  cmake_parse_arguments(T "USB;THREADED;GUI" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test code is compiled without optimisation: it is not what ships, and its GoogleTest-heavy
  # sources compile in half the time. The code under test, the emulated drawers and the
  # benchmarks keep the flags of their build.
  target_compile_options(${T_NAME} PRIVATE -O0)
  if(T_USB)
    add_test(NAME ${T_NAME} COMMAND umockdev-wrapper $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set(labels "")
  if(T_THREADED)
    list(APPEND labels threaded)
    kcd_threaded_needs(${T_NAME})
  endif()
  if(T_USB)
    list(APPEND labels usb)
  endif()
  if(T_GUI)
    list(APPEND labels gui)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "${KCD_SANITIZER_ENV};QT_QPA_PLATFORM=offscreen")
endfunction()

# kcd_library(NAME name [SOURCES ...] PUBLIC_HEADERS ... [DEPS ...] [PRIVATE_DEPS ...])
#   One folder's library, walled: another target sees only the PUBLIC_HEADERS (those of the
#   libraries it links, and of their DEPS), so an include of another folder's private header,
#   or of a folder it does not depend on, fails to compile. The folder's other headers are
#   private: seen by its own sources, and by the targets named in kcd_private_headers (its
#   tests). Headers are included by their place under internal/ ("web/router/router.h"), or
#   by name alone outside internal/ ("usbemu.h"). Without SOURCES the library is headers only.
#   DEPS are what the public headers include (users see them too); PRIVATE_DEPS are not seen.
#   The configure links each library's headers into include/NAME/{public,private}/ of the
#   build folder; the include paths point there, never at a source folder.
function(kcd_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;PUBLIC_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH place ${PROJECT_SOURCE_DIR}/internal ${CMAKE_CURRENT_SOURCE_DIR})
  if(place MATCHES "^\\.\\.")
    set(place "")
  endif()
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(private_headers ${headers})
  foreach(header IN LISTS L_PUBLIC_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${L_NAME}: no public header ${header} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(REMOVE_ITEM private_headers ${header})
  endforeach()

  set(stage ${PROJECT_BINARY_DIR}/include/${L_NAME})
  file(REMOVE_RECURSE ${stage})  # a header taken off the lists leaves no link behind
  foreach(kind public private)
    file(MAKE_DIRECTORY ${stage}/${kind}/${place})
  endforeach()
  foreach(header IN LISTS L_PUBLIC_HEADERS)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage}/public/${place}/${header}
      SYMBOLIC)
  endforeach()
  foreach(header IN LISTS private_headers)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage}/private/${place}/${header}
      SYMBOLIC)
  endforeach()

  if(L_SOURCES)
    add_library(${L_NAME} STATIC ${L_SOURCES})
    target_include_directories(${L_NAME} PUBLIC ${stage}/public PRIVATE ${stage}/private)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${stage}/public)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
  set_property(TARGET ${L_NAME} PROPERTY KCD_PRIVATE_INCLUDE_DIR ${stage}/private)
endfunction()

# kcd_private_headers(target library...): target (a test of the libraries' folder) may include
# their private headers too.
function(kcd_private_headers target)
  foreach(library IN LISTS ARGN)
    get_property(dir TARGET ${library} PROPERTY KCD_PRIVATE_INCLUDE_DIR)
    if(NOT dir)
      message(FATAL_ERROR "${library} is not a kcd_library")
    endif()
    target_include_directories(${target} PRIVATE ${dir})
    target_link_libraries(${target} PRIVATE ${library})
  endforeach()
endfunction()

# kcd_check_build_graph(): stops the configure when a target outside tests/ (a library, the
# program, a tool, a benchmark) links, waits for or includes from a target or folder of
# tests/: the tests depend on the rest, never the other way round. Called once every folder
# is in.
function(kcd_check_build_graph)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(more DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${more})
    list(APPEND dirs ${subdirs})
  endwhile()
  set(tests_dir ${PROJECT_SOURCE_DIR}/tests)
  foreach(target IN LISTS targets)
    get_property(dir TARGET ${target} PROPERTY SOURCE_DIR)
    cmake_path(IS_PREFIX tests_dir ${dir} in_tests)
    if(in_tests)
      continue()
    endif()
    set(used "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_property(items TARGET ${target} PROPERTY ${property})
      list(APPEND used ${items})
    endforeach()
    foreach(item IN LISTS used)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(TARGET ${item})
        get_property(item_dir TARGET ${item} PROPERTY SOURCE_DIR)
        cmake_path(IS_PREFIX tests_dir ${item_dir} item_in_tests)
        if(item_in_tests)
          message(FATAL_ERROR "${target} (${dir}) uses ${item} of ${item_dir}: only tests may")
        endif()
      endif()
    endforeach()
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_property(items TARGET ${target} PROPERTY ${property})
      foreach(item IN LISTS items)
        string(FIND "${item}/" "${tests_dir}/" at)
        if(at EQUAL 0)
          message(FATAL_ERROR "${target} (${dir}) includes from ${item}: only tests may")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
