# The fuzz targets: name (also the folder of the corpus and of the regressions), source file
# under fuzz/targets/, and the project libraries it exercises. Shared by the fuzz build and the
# regression test, which replays the same entry points.
set(QUORVANE_FUZZ_TARGETS
  frame_decoder time_stamp decode_json_body path_clean verify_path config_reader template
  mime_sniff)

set(QUORVANE_FUZZ_frame_decoder_SOURCE FrameDecoderFuzz.cpp)
set(QUORVANE_FUZZ_frame_decoder_DEPS Parsers)
set(QUORVANE_FUZZ_time_stamp_SOURCE TimeStampFuzz.cpp)
set(QUORVANE_FUZZ_time_stamp_DEPS WCollectionStorage)
set(QUORVANE_FUZZ_decode_json_body_SOURCE DecodeJSONBodyFuzz.cpp)
set(QUORVANE_FUZZ_decode_json_body_DEPS HServerTools)
set(QUORVANE_FUZZ_path_clean_SOURCE PathCleanFuzz.cpp)
set(QUORVANE_FUZZ_path_clean_DEPS HPath)
set(QUORVANE_FUZZ_verify_path_SOURCE VerifyPathFuzz.cpp)
set(QUORVANE_FUZZ_verify_path_DEPS HServerTools HPath)
set(QUORVANE_FUZZ_config_reader_SOURCE ConfigReaderFuzz.cpp)
set(QUORVANE_FUZZ_config_reader_DEPS WConfigLoader HPath)
set(QUORVANE_FUZZ_template_SOURCE TemplateFuzz.cpp)
set(QUORVANE_FUZZ_template_DEPS HTemplate)
set(QUORVANE_FUZZ_mime_sniff_SOURCE MimeSniffFuzz.cpp)
set(QUORVANE_FUZZ_mime_sniff_DEPS HServerTools)

set(QUORVANE_FUZZ_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/common/Registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/JsonTree.cpp)

# The targets whose libraries are part of the build (a module joins once it has its folder).
function(quorvane_fuzz_available out)
  set(available)
  foreach(name ${QUORVANE_FUZZ_TARGETS})
    set(ok TRUE)
    foreach(dep ${QUORVANE_FUZZ_${name}_DEPS})
      if(NOT TARGET ${dep})
        set(ok FALSE)
      endif()
    endforeach()
    if(ok)
      list(APPEND available ${name})
    endif()
  endforeach()
  set(${out} ${available} PARENT_SCOPE)
endfunction()
