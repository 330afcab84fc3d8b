// The adapters through which the API's routes reach the page service, against PostgreSQL.
#include <gtest/gtest.h>

#include "internal/app/pages.hpp"
#include "internal/pages/publish_testing.hpp"

namespace kel::app {
namespace {

class PageAdapters : public pages::testing::PubTest {};

// The user-administration routes read and replace the rotation the page service stores,
// with its refusals.
TEST_F(PageAdapters, KioskRotationsReachThePageService) {
  pages::Page p1 = create("First");
  pages::Page p2 = create("Second");
  int64_t kiosk = makeUser("kiosk1");
  // Second goes in before First, against the order of creation, so the checks below show that the
  // rotation keeps the order it was given. Five seconds is accepted here.
  ASSERT_FALSE(svc->PutKioskRotation(
      ctx, A, kiosk, {{p2.Summary.PublicID, 30, ""}, {p1.Summary.PublicID, 5, ""}}));

  KioskRotationsOf routes(*svc);
  auto got = routes.KioskRotation(ctx, kiosk);
  ASSERT_TRUE(got) << got.err().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].PageID, p2.Summary.PublicID);
  EXPECT_EQ((*got)[0].Seconds, 30);
  // The slug went in empty and comes back as the page's own: it is looked up, not stored from the
  // caller.
  EXPECT_EQ((*got)[0].Slug, p2.Summary.Slug);
  EXPECT_EQ((*got)[1].PageID, p1.Summary.PublicID);

  // Four seconds is refused, and the error names the entry by its index. The two entries stored
  // before must survive the refusal.
  kel::Err refused = routes.PutKioskRotation(ctx, api::Actor{A.ID, A.Username, ""}, kiosk,
                                             {{p1.Summary.PublicID, 4, ""}});
  const core::Error* ce = pages::testing::asError(refused);
  ASSERT_NE(ce, nullptr) << (refused ? refused.Text() : "no error");
  EXPECT_EQ(ce->Code, "VALIDATION_FAILED");
  EXPECT_EQ(ce->Field, "entries[0].seconds");
  EXPECT_EQ(svc->KioskRotation(ctx, kiosk)->size(), 2u);

  // A put replaces the whole list: two entries become one.
  ASSERT_FALSE(routes.PutKioskRotation(ctx, api::Actor{A.ID, A.Username, ""}, kiosk,
                                       {{p1.Summary.PublicID, 9, ""}}));
  auto stored = svc->KioskRotation(ctx, kiosk);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].PageID, p1.Summary.PublicID);
  EXPECT_EQ((*stored)[0].Seconds, 9);
  // An unknown user has an empty rotation, not an error.
  EXPECT_TRUE(routes.KioskRotation(ctx, 424242)->empty());
}

}  // namespace
}  // namespace kel::app
