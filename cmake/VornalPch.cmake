# Precompiled headers: the standard library, absl's statuses, nlohmann::json and protobuf's
# message base (and GoogleTest for tests) are parsed once for all targets of a kind instead of
# once per unity batch. Each kind has a host target that builds the header; the others reuse it,
# so every target of a kind must compile with the same flags (the compile definitions below are
# set for all targets for that reason).
option(VORNAL_PCH "Share precompiled headers between targets" ON)
if(VORNAL_BUILD_FUZZERS)
  # The fuzz build instruments each target differently; it is small anyway.
  set(VORNAL_PCH OFF)
endif()

# glibc reads it in every header; a target that alone defines it could not reuse the header.
add_compile_definitions(_FILE_OFFSET_BITS=64)

set(VORNAL_PCH_HEADERS
  <algorithm> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
  <utility> <vector>
  <absl/status/status.h> <absl/status/statusor.h> <absl/strings/str_cat.h>
  <nlohmann/json.hpp> <google/protobuf/message.h>)

if(VORNAL_PCH)
  add_library(vornal_pch_library OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cc)
  target_compile_options(vornal_pch_library PRIVATE ${VORNAL_WARNINGS})
  target_link_libraries(vornal_pch_library PRIVATE absl::status absl::statusor absl::strings
    nlohmann_json::nlohmann_json protobuf::libprotobuf)
  target_precompile_headers(vornal_pch_library PRIVATE ${VORNAL_PCH_HEADERS})

  if(VORNAL_BUILD_TESTS)
    add_library(vornal_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cc)
    target_compile_options(vornal_pch_test PRIVATE ${VORNAL_WARNINGS} ${VORNAL_TEST_OPTIMIZATION})
    target_link_libraries(vornal_pch_test PRIVATE absl::status absl::statusor absl::strings
      nlohmann_json::nlohmann_json protobuf::libprotobuf GTest::gmock GTest::gtest)
    target_precompile_headers(vornal_pch_test PRIVATE ${VORNAL_PCH_HEADERS}
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# vornal_pch(TARGET library|test)
function(vornal_pch target kind)
  if(VORNAL_PCH AND TARGET vornal_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM vornal_pch_${kind})
  endif()
endfunction()
