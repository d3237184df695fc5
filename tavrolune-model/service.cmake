# The detection service: options, camera intake, the frame loop, the message builders, the mask
# tasks and the frame-rate statistics; the program is a thin executable over the library.
pkg_check_modules(TAVROLUNE_SERVICE_ZSTD REQUIRED IMPORTED_TARGET libzstd)

target_sources(tavrolune_model_lib PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/args.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/buildmsgs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/fps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/lib.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/masks.cpp
)
target_link_libraries(tavrolune_model_lib PUBLIC tavrolune::bus tavrolune::msgs PRIVATE PkgConfig::TAVROLUNE_SERVICE_ZSTD)

add_executable(tavrolune-model ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tavrolune-model PRIVATE tavrolune::model_lib tavrolune::warnings)
# The TensorFlow Lite library, the delegate and libg2d.so.2 are loaded at run time by bare name;
# the host builds sit beside the program's lib/.
add_dependencies(tavrolune-model tflite_host vx_delegate_host g2d_host)

if(TAVROLUNE_BUILD_TESTS)
    tavrolune_add_test(tavrolune_model_service_test
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/inference_fixtures.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/args_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/buildmsgs_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/fps_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/lib_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/masks_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/program_test.cpp
        LIBS tavrolune::model_lib tavrolune::modelgen tavrolune::moxtrellian_scene tavrolune::bus tavrolune::testing
            PkgConfig::TAVROLUNE_SERVICE_ZSTD
        PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
    target_compile_definitions(tavrolune_model_service_test PRIVATE
        TAVROLUNE_HOST_TFLITE="$<TARGET_FILE:tflite_host>"
        TAVROLUNE_SPY_TFLITE="$<TARGET_FILE:tflite_host_spy>"
        TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}"
        TAVROLUNE_MODEL_BIN="$<TARGET_FILE:tavrolune-model>"
        TAVROLUNE_CAMERA_BIN="$<TARGET_FILE:tavrolune-camera>")
    add_dependencies(tavrolune_model_service_test tflite_host tflite_host_spy g2d_host vx_delegate_host
        tavrolune_models tavrolune-model tavrolune-camera)
endif()
