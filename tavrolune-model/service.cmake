# The detection service: options, camera intake, the frame loop, the message builders, the mask
# tasks and the frame-rate statistics; the program is a thin executable over the library.
pkg_check_modules(TAVROLUNE_SERVICE_ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The options alone, which the web server also reads to check the values it writes into the
# service's settings.
add_library(tavrolune_model_args STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/args.cpp)
add_library(tavrolune::model_args ALIAS tavrolune_model_args)
target_include_directories(tavrolune_model_args PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrolune_model_args PUBLIC tavrolune::core tavrolune::bus PRIVATE tavrolune::warnings)

target_sources(tavrolune_model_lib PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src/buildmsgs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/fps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/frame_loop.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/identification.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/intake.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/lib.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/masks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/placeholders.cpp
)
target_link_libraries(tavrolune_model_lib PUBLIC tavrolune::model_args tavrolune::bus tavrolune::msgs PRIVATE PkgConfig::TAVROLUNE_SERVICE_ZSTD)

add_executable(tavrolune-model ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
install(TARGETS tavrolune-model RUNTIME DESTINATION bin)
target_link_libraries(tavrolune-model PRIVATE tavrolune::model_lib tavrolune::warnings)
# The TensorFlow Lite library, the delegate and libg2d.so.2 are loaded at run time by bare name;
# the host builds sit beside the program's lib/.
if(tavrolune_host_standins)
    add_dependencies(tavrolune-model tflite_runtime vx_delegate_host g2d_host)
endif()

# The tests run generated models on TensorFlow Lite's own library and on the PC builds of the
# delegate and G2D.
if(TAVROLUNE_BUILD_TESTS AND tavrolune_host_standins)
    find_package(nlohmann_json REQUIRED)
    tavrolune_add_test(tavrolune_model_service_test
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/inference_fixtures.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/args_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/buildmsgs_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/fps_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/interop_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/lib_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/masks_test.cpp
        PROCESS ${CMAKE_CURRENT_SOURCE_DIR}/tests/program_test.cpp
            ${PROJECT_SOURCE_DIR}/tavrolune-replay/tests/detections.cpp
        LIBS tavrolune::model_lib nlohmann_json::nlohmann_json tavrolune::modelgen tavrolune::moxtrellian_scene tavrolune::bus tavrolune::testing
            PkgConfig::TAVROLUNE_SERVICE_ZSTD
        PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
    target_compile_definitions(tavrolune_model_service_test PRIVATE
        TAVROLUNE_TFLITE_LIBRARY="${TAVROLUNE_TFLITE_LIBRARY}"
        TAVROLUNE_SPY_TFLITE="$<TARGET_FILE:tflite_recording>"
        TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}"
        TAVROLUNE_NPM_DIR="${PROJECT_SOURCE_DIR}/testing/npm"
        TAVROLUNE_INTEROP_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/interop"
        TAVROLUNE_SCHEMA_DIR="${PROJECT_SOURCE_DIR}/tavrolune-recorder/schemas"
        TAVROLUNE_MODEL_BIN="$<TARGET_FILE:tavrolune-model>"
        TAVROLUNE_CAMERA_BIN="$<TARGET_FILE:tavrolune-camera>")
    add_dependencies(tavrolune_model_service_test tflite_runtime tflite_recording g2d_host vx_delegate_host
        tavrolune_models tavrolune-model tavrolune-camera)
endif()

if(TAVROLUNE_BUILD_BENCH AND tavrolune_host_standins)
    tavrolune_add_bench(tavrolune_model_service_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/service_bench.cpp)
    target_link_libraries(tavrolune_model_service_bench PRIVATE tavrolune::model_lib tavrolune::moxtrellian_scene TBB::tbb)
    target_compile_definitions(tavrolune_model_service_bench PRIVATE TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}")
    add_dependencies(tavrolune_model_service_bench tflite_runtime g2d_host tavrolune_models)

    # The measured run of the road, run by hand: camera program, service and a subscriber.
    add_executable(tavrolune_model_road_run ${CMAKE_CURRENT_SOURCE_DIR}/bench/road_run.cpp)
    target_link_libraries(tavrolune_model_road_run PRIVATE tavrolune::bus tavrolune::msgs tavrolune::testing
        tavrolune::moxtrellian_scene tavrolune::warnings)
    target_compile_definitions(tavrolune_model_road_run PRIVATE TAVROLUNE_MODELS_DIR="${TAVROLUNE_MODELS_DIR}"
        TAVROLUNE_MODEL_BIN="$<TARGET_FILE:tavrolune-model>" TAVROLUNE_CAMERA_BIN="$<TARGET_FILE:tavrolune-camera>")
    add_dependencies(tavrolune_model_road_run tavrolune-model tavrolune-camera tavrolune_models)
    add_dependencies(bench tavrolune_model_road_run)
endif()
