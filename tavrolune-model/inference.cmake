# The inference engine: model creation with the delegate, the model package reader, tensor access,
# the model errors and the camera frame intake.
pkg_check_modules(TAVROLUNE_INFERENCE_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

set(tavrolune_inference_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/src/model_error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/package.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tensors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tflite_model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/model_record.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/image.cpp
)
target_sources(tavrolune_model_lib PRIVATE ${tavrolune_inference_sources})
target_link_libraries(tavrolune_model_lib
    PUBLIC tavrolune::tflitec_sys tavrolune::g2d_sys tavrolune::msgs
    PRIVATE tavrolune::tflite_schema PkgConfig::TAVROLUNE_INFERENCE_ARCHIVE)
# Dequantisation computes in single precision one operation at a time, no fused multiply-add
# merging two, so that its results are identical on every target.
set_source_files_properties(${tavrolune_inference_sources} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# The tests and the benchmark run generated models on TensorFlow Lite's own library and the PC
# build of G2D.
if(TAVROLUNE_BUILD_TESTS AND tavrolune_host_standins)
    # A delegate plug-in without its destroy entry, for the test that the loader never makes a
    # delegate it could not destroy.
    add_library(tavrolune_delegate_without_destroy MODULE
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/delegate_without_destroy.cpp
        ${PROJECT_SOURCE_DIR}/host/tflite/spy.cpp)
    set_target_properties(tavrolune_delegate_without_destroy PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/test PREFIX "" OUTPUT_NAME delegate_without_destroy
        CXX_VISIBILITY_PRESET hidden)
    target_compile_definitions(tavrolune_delegate_without_destroy PRIVATE TAVROLUNE_TFLITE_SPY=1)
    target_include_directories(tavrolune_delegate_without_destroy PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tavrolune_delegate_without_destroy PRIVATE tavrolune::warnings)

    find_package(nlohmann_json REQUIRED)
    tavrolune_add_test(tavrolune_model_inference_test
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/inference_fixtures.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/tflite_model_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/scene_models_test.cpp
            # The edge cases of preparation, and what each runtime does with them.
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/preparation_cases.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/preparation_test.cpp
        # LiteRT.js under Node.js, started once by each of its tests.
        PROCESS ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime_interop_test.cpp
        LIBS tavrolune::model_lib tavrolune::modelgen tavrolune::moxtrellian_scene tavrolune::testing
            nlohmann_json::nlohmann_json tavrolune::tflite_schema
        # A sanitizer's dlopen interceptor hides the program's run path from the loader, so the
        # bare-name loads of the host libraries also get the directory by the environment.
        PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
    target_compile_definitions(tavrolune_model_inference_test PRIVATE
        TAVROLUNE_TFLITE_LIBRARY="${TAVROLUNE_TFLITE_LIBRARY}"
        TAVROLUNE_SPY_TFLITE="$<TARGET_FILE:tflite_recording>"
        TAVROLUNE_SPY_VX_DELEGATE="$<TARGET_FILE:vx_delegate_host_spy>"
        TAVROLUNE_DELEGATE_WITHOUT_DESTROY="$<TARGET_FILE:tavrolune_delegate_without_destroy>"
        TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}"
        TAVROLUNE_NPM_DIR="${PROJECT_SOURCE_DIR}/testing/npm"
        TAVROLUNE_INTEROP_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/interop")
    # The libraries are loaded by path or through the run path, which adds no build dependency.
    add_dependencies(tavrolune_model_inference_test tflite_runtime tflite_recording vx_delegate_host vx_delegate_host_spy
        tavrolune_delegate_without_destroy tavrolune_models g2d_host)
endif()

if(TAVROLUNE_BUILD_BENCH AND tavrolune_host_standins)
    tavrolune_add_bench(tavrolune_model_inference_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/inference_bench.cpp)
    target_link_libraries(tavrolune_model_inference_bench PRIVATE tavrolune::model_lib tavrolune::modelgen)
    target_compile_definitions(tavrolune_model_inference_bench PRIVATE TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}")
    add_dependencies(tavrolune_model_inference_bench tflite_runtime g2d_host tavrolune_models)
endif()
