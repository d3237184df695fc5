# Writes OUTPUT, which sets tier_<suite> for every test suite of the GoogleTest EXECUTABLE to the
# tier of the source file the suite is in: TIERS lists "file=tier" pairs (absolute paths), and a
# suite in any other file is `quick`. Run from the build folder, against which the executable's
# relative source paths resolve.
execute_process(
    COMMAND ${EXECUTABLE} --gtest_list_tests --gtest_output=json:${OUTPUT}.json
    OUTPUT_QUIET
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} could not list its tests (status ${status})")
endif()
file(READ ${OUTPUT}.json listing)
file(REMOVE ${OUTPUT}.json)
set(text "")
string(JSON suites LENGTH "${listing}" testsuites)
if(suites GREATER 0)
    math(EXPR last "${suites} - 1")
    foreach(i RANGE ${last})
        string(JSON suite GET "${listing}" testsuites ${i} name)
        string(JSON file GET "${listing}" testsuites ${i} testsuite 0 file)
        get_filename_component(file "${file}" ABSOLUTE)
        set(tier quick)
        foreach(pair IN LISTS TIERS)
            string(REGEX MATCH "^(.*)=([a-z]+)$" _ "${pair}")
            if(CMAKE_MATCH_1 STREQUAL file)
                set(tier ${CMAKE_MATCH_2})
            endif()
        endforeach()
        string(APPEND text "set(\"tier_${suite}\" ${tier})\n")
    endforeach()
endif()
file(WRITE ${OUTPUT} "${text}")
