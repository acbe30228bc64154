/*
 * Checks the fixed texts of the error codes and the coded form that joins a code and its
 * description with " - ". Also checks that fatal_error writes a single ERROR record to the log and
 * ends the process with status 1.
 */
#include "parts/errors.hpp"

#include <gtest/gtest.h>

#include "platform/log/logger.hpp"

namespace velmora::parts::errors {
namespace {

// description gives the sentence without its code, and code_text gives the code without its
// sentence.
TEST(ErrorCode, DisplayIsTheDescriptionAlone) {
  EXPECT_EQ(description(ErrorCode::ConfigMalformedOrMissing), "The configuration YAML file is malformed or missing.");
  EXPECT_EQ(code_text(ErrorCode::UnknownAuthentication), "QVX-E10002");
  EXPECT_EQ(code_text(ErrorCode::WireguardConfigRequest), "QVX-E10015");
}

TEST(ErrorCode, CodedMessagesNeverDoubleTheFullStop) {
  EXPECT_EQ(coded(ErrorCode::ConfigMissingAgentId),
            "QVX-E10008 - The configuration YAML file is missing the agent ID key.");
  EXPECT_EQ(coded(ErrorCode::LocalStateNotice, "denied"),
            "QVX-E10011 - Cannot notify the server of the local system state. denied");
  EXPECT_EQ(coded(ErrorCode::RelayChangesNotice),
            "QVX-E10010 - Cannot notify the server that changes have been made locally related to the "
            "implementation of relay configurations");
  // Each number is cast straight to ErrorCode, so this loop depends on the enum's order. Every
  // code listed must have a description that ends in a full stop, so the detail joins as ".
  // detail".
  for (int n : {0, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}) {
    const auto text = coded(static_cast<ErrorCode>(n), "detail");
    EXPECT_EQ(text.find(".."), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(". detail")) << text;
  }
}

TEST(FatalError, WritesOneErrorRecordAndExitsWithOne) {
  // The threadsafe style starts the child afresh instead of forking a process that may already
  // have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The level is the child's alone: the tests that run after this one in the same process keep theirs.
  EXPECT_EXIT(
      {
        logging::set_up(logging::Level::error);
        fatal_error("boom");
      },
      ::testing::ExitedWithCode(1),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Corvane Agent\\] ERROR: Error: boom\n$");
}

}  // namespace
}  // namespace velmora::parts::errors
