// "Today" of the pages' day windows is the shop's day, the one a sale made now is dated in, also on a
// computer whose own zone belongs to another country and whose date is not the shop's.
#include <chrono>
#include <string>

#include "platform/tz/tz.h"
#include "sales/sales_fixture.h"
#include "support/computer_zone.h"

namespace kov::sales_testing {
namespace {

class ShopsToday : public SalesTill, public ::testing::WithParamInterface<const char*> {
 protected:
  ShopsToday() : computer_(GetParam()) {}

  kov::testing::ComputerZone computer_;
};

TEST_P(ShopsToday, ASaleMadeNowCountsInTodaysFiguresOfEveryPageAndNotInYesterdays) {
  const std::chrono::seconds offset = kov::testing::shop_offset_off_the_computers_date();
  app().settings().set("APP_TIMEZONE_OFFSET", offset.count());
  // The days counted here from the clocks themselves, not by the code under test.
  const auto day_text = [](auto local) { return tz::format_iso(local, std::nullopt).substr(0, 10); };
  const tz::Timestamp now = tz::utc_now();
  const tz::LocalTime shop_now{(now + offset).time_since_epoch()};
  const std::string today = day_text(shop_now), yesterday = day_text(shop_now - std::chrono::days(1));
  ASSERT_NE(day_text(tz::to_zone(now, tz::local_zone_name()).local), today) << "the dates must differ";

  ASSERT_EQ(add(add_product({.price = 100, .stock = 5})).status, 200);
  const auto sold = checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}});
  ASSERT_EQ(sold.status, 200) << sold.body;

  const struct {
    const char* page;
    const char* path;
    const char* amount;  // the page's sum of the window's sales
    double expected;
    std::string last_day;  // the window's last day as the page writes it back
  } cases[] = {
      {"finance dashboard, today", "/finance/dashboard?filter=day", "total_revenue", 100, today},
      {"finance dashboard, month to date", "/finance/dashboard", "total_revenue", 100, today},
      {"sales dashboard, today", "/dashboard/?period=today", "total_revenue", 100, today},
      {"sales dashboard, yesterday", "/dashboard/?period=yesterday", "total_revenue", 0, yesterday},
      {"owner dashboard, last thirty days", "/owner/", "total_sales_amount", 100, today},
      {"sales list, the last seven days", "/sales/", "total_sales", 100, today},
  };
  const auto owner = client_of("owner");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const web::TestResponse r = owner->get(c.path);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
    const Json& v = r.last_template().values;
    EXPECT_DOUBLE_EQ(v[c.amount].get<double>(), c.expected);
    EXPECT_EQ(v["end_date"], c.last_day);
    // The clock every template reads is the shop's too.
    EXPECT_EQ(r.last_template().context["datetime"]["today"], today);
  }
}

INSTANTIATE_TEST_SUITE_P(ComputersZones, ShopsToday, ::testing::Values("America/New_York", "Asia/Tokyo"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '/') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace kov::sales_testing
