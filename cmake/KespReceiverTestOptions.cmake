# kesp_test_target_options(TARGET): what every test executable and fuzz
# replay driver shares.  Their sources are compiled in unity batches of four,
# so that the test framework's headers are parsed once per batch rather than
# once per file, and without optimisation: the code under test is the
# library, which keeps the build type's flags.  Together they halve the
# time a configuration takes to build.  The price: names at file scope
# (anonymous namespaces included) must differ between the test files of one
# directory, or the batch that joins them does not compile.
function(kesp_test_target_options target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  target_compile_options(${target} PRIVATE -O0)
endfunction()
