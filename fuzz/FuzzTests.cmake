# The short fuzz round of the test run: each native fuzz target for a few seconds, as a CTest test
# labelled "fuzz" (run.sh builds the targets with clang in <build>/fuzz on first use).
set(TAVRO_FUZZ_SECONDS 20 CACHE STRING "Seconds per fuzz target in the test run")
foreach(target protocol card_rules)
  add_test(NAME fuzz.${target}
    COMMAND sh ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${CMAKE_BINARY_DIR} ${TAVRO_FUZZ_SECONDS} ${target})
  # One at a time: they share the native build folder, and each keeps a core busy.
  # Niced, so that the Wine tests running beside keep their pace.
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz RESOURCE_LOCK fuzz TIMEOUT 600 ENVIRONMENT FUZZ_NICE=10)
endforeach()
