# Detection post-processing: the packed model configuration, output decoding, overlap suppression,
# the detection step and the tracker.
find_package(yaml-cpp REQUIRED)
find_package(TBB REQUIRED)

set(tavrolune_postprocess_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/src/model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/typed_yaml.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/decode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/detect_box.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nms.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/output_tensors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/sigmoid.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tracker.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/assignment.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/kalman.cpp
)
target_sources(tavrolune_model_lib PRIVATE ${tavrolune_postprocess_sources})
target_link_libraries(tavrolune_model_lib PRIVATE yaml-cpp TBB::tbb)
# Decoding, suppression and tracking compute in single precision one operation at a time: no fused
# multiply-add may merge two of them, so that their results are identical on every target, the
# board and a PC alike. They run on every frame, and their loops are written for the vectoriser,
# hence -O3 (which changes no result).
set_source_files_properties(${tavrolune_postprocess_sources} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-O3")

if(TAVROLUNE_BUILD_TESTS)
    tavrolune_add_test(tavrolune_model_postprocess_test
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/model_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/decode_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/nms_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/tracker_test.cpp
        LIBS tavrolune::model_lib TBB::tbb)
endif()

if(TAVROLUNE_BUILD_BENCH)
    tavrolune_add_bench(tavrolune_model_postprocess_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/postprocess_bench.cpp)
    target_link_libraries(tavrolune_model_postprocess_bench PRIVATE tavrolune::model_lib TBB::tbb)
endif()

# The fuzz targets take the post-processing sources alone rather than the whole service library,
# compiled once for both.
if(TAVROLUNE_BUILD_FUZZ)
    add_library(tavrolune_model_postprocess_fuzz_objects OBJECT ${tavrolune_postprocess_sources})
    target_include_directories(tavrolune_model_postprocess_fuzz_objects PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tavrolune_model_postprocess_fuzz_objects PRIVATE tavrolune::core yaml-cpp TBB::tbb)
    set(tavrolune_postprocess_fuzz_objects $<TARGET_OBJECTS:tavrolune_model_postprocess_fuzz_objects>)
endif()
tavrolune_add_fuzz(tavrolune_model_config_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/config_fuzz.cpp ${tavrolune_postprocess_fuzz_objects}
    LIBS tavrolune::core yaml-cpp TBB::tbb)
tavrolune_add_fuzz(tavrolune_model_decode_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/decode_fuzz.cpp ${tavrolune_postprocess_fuzz_objects}
    LIBS tavrolune::core yaml-cpp TBB::tbb)
