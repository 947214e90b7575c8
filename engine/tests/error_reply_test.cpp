// Error replies and failures: a kind's status reads back as the kind, the
// statuses no kind maps to are placed by what they say, and a reply built
// from an error carries its failure while every other reply carries none.
#include "api/http/error_reply.hpp"

#include "api/http/message.hpp"
#include "base/failure.hpp"
#include "hosted_api/refusal.hpp"
#include "road/backend.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace tessivar::api {
namespace {

TEST(ErrorReplyKinds, AStatusReadsBackAsItsKind) {
  for (FailureKind kind : {FailureKind::cancelled, FailureKind::not_found, FailureKind::invalid, FailureKind::refused,
                           FailureKind::conflict, FailureKind::unavailable, FailureKind::internal}) {
    EXPECT_EQ(failure_kind(failure_status(kind)), kind) << failure_status(kind);
  }
  const struct {
    std::uint16_t status;
    FailureKind kind;
  } others[] = {
      {401, FailureKind::refused},  {402, FailureKind::refused},     {410, FailureKind::not_found},
      {413, FailureKind::invalid},  {422, FailureKind::invalid},     {426, FailureKind::refused},
      {429, FailureKind::refused},  {502, FailureKind::unavailable}, {504, FailureKind::unavailable},
      {507, FailureKind::internal},
  };
  for (const auto& c : others) EXPECT_EQ(failure_kind(c.status), c.kind) << c.status;
}

TEST(ErrorReplyKinds, AnErrorsReplyCarriesItsFailure) {
  Reply refused = error(409, "no_active_model", "Pick one.");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":{"code":"no_active_model","message":"Pick one."}})");
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(*refused.failure, (Failure{FailureKind::conflict, "no_active_model", "Pick one."}));

  Reply from_failure = error_reply(Failure{FailureKind::cancelled, "cancelled", "Gone."});
  ASSERT_TRUE(from_failure.failure);
  EXPECT_EQ(from_failure.failure->kind, FailureKind::cancelled);

  EXPECT_FALSE(json_text_reply(502, R"({"error":{"code":"x","message":"y"}})").failure);
  EXPECT_FALSE(empty_reply(500).failure);
}

// Only an error object that names its code and sentence as text is one.
TEST(ErrorReplyKinds, AHostedRefusalCarriesItsFailureWhenItSaysBoth) {
  Reply credits = hosted_api::refusal_reply(road::refusal(402, "insufficient_credits", "Top up."));
  ASSERT_TRUE(credits.failure);
  EXPECT_EQ(*credits.failure, (Failure{FailureKind::refused, "insufficient_credits", "Top up."}));
  EXPECT_FALSE(hosted_api::refusal_reply(road::HostedRefusal{400, {{"code", 5}, {"message", "Five."}}}).failure);
  EXPECT_FALSE(hosted_api::refusal_reply(road::HostedRefusal{400, {{"code", "invalid_effort"}}}).failure);
}

}  // namespace
}  // namespace tessivar::api
