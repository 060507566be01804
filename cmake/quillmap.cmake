# Test and fuzz target helpers shared by every folder.
#
#   qm_unit_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
#     GoogleTest binary; runs in every build, the sanitizer build included.
#   qm_integration_test(NAME SOURCES ... LIBS ...)
#     GoogleTest binary that starts real servers or mounts; runs in the plain build.
#   Both take SERIAL pattern...: GoogleTest names (wildcards allowed) of the binary's tests that
#   hold the wall clock to a bound and so run alone (RUN_SERIAL), never starved by other tests.
#   qm_fuzz_target(NAME SOURCES ... LIBS ...)
#     libFuzzer target, built and run for QM_FUZZ_SECONDS only in the fuzz build.

add_custom_target(fuzzers)

function(_qm_gtest name label)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SERIAL" ${ARGN})
  if(QM_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Test names carry the suite's own parameter names, never the raw bytes of the parameter.
  if(NOT T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
    return()
  endif()
  list(JOIN T_SERIAL ":" serial)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${serial}"
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${serial}"
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE)
endfunction()

function(qm_unit_test name)
  _qm_gtest(${name} unit ${ARGN})
endfunction()

function(qm_integration_test name)
  if(QM_SANITIZE OR QM_TSAN)
    return()
  endif()
  _qm_gtest(${name} integration ${ARGN})
endfunction()

function(qm_fuzz_target name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT QM_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  foreach(c ${T_CORPUS})
    list(APPEND seeds ${CMAKE_CURRENT_SOURCE_DIR}/${c})
  endforeach()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${QM_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

#   qm_version_record(TARGET "1, 0, 0, 1")
#     Puts the version record that the updater and the main window read (the ELF section
#     ".qm_version", English translation, FileVersion and ProductVersion) into the program file
#     after each link. Call it where the target is made.
function(qm_version_record target version)
  set(record ${CMAKE_CURRENT_BINARY_DIR}/${target}.qm_version)
  file(WRITE ${record} "\\VarFileInfo\\Translation=040904B0\n\\StringFileInfo\\040904B0\\FileVersion=${version}\n\\StringFileInfo\\040904B0\\ProductVersion=${version}\n")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .qm_version=${record} --set-section-flags .qm_version=noload,readonly
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

#   qm_lang_packs_beside(TARGET)
#     Keeps copies of the language packs (lang_eng.rcc, lang_kor.rcc; gui/lang) beside the
#     target's file, renewed whenever a pack changes: the GUI program and its tests load them from
#     their own folder. Call it after the target's RUNTIME_OUTPUT_DIRECTORY is set, if it is.
function(qm_lang_packs_beside target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  set(copies "")
  foreach(language eng kor)
    set(pack ${CMAKE_BINARY_DIR}/bin/lang_${language}.rcc)
    set(copy ${dir}/lang_${language}.rcc)
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy ${pack} ${copy}
      DEPENDS ${pack} lang_packs
      VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(${target}_lang_packs DEPENDS ${copies})
  add_dependencies(${target} ${target}_lang_packs)
endfunction()
